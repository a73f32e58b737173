// The envelope of an operation and the three entry points of validation.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "validation/bounds.hpp"
#include "validation/limits.hpp"
#include "validation/validator.hpp"

namespace hub::validation {
namespace {

constexpr std::string_view kLimitCode = "POS_LIMIT_EXCEEDED";
constexpr std::string_view kOpPath = "op";

// Operations are written on every command; keeping the buffer of the encoding spares one large allocation per
// op. A buffer that grew for an unusually large op is let go, so no thread keeps megabytes for good.
constexpr std::size_t kKeptEncodingBuffer = 256 * 1024;

std::size_t EncodedSize(const domain::Op& op) {
  thread_local std::string buffer;
  buffer.clear();
  json::WriteTo(buffer, op);
  const std::size_t size = buffer.size();
  if (buffer.capacity() > kKeptEncodingBuffer) std::string().swap(buffer);
  return size;
}

}  // namespace

std::vector<json::Issue> ValidateOpIssues(const domain::Op& op) {
  validator v;
  const Path root;  // the envelope's own fields are named by their key alone
  if (std::find(domain::kOpTypes.begin(), domain::kOpTypes.end(), op.Type) == domain::kOpTypes.end()) {
    v.add(root / "type", std::string(domain::kMsgUnknownOpType));
    return v.take();
  }
  v.uuid(root / "opId", op.OpID);
  if (op.SchemaVersion != domain::kOpSchemaVersion)
    v.add(root / "schemaVersion", std::string(kMsgBadSchemaVersion));
  v.ref(root / "restaurantId", op.RestaurantID);
  v.uuid(root / "hubId", op.HubID);
  v.intMin(root / "hubEpoch", op.HubEpoch, 1);
  v.intMin(root / "seq", op.Seq, 1);
  v.optUUID(root / "commandId", op.CommandID);
  v.instant(root / "createdAt", op.CreatedAt);
  v.optRef(root / "actorUserId", op.ActorUserID);
  v.strRange(root / "deviceId", op.DeviceID, 1, kMaxDeviceID);
  v.date(root / "businessDate", op.BusinessDate);
  v.after(root / "after", op.After);

  auto decoded = domain::DecodePayload(op.Type, op.Payload.Bytes);
  if (!decoded) {
    // The decoder's issues take the place of the payload rules: a payload that did not decode has no fields.
    std::vector<json::Issue> issues = v.take();
    std::vector<json::Issue>& more = decoded.error();
    issues.insert(issues.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return issues;
  }
  v.payload(root / "payload", *decoded);
  return v.take();
}

namespace {

// encodedSize: the length of the op's stored encoding, or none to measure it here.
base::Result<void> validateOp(const domain::Op& op, std::optional<std::size_t> encodedSize) {
  std::vector<json::Issue> issues = ValidateOpIssues(op);
  if (!issues.empty()) {
    domain::Error e = domain::NewError(kLimitCode);
    e.Field = issues.front().Path;
    if (issues.size() > kMaxOpIssues) issues.resize(kMaxOpIssues);
    e.Issues = std::move(issues);
    return base::Fail(std::move(e));
  }
  // Writing an op cannot fail here: its payload was just decoded, so it holds valid JSON.
  if ((encodedSize ? *encodedSize : EncodedSize(op)) > kMaxOpBytes) {
    domain::Error e = domain::NewError(kLimitCode);
    e.Field = std::string(kOpPath);
    e.Issues.push_back(json::Issue{std::string(kOpPath), fmt::format("İşlem {} baytı aşıyor.", kMaxOpBytes)});
    return base::Fail(std::move(e));
  }
  return {};
}

}  // namespace

base::Result<void> ValidateOp(const domain::Op& op) { return validateOp(op, std::nullopt); }

base::Result<void> ValidateOp(const domain::Op& op, std::string_view encoded) {
  return validateOp(op, encoded.size());
}

std::vector<json::Issue> ValidatePayload(const domain::PayloadRecord& payload) {
  validator v;
  v.payload("payload", payload);
  return v.take();
}

}  // namespace hub::validation

#include "domain/ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "domain/strict.hpp"

namespace hub::domain {
namespace {

// ---- quoting of a text in error messages ----
// Double quotes with backslash escapes, the way the rest of the hub's messages quote a value: printable
// characters are kept, control and format characters and invalid bytes are escaped.

// Decodes one UTF-8 character at s[i]; width 0 means an invalid byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  width = 0;
  if (b0 < 0x80) {
    width = 1;
    return b0;
  }
  std::size_t n = 0;
  char32_t r = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, r = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, r = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, r = b0 & 0x07, min = 0x10000;
  else return 0xFFFD;
  if (i + n > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  width = n;
  return r;
}

// Characters outside ASCII that are shown escaped: C1 controls, spaces other than U+0020, format characters,
// surrogates, private use and non-characters. Everything else above U+00A0 counts as printable.
bool IsEscapedNonASCII(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E ||
         (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
         r == 0x3000 || (r >= 0xD800 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         r == 0xFFFE || r == 0xFFFF || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t width = 0;
    const char32_t r = DecodeRune(s, i, width);
    if (width == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x20 && r < 0x7F) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && !IsEscapedNonASCII(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000) out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

// ---- the catalogue: each type with the record of its payload ----

template <class T>
PayloadRecord Make() {
  return PayloadRecord(std::in_place_type<T>);
}

struct CatalogueEntry {
  std::string_view Type;
  PayloadRecord (*New)();
};

constexpr std::array<CatalogueEntry, 33> kCatalogue = {{
    {kOpCheckOpened, &Make<CheckOpenedPayload>},
    {kOpCheckDetailsUpdated, &Make<CheckDetailsUpdatedPayload>},
    {kOpCheckLinesAdded, &Make<CheckLinesAddedPayload>},
    {kOpCheckLineUpdated, &Make<CheckLineUpdatedPayload>},
    {kOpCheckLinesRemoved, &Make<CheckLinesRemovedPayload>},
    {kOpCheckLinesFired, &Make<CheckLinesFiredPayload>},
    {kOpCheckLineVoided, &Make<CheckLineVoidedPayload>},
    {kOpCheckLineComplimentarySet, &Make<CheckLineComplimentarySetPayload>},
    {kOpCheckLineDiscountSet, &Make<CheckLineDiscountSetPayload>},
    {kOpCheckDiscountSet, &Make<CheckDiscountSetPayload>},
    {kOpCheckLinesMoved, &Make<CheckLinesMovedPayload>},
    {kOpCheckTableChanged, &Make<CheckTableChangedPayload>},
    {kOpCheckMerged, &Make<CheckMergedPayload>},
    {kOpCheckBillRequested, &Make<CheckBillRequestedPayload>},
    {kOpCheckEqualSplitSet, &Make<CheckEqualSplitSetPayload>},
    {kOpCheckPaymentAdded, &Make<CheckPaymentAddedPayload>},
    {kOpCheckPaymentVoided, &Make<CheckPaymentVoidedPayload>},
    {kOpCheckClosed, &Make<CheckClosedPayload>},
    {kOpCheckReopened, &Make<CheckReasonPayload>},
    {kOpCheckVoided, &Make<CheckReasonPayload>},
    {kOpKitchenStatusSet, &Make<KitchenStatusSetPayload>},
    {kOpProductSoldOutSet, &Make<ProductSoldOutSetPayload>},
    {kOpShiftOpened, &Make<ShiftOpenedPayload>},
    {kOpShiftCashMovementAdded, &Make<ShiftCashMovementAddedPayload>},
    {kOpShiftClosed, &Make<ShiftClosedPayload>},
    {kOpDayClosed, &Make<DayClosedPayload>},
    {kOpDevicePaired, &Make<DevicePairedPayload>},
    {kOpDeviceRevoked, &Make<DeviceRevokedPayload>},
    {kOpHubEpochStarted, &Make<HubEpochStartedPayload>},
    {kOpCheckImported, &Make<CheckImportedPayload>},
    {kOpShiftImported, &Make<ShiftImportedPayload>},
    {kOpStockMovementRecorded, &Make<StockMovementRecordedPayload>},
    {kOpStockConsumed, &Make<StockConsumedPayload>},
}};

constexpr bool CatalogueFollowsTypeList() {
  for (std::size_t i = 0; i < kOpTypes.size(); ++i) {
    if (kCatalogue[i].Type != kOpTypes[i]) return false;
  }
  return true;
}
static_assert(CatalogueFollowsTypeList(), "the catalogue and kOpTypes must list the same types in one order");

const CatalogueEntry* Find(std::string_view type) {
  for (const auto& e : kCatalogue) {
    if (e.Type == type) return &e;
  }
  return nullptr;
}

}  // namespace

Result<PayloadRecord> NewPayload(std::string_view type) {
  const auto* e = Find(type);
  if (e == nullptr) return Fail(fmt::format("unknown op type {}", Quote(type)));
  return e->New();
}

std::expected<PayloadRecord, std::vector<Issue>> DecodePayload(std::string_view type, std::string_view raw) {
  const auto* e = Find(type);
  if (e == nullptr) return std::unexpected(std::vector<Issue>{Issue{"type", std::string(kMsgUnknownOpType)}});
  PayloadRecord record = e->New();
  std::vector<Issue> issues =
      std::visit([&](auto& target) { return DecodeStrict(raw, target, "payload"); }, record);
  if (!issues.empty()) return std::unexpected(std::move(issues));
  return record;
}

bool IsHubInternalOp(std::string_view type) {
  return std::find(kHubInternalOpTypes.begin(), kHubInternalOpTypes.end(), type) != kHubInternalOpTypes.end();
}

}  // namespace hub::domain

namespace hub::domain::json {

void Codec<CommandResult>::Write(std::string& out, const CommandResult& v) {
  out.push_back('{');
  bool first = true;
  WriteMembers(out, v, first);
  WriteMembers(out, v.After, first);
  out.push_back('}');
}

void Codec<CommandResult>::Read(Reader& r, CommandResult& v) {
  const Token t = r.Peek();
  if (t == Token::Null) {
    r.Skip();
    return;
  }
  if (t != Token::Object) {
    r.WrongKind(Expect::Object);
    return;
  }
  r.BeginObject();
  std::string key;
  while (r.NextMember(key)) {
    if (ReadMember(r, key, v) || ReadMember(r, key, v.After)) continue;
    r.UnknownKey(key);
    r.Skip();
  }
}

}  // namespace hub::domain::json

/*
 * Checks a command against the actor, the settings and the versions held in the Work, and reports
 * a broken rule as an error that handlers pass on with TRY. openCheckFor and openTargetFor chain
 * the single guards and hand back the loaded check. The remaining helpers work on lines and
 * tickets: they divide a discount, carry the settled mark to a split line and gather print
 * payloads by station.
 */
#include "engine/check_guards.hpp"

#include <set>

#include "base/int128.hpp"

namespace hub::engine {

base::Result<void> need(const Work& w, std::string_view permission) {
  if (!w.A.Has(permission)) return base::Fail(domain::NewError("POS_PERMISSION_REQUIRED"));
  return {};
}

base::Result<void> own(const Work& w, const domain::Check& check) {
  if (w.A.Role != domain::kRoleWaiter || w.Settings.WaiterSeesAllTables) return {};
  if (!check.WaiterUserID || *check.WaiterUserID != w.A.UserID) {
    return base::Fail(domain::NewError("POS_CHECK_NOT_OWN"));
  }
  return {};
}

base::Result<void> open(const domain::Check& check) {
  if (check.Status != domain::kCheckOpen) return base::Fail(domain::NewError("CHECK_NOT_OPEN"));
  return {};
}

base::Result<void> expect(const Work& w, const domain::Check& check, bool required) {
  return w.expectVersion(w.Cmd.ExpectedVersion, check, required, "expectedVersion");
}

base::Result<void> expectTarget(const Work& w, const domain::Check& check, bool required) {
  return w.expectVersion(w.Cmd.TargetExpectedVersion, check, required, "targetExpectedVersion");
}

// The pointer leads into check.Lines, so adding or removing lines can invalidate it.
base::Result<domain::CheckLine*> lineOrErr(domain::Check& check, std::string_view lineID) {
  const int i = check.LineByID(lineID);
  if (i < 0) return base::Fail(domain::NewError("LINE_NOT_FOUND"));
  return &check.Lines[static_cast<std::size_t>(i)];
}

base::Result<void> editable(const domain::CheckLine& line) {
  if (line.Void || line.SendState == domain::kSendFired)
    return base::Fail(domain::NewError("LINE_ALREADY_FIRED"));
  return {};
}

bool dupIDs(const std::vector<std::string>& ids) {
  // The views borrow from ids, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return true;
  }
  return false;
}

domain::Error invalid(std::string path, std::string message) {
  return domain::InvalidCommand(std::move(path), std::move(message));
}

std::optional<std::string> emptyToNil(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

DiscountSplit splitDiscount(const std::optional<domain::Discount>& discount, int64_t whole, int64_t part) {
  if (!discount) return {};
  // Past this test 0 < part < whole, so the division below has no zero divisor.
  if (discount->Kind != domain::kDiscountAmount || whole <= 0 || part <= 0 || part >= whole)
    return {discount, discount};
  // Wide: a stored value times a quantity must not overflow.
  const auto stay = static_cast<int64_t>(base::Int128(discount->Value) * (whole - part) / whole);
  // A value of 1000 over 3 units with 1 taken gives 666 to stay and 334 taken, so nothing is lost.
  // A share of zero becomes no discount: 1 over 2 units leaves none on the line and 1 on the part
  // taken.
  auto share = [&](int64_t value) -> std::optional<domain::Discount> {
    if (value == 0) return std::nullopt;
    domain::Discount d = *discount;
    d.Value = value;
    return d;
  };
  return {share(stay), share(discount->Value - stay)};
}

domain::Discount discountOf(const Work& w, const domain::DiscountInput& in) {
  return domain::Discount{.Kind = in.Kind,
                          .Value = in.Value,
                          .Reason = in.Reason,
                          .AppliedByUserID = w.A.UserID,
                          .AppliedAt = w.NowS};
}

// The caller bounds part: the line's quantity falls by it without a test here.
domain::CheckLine splitOff(Work& w, std::string_view checkID, domain::CheckLine& line, int64_t part,
                           const std::string& partID, const std::string& partCheckID) {
  domain::CheckLine copy = line.Clone();
  copy.ID = partID;
  copy.Quantity = part;
  copy.PaidQuantity = 0;
  // Must run before line.Quantity falls, since the old quantity is the whole to divide by.
  DiscountSplit d = splitDiscount(line.Discount, line.Quantity, part);
  line.Discount = std::move(d.Stay);
  copy.Discount = std::move(d.Taken);
  line.Quantity -= part;
  // Settled lines are keyed by line id; the entry counts only when it names the check that holds the line.
  auto it = w.Settle.find(line.ID);
  // Both the marks made in this Work and those in the state are asked; the copy's mark goes to the
  // Work, and the state is left alone.
  if ((it != w.Settle.end() && it->second == checkID) || w.S.Settled.IsUnder(line.ID, checkID))
    w.Settle.insert_or_assign(partID, partCheckID);
  return copy;
}

void stationTicket(Work& w, const domain::Check& check, std::string_view stationID, std::string_view kind,
                   domain::PrintPayload payload) {
  const domain::Printer* printer = w.stationPrinter(stationID);
  if (printer == nullptr) return;
  const domain::Station* st = MasterIndex::find(w.S.Ix.Stations, stationID);
  payload.StationID = std::string(stationID);
  payload.StationName = st->Name;
  w.addJob(*printer, kind, check.ID, std::move(payload), &check);
}

// The reference is good until the next ticket is appended, since the vector may then move its
// elements.
domain::PrintPayload& ticketFor(std::vector<StationTicket>& tickets, std::string_view stationID,
                                const domain::PrintPayload& blank) {
  for (StationTicket& t : tickets) {
    if (t.StationID == stationID) return t.Payload;
  }
  return tickets.emplace_back(std::string(stationID), blank).Payload;
}

void queueTickets(Work& w, const domain::Check& check, std::string_view kind,
                  std::vector<StationTicket>& tickets) {
  // The payloads are moved out, so the same tickets cannot be queued a second time.
  for (StationTicket& t : tickets) stationTicket(w, check, t.StationID, kind, std::move(t.Payload));
}

void setText(std::optional<std::string>& field, const json::OptNull& given) {
  // An absent value leaves the field alone. A null has no text, so it ends as none through
  // emptyToNil.
  if (given.IsSet()) field = emptyToNil(given.StringPtr());
}

base::Result<domain::Check*> openCheckFor(Work& w, std::string_view permission, std::string_view checkID,
                                          bool versionRequired) {
  TRY(need(w, permission));
  domain::Check* c = TRY(w.loadCheck(checkID));
  TRY(own(w, *c));
  TRY(open(*c));
  TRY(expect(w, *c, versionRequired));
  // Set after the last guard, so a refusal leaves the Work's date as it was.
  w.BusinessDate = c->BusinessDate;
  return c;
}

// The Work's business date is not set from the target, so a date taken from the source check
// stays.
base::Result<domain::Check*> openTargetFor(Work& w, std::string_view checkID, bool versionRequired) {
  domain::Check* c = TRY(w.loadCheck(checkID));
  TRY(own(w, *c));
  TRY(open(*c));
  TRY(expectTarget(w, *c, versionRequired));
  return c;
}

}  // namespace hub::engine

#pragma once
// The small steps every check command shares, and the common guard of the commands that change one existing
// open check. One implementation for all handlers, so the order of refusals is the same everywhere: the
// permission before the lookup, ownership, status, then the version. Internal to the engine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "domain/check.hpp"
#include "domain/errors.hpp"
#include "domain/payloads.hpp"
#include "domain/print_job.hpp"
#include "engine/work.hpp"
#include "json/opt_null.hpp"
#include "posmath/posmath.hpp"

namespace hub::engine {

// Texts several check commands share.
inline constexpr std::string_view kMsgLineIDUsed = "Bu satır kimliği zaten kullanılıyor.";
// A cash or stock movement's id that is taken, at "payload.movementId".
inline constexpr std::string_view kMsgMovementIDUsed = "Bu hareket kimliği zaten kullanılıyor.";
inline constexpr std::string_view kMsgSameLineTwice = "Aynı satır birden çok kez seçildi.";

// The actor holds the permission, else "POS_PERMISSION_REQUIRED".
[[nodiscard]] base::Result<void> need(const Work& w, std::string_view permission);
// A waiter who may not see every table acts only on checks whose waiter is the waiter, else
// "POS_CHECK_NOT_OWN"; a check without a waiter belongs to no waiter.
[[nodiscard]] base::Result<void> own(const Work& w, const domain::Check& check);
// The check is "OPEN", else "CHECK_NOT_OPEN".
[[nodiscard]] base::Result<void> open(const domain::Check& check);
// The command's expectedVersion against the check (issue path "expectedVersion").
[[nodiscard]] base::Result<void> expect(const Work& w, const domain::Check& check, bool required);
// The command's targetExpectedVersion against the target check (issue path "targetExpectedVersion").
[[nodiscard]] base::Result<void> expectTarget(const Work& w, const domain::Check& check, bool required);
// The first line with the id, else "LINE_NOT_FOUND".
[[nodiscard]] base::Result<domain::CheckLine*> lineOrErr(domain::Check& check, std::string_view lineID);
// A voided or fired line gives "LINE_ALREADY_FIRED".
[[nodiscard]] base::Result<void> editable(const domain::CheckLine& line);
// Whether an id occurs twice.
bool dupIDs(const std::vector<std::string>& ids);
// "COMMAND_INVALID" with one issue.
domain::Error invalid(std::string path, std::string message);
// An absent or empty text becomes none.
std::optional<std::string> emptyToNil(const std::optional<std::string>& text);

// The discount of a line split in two, when part of its units are taken away: Stay for the whole − part units
// that remain, Taken for the part. A percent discount (or a split that takes nothing or everything) stays
// whole on both; an amount is shared down for the remaining units, the remainder kuruş going with the part
// taken.
struct DiscountSplit {
  std::optional<domain::Discount> Stay, Taken;
};
DiscountSplit splitDiscount(const std::optional<domain::Discount>& discount, int64_t whole, int64_t part);
// A discount of the command's input, stamped with the actor and the command's time.
domain::Discount discountOf(const Work& w, const domain::DiscountInput& in);
// Splits part of a line's units off into a full copy with the new id: the copy takes the units, a share of
// the discount and no paid units; the line keeps the rest. When the line's stock was already consumed, the
// copy is marked consumed under partCheckID, so no later pass consumes it again. The copy is returned, not
// placed.
domain::CheckLine splitOff(Work& w, std::string_view checkID, domain::CheckLine& line, int64_t part,
                           const std::string& partID, const std::string& partCheckID);
// Queues a ticket of the kind for a station's lines when the station has an active printer; a station without
// one simply gets no ticket.
void stationTicket(Work& w, const domain::Check& check, std::string_view stationID, std::string_view kind,
                   domain::PrintPayload payload);
// The tickets of one command by station, the stations in the order of their first line.
struct StationTicket {
  std::string StationID;
  domain::PrintPayload Payload;
};
// The station's ticket, appended as a copy of blank when the station has none yet.
domain::PrintPayload& ticketFor(std::vector<StationTicket>& tickets, std::string_view stationID,
                                const domain::PrintPayload& blank = {});
void queueTickets(Work& w, const domain::Check& check, std::string_view kind,
                  std::vector<StationTicket>& tickets);
// An OptNull text given: null or an empty text clears the field, another text replaces it.
void setText(std::optional<std::string>& field, const json::OptNull& given);

// The value of a step of the check arithmetic, its error as the system error of the same code.
template <class T>
[[nodiscard]] base::Result<T> math(posmath::Result<T> r) {
  if (!r) return base::Fail(MathErr(r.error()));
  return std::move(*r);
}

// need, load, own, open, expect — in that order — and the command's business date becomes the check's. The
// check is not touched: each handler touches it when it succeeds.
[[nodiscard]] base::Result<domain::Check*> openCheckFor(Work& w, std::string_view permission,
                                                        std::string_view checkID, bool versionRequired);

// The existing target of a move or merge: load, own, open, then targetExpectedVersion. No permission is asked
// for the target beyond the source's.
[[nodiscard]] base::Result<domain::Check*> openTargetFor(Work& w, std::string_view checkID,
                                                         bool versionRequired);

}  // namespace hub::engine

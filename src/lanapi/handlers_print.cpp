// What terminals ask the print service for: bills and receipts, shift and day-end reports, the cash drawer,
// the job list and retries, the hub's printers and test pages. The print-job gate decides which jobs an actor
// may see and retry: by the job's kind, the actor's permissions, a restricted waiter's own checks and a
// kitchen display's stations.

#include <algorithm>
#include <map>

#include "domain/permissions.hpp"
#include "domain/print_job.hpp"
#include "domain/print_port.hpp"
#include "json/json.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/handlers.hpp"
#include "lanapi/projector.hpp"
#include "lanapi/read_params.hpp"
#include "lanapi/server.hpp"
#include "validation/validator.hpp"

namespace hub::lanapi {

namespace {

namespace d = domain;

// Turns a terminal's request into one call on the print service and writes the result as JSON. A
// handler that takes input decodes and checks it before it asks for the service, so malformed
// input gets its own error even while printing is down. The calls that queue work end in
// answerJob, which returns the new job's id. Listing and retrying share PrintJobGate, built anew
// for each request, so its remembered ownership answers never outlive the request they were looked
// up for.
constexpr std::string_view kMsgBadCheckID = "Adisyon kimliği geçersiz.";
constexpr std::string_view kMsgBadKind = "Fiş türü BILL ya da RECEIPT olmalı.";
constexpr std::string_view kMsgBadShiftID = "Dava kimliği geçersiz.";
// The values the "status" filter of the job list accepts; an empty filter skips this check and
// reaches the service as it is.
constexpr std::string_view kJobStatuses[] = {d::kJobPending, d::kJobPrinting, d::kJobDone, d::kJobFailed};

struct PrintCheckBody {
  std::string CheckID, Kind;
};
constexpr auto FieldTable(json::Of<PrintCheckBody>) {
  return json::table(json::field("checkId", &PrintCheckBody::CheckID),
                     json::field("kind", &PrintCheckBody::Kind));
}

struct PrintShiftBody {
  std::string ShiftID;
};
constexpr auto FieldTable(json::Of<PrintShiftBody>) {
  return json::table(json::field("shiftId", &PrintShiftBody::ShiftID));
}

struct PrintDayBody {
  std::string BusinessDate;
};
constexpr auto FieldTable(json::Of<PrintDayBody>) {
  return json::table(json::field("businessDate", &PrintDayBody::BusinessDate));
}

// An empty table: the drawer request names no keys of its own.
struct NoKeys {};
constexpr auto FieldTable(json::Of<NoKeys>) {
  return json::table();
}

struct JobIDBody {
  std::string JobID;
};
constexpr auto FieldTable(json::Of<JobIDBody>) {
  return json::table(json::field("jobId", &JobIDBody::JobID));
}

struct LocalPrintersBody {
  std::vector<d::LocalPrinter> Printers;
};
constexpr auto FieldTable(json::Of<LocalPrintersBody>) {
  return json::table(json::field("printers", &LocalPrintersBody::Printers));
}

// The print service, or 503 "PRINT_NOT_AVAILABLE" answered.
d::PrintService* printService(Server& s, Response& w) {
  if (auto* p = s.config().Print) return p;
  d::Error e;
  e.Status = 503;
  e.Code = "PRINT_NOT_AVAILABLE";
  e.Message = "Yazdırma servisi hazır değil.";
  writeError(w, e);
  // Null means the answer is already written, so a caller must return at once and write nothing
  // more.
  return nullptr;
}

// Tells a failed lookup from a refusal. The job list drops a refused job but must fail as a whole
// on a storage error; an error that is not a domain error counts as no storage error.
bool isStorageError(const base::Err& e) {
  const d::Error* de = d::AsError(e);
  return de != nullptr && de->Code == "HUB_STORAGE_ERROR";
}

// One request's gate: the settings read once, and each check's ownership looked up at most once.
class PrintJobGate {
 public:
  // Keeps references to the server and the actor, so the gate must not outlive the call it was
  // built for.
  PrintJobGate(Server& s, const d::Actor& a)
      : s_(s), a_(a), restricted_(isRestrictedWaiter(a, s.settings())) {}

  // Success means the actor may see or retry the job. The kind picks the permission, and for jobs
  // that belong to a check, ownership may decide as well.
  base::Result<void> operator()(const d::PrintJobView& v) {
    const std::string_view kind = v.Kind;
    if (kind == "DAY") return allowIf(a_.Has(d::kPermDayEnd));
    if (kind == "TEST") return allowIf(a_.Has(d::kPermPOSSettings));
    if (kind == "SHIFT" || kind == "DRAWER") return allowIf(a_.Has(d::kPermCashShift));
    if (kind == "KITCHEN" || kind == "VOID") {
      // Order and void staff are judged by ownership alone: a restricted waiter who also has the
      // kitchen display permission is still refused another waiter's kitchen job, since the
      // station test below is not reached.
      if (a_.HasAny(d::kPermPOSOrderEntry, d::kPermPOSVoid)) return owned(v);
      // A job without a station is refused here, because no display can be matched to it.
      return allowIf(a_.Has(d::kPermKitchenDisplay) && !v.StationID.empty() && a_.HasStation(v.StationID));
    }
    if (kind == "BILL" || kind == "RECEIPT") {
      if (a_.HasAny(d::kPermPOSOrderEntry, d::kPermPOSPayment)) return owned(v);
      return base::Fail(forbidden());
    }
    // A kind not named above is refused, so a new kind stays hidden until it gets a branch here.
    return base::Fail(forbidden());
  }

 private:
  static base::Result<void> allowIf(bool ok) {
    if (ok) return {};
    return base::Fail(forbidden());
  }

  // Passes everyone but a restricted waiter without a lookup. For that waiter, ten jobs of one
  // check cost one engine call; the other nine are answered from the map.
  base::Result<void> owned(const d::PrintJobView& v) {
    if (!restricted_) return {};
    // Without a check id ownership cannot be shown, so the job is refused.
    if (!v.CheckID) return base::Fail(d::NewError("POS_CHECK_NOT_OWN"));
    auto it = owned_.find(*v.CheckID);
    if (it == owned_.end()) {
      auto c = s_.config().Engine->Check(*v.CheckID);
      // Returned before anything is stored, so a passing storage failure is not remembered as "not
      // own".
      if (!c && isStorageError(c.error())) return std::unexpected(c.error());
      // A check that cannot be found for another reason is stored as not own, and its further jobs
      // are refused without asking again.
      it = owned_.emplace(*v.CheckID, c && ownCheck(a_, *c)).first;
    }
    if (!it->second) return base::Fail(d::NewError("POS_CHECK_NOT_OWN"));
    return {};
  }

  Server& s_;
  const d::Actor& a_;
  bool restricted_;
  std::map<std::string, bool, std::less<>> owned_;
};

void answerJob(Response& w, const base::Result<std::string>& id) {
  if (!id) return writeError(w, id.error());
  writeJSON(w, 200, JobIDBody{*id});
}

}  // namespace

void handlePrintCheck(Server& s, Call& c) {
  PrintCheckBody body;
  if (auto e = decodeStrict(c.R, body, false)) return writeError(c.W, *e);
  if (!validation::IsUUID(body.CheckID))
    return writeError(c.W, badRequest("checkId", std::string(kMsgBadCheckID)));
  if (body.Kind != d::kPrintBill && body.Kind != d::kPrintReceipt)
    return writeError(c.W, badRequest("kind", std::string(kMsgBadKind)));
  // Only a restricted waiter's request loads the check here; for others the id goes to the service
  // with nothing but its form tested.
  if (isRestrictedWaiter(*c.Actor, s.settings())) {
    auto check = s.config().Engine->Check(body.CheckID);
    if (!check) return writeError(c.W, check.error());
    if (!ownCheck(*c.Actor, *check)) return writeError(c.W, d::NewError("POS_CHECK_NOT_OWN"));
  }
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  answerJob(c.W, p->PrintCheck(*c.Actor, body.CheckID, body.Kind));
}

void handlePrintShift(Server& s, Call& c) {
  PrintShiftBody body;
  if (auto e = decodeStrict(c.R, body, false)) return writeError(c.W, *e);
  if (!validation::IsUUID(body.ShiftID))
    return writeError(c.W, badRequest("shiftId", std::string(kMsgBadShiftID)));
  // The id's form is all that is tested here; the actor goes along with the call.
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  answerJob(c.W, p->PrintShift(*c.Actor, body.ShiftID));
}

void handlePrintDay(Server& s, Call& c) {
  PrintDayBody body;
  if (auto e = decodeStrict(c.R, body, false)) return writeError(c.W, *e);
  if (!validation::IsBusinessDate(body.BusinessDate))
    return writeError(c.W, badRequest("businessDate", std::string(kMsgDateForm)));
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  answerJob(c.W, p->PrintDay(*c.Actor, body.BusinessDate));
}

void handlePrintDrawer(Server& s, Call& c) {
  NoKeys body;
  if (auto e = decodeStrict(c.R, body, true)) return writeError(c.W, *e);
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  answerJob(c.W, p->OpenDrawer(*c.Actor));
}

void handlePrintJobs(Server& s, Call& c) {
  const std::string status = QueryValue(c.R.RawQuery, "status");
  // An unknown status is answered as a bad request rather than with an empty list.
  if (!status.empty() && std::ranges::find(kJobStatuses, status) == std::end(kJobStatuses))
    return writeError(c.W, badRequest("status", std::string(kMsgBadStatus)));
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  auto jobs = p->Jobs(status);
  if (!jobs) return writeError(c.W, jobs.error());
  PrintJobGate gate(s, *c.Actor);
  std::vector<d::PrintJobView> kept;
  // A refused job is left out silently, so the list may be shorter than what the service returned,
  // or empty. The job is moved only after the gate has read it.
  for (auto& v : *jobs) {
    auto ok = gate(v);
    if (ok) {
      kept.push_back(std::move(v));
    } else if (isStorageError(ok.error())) {
      // A list with gaps would look complete, so a storage error replaces the whole answer.
      return writeError(c.W, ok.error());
    }
  }
  writeJSON(c.W, 200, kept);
}

void handlePrintRetry(Server& s, Call& c) {
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  PrintJobGate gate(s, *c.Actor);
  // The request carries only the job's id, so the gate goes in as a callback that judges the job's
  // view. It is captured by reference and must not be kept beyond this call.
  auto done = p->Retry(*c.Actor, c.ID, [&gate](const d::PrintJobView& v) { return gate(v); });
  if (!done) return writeError(c.W, done.error());
  writeJSON(c.W, 200, JobIDBody{std::string(c.ID)});
}

void handleLocalPrinters(Server& s, Call& c) {
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  auto printers = p->LocalPrinters();
  if (!printers) return writeError(c.W, printers.error());
  writeJSON(c.W, 200, LocalPrintersBody{std::move(*printers)});
}

void handlePrinterTest(Server& s, Call& c) {
  auto* p = printService(s, c.W);
  if (p == nullptr) return;
  // The id from the request names the printer here, not a job; the answer carries the job's id.
  answerJob(c.W, p->Test(c.ID));
}

}  // namespace hub::lanapi

// The print operations terminals ask for: each makes a new job, stores it, queues it and returns its id at
// once. Permissions and check ownership are the LAN server's; these decide nothing by the actor.

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "clock/zone.hpp"
#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "posmath/report.hpp"
#include "printing/service.hpp"
#include "validation/validator.hpp"

namespace hub::printing {

namespace chr = std::chrono;

namespace {

constexpr int64_t kShiftSearchDays = 45;  // days before today searched for a shift
// Both the page size asked of the engine and the test for the last page: a page with fewer checks
// ends the reading in shiftCashSales.
constexpr int64_t kCheckPage = 200;
constexpr int64_t kJobsLimit = 200;

// An error of printing's own, outside the domain's code table.
domain::Error printingError(std::string_view code, int status, std::string_view message) {
  // Errorf builds the error from the code and the text; the HTTP-style status is then set by hand
  // because these codes are not in the domain's table. The text goes in as an argument of "{}", so
  // braces in it are not read as format fields.
  domain::Error e = domain::Errorf(code, "{}", message);
  e.Status = status;
  return e;
}

domain::Error printerNotConfigured() {
  return printingError("PRINTER_NOT_CONFIGURED", 409,
                       "Fiş yazıcısı seçilmemiş. Ayarlar > POS ayarlarından seçin.");
}

const clock::Zone& printZone() {
  static const clock::Zone zone = clock::Istanbul();
  return zone;
}

// The business day of a moment: its local date after going back the day's start hour.
chr::year_month_day businessDay(domain::Instant t, int64_t startHour) {
  // The shift is made on local time, before the cut to whole days. With a start hour of 5, 03:30
  // on 10 March becomes 22:30 on 9 March and belongs to 9 March, while 05:00 becomes 00:00 and
  // belongs to 10 March.
  const auto local =
      printZone().ToLocal(clock::Time(chr::duration_cast<clock::Duration>(t.time_since_epoch())));
  return chr::year_month_day(chr::floor<chr::days>(local - chr::hours(startHour)));
}

std::string dateText(chr::sys_days d) {
  const chr::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

// Hyphens are dropped wherever they stand, then 32 characters must remain with the version digit 7
// at index 12. Only the first 12 are checked to be hex digits, as they alone carry the time, so a
// result does not prove that the whole id is well formed.
std::optional<domain::InstantMs> uuidV7Time(std::string_view id) {
  std::string hex;
  for (char c : id) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32 || hex[12] != '7') return std::nullopt;
  int64_t ms = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return std::nullopt;
    // Twelve hex digits make 48 bits of Unix milliseconds, which cannot overflow int64_t. Digits
    // ending in 3e8 after zeros give 3*256 + 14*16 + 8 = 1000 ms.
    ms = ms * 16 + v;
  }
  return domain::InstantMs(chr::milliseconds(ms));
}

// Keeps two outcomes apart: an error means that no master data is loaded yet, while an empty
// optional means that the receipt printer is not set, not in the list or not active. Callers must
// test for the empty case and choose their own error for it.
base::Result<std::optional<domain::Printer>> Service::receiptPrinter() {
  const auto m = eng_.Master();
  if (!m) return base::Fail(domain::NewError("HUB_NOT_READY"));
  const auto& id = m->Config.Settings.ReceiptPrinterID;
  if (!id || id->empty()) return std::optional<domain::Printer>{};
  for (const domain::Printer& p : m->Config.Printers) {
    if (p.ID == *id) return p.Active ? std::optional<domain::Printer>(p) : std::nullopt;
  }
  return std::optional<domain::Printer>{};
}

// The common end of every operation that makes a job. It fills the payload's time, kind and
// restaurant name, so callers set only the content they print and may pass an empty payload.
base::Result<std::string> Service::newJob(const domain::Printer& p, std::string_view kind,
                                          std::optional<std::string> checkID, domain::PrintPayload payload) {
  const std::string now = nowText();
  payload.CreatedAt = now;
  payload.Kind = std::string(kind);
  if (payload.RestaurantName.empty()) {
    if (const auto m = eng_.Master()) payload.RestaurantName = m->Restaurant.Name;
  }
  domain::PrintJob j;
  j.ID = ids::NewV7();
  j.PrinterID = p.ID;
  j.Kind = std::string(kind);
  j.CheckID = std::move(checkID);
  j.Payload = json::Write(payload);
  j.Status = std::string(domain::kJobPending);
  j.CreatedAt = now;
  j.UpdatedAt = now;
  // The row is stored before the job is scheduled because the worker's queue carries only the id.
  // When the insert fails nothing is queued; the cause goes to the log and the caller gets a
  // general storage error.
  if (auto r = jobs_.Insert(j); !r) {
    log_.Warnf("print job insert: {}", r.error().text());
    return base::Fail(domain::NewError("HUB_STORAGE_ERROR"));
  }
  schedule(j.PrinterID, j.ID);
  return j.ID;
}

base::Result<std::string> Service::PrintCheck(const domain::Actor&, std::string_view checkID,
                                              std::string_view kind) {
  if (kind != domain::kPrintBill && kind != domain::kPrintReceipt)
    return base::Fail(domain::InvalidCommand("kind", "Fiş türü BILL ya da RECEIPT olmalı."));
  domain::Check c = TRY(eng_.Check(checkID));
  auto p = TRY(receiptPrinter());
  if (!p) return base::Fail(printerNotConfigured());
  domain::PrintPayload payload;
  // The id is copied first, since the next line moves the check into the payload.
  std::string id = c.ID;
  payload.Check = std::move(c);
  return newJob(*p, kind, std::move(id), std::move(payload));
}

base::Result<std::string> Service::PrintShift(const domain::Actor&, std::string_view shiftID) {
  domain::Shift s = TRY(findShift(shiftID));
  // A closed shift prints the expected cash stored with it. For any other status the figure is
  // worked out now from the cash payments found so far, and it goes only into this job's payload.
  if (s.Status != "CLOSED") {
    const int64_t cash = TRY(shiftCashSales(s));
    s.ExpectedCashKurus = posmath::ShiftExpectedCash(s, cash);
  }
  auto p = TRY(receiptPrinter());
  if (!p) return base::Fail(printerNotConfigured());
  domain::PrintPayload payload;
  payload.Shift = std::move(s);
  return newJob(*p, domain::kPrintShift, std::nullopt, std::move(payload));
}

base::Result<std::string> Service::PrintDay(const domain::Actor&, std::string_view businessDate) {
  if (!validation::IsBusinessDate(businessDate))
    return base::Fail(domain::InvalidCommand("businessDate", "Tarih YYYY-AA-GG biçiminde olmalı."));
  domain::PrintPayload payload;
  // Asks for a range of one day. A stored closure wins, so a closed day prints the summary kept at
  // its closing; without one the summary is requested from the engine at this moment.
  auto closures = TRY(eng_.DayClosures(businessDate, businessDate));
  if (!closures.empty()) {
    // The summary is copied out before the closure that contains it is moved.
    payload.Summary = closures.front().Summary;
    payload.DayClosure = std::move(closures.front());
  } else {
    payload.Summary = TRY(eng_.DaySummary(businessDate));
  }
  auto p = TRY(receiptPrinter());
  if (!p) return base::Fail(printerNotConfigured());
  return newJob(*p, domain::kPrintDay, std::nullopt, std::move(payload));
}

// Opening the drawer is a job like any other, so it takes its turn on the receipt printer's worker
// behind the jobs already queued there.
base::Result<std::string> Service::OpenDrawer(const domain::Actor&) {
  auto p = TRY(receiptPrinter());
  if (!p || !p->CashDrawer)
    return base::Fail(
        printingError("DRAWER_NOT_CONFIGURED", 409, "Fiş yazıcısına bağlı para çekmecesi yok."));
  return newJob(*p, domain::kPrintDrawer, std::nullopt, {});
}

base::Result<std::string> Service::Test(std::string_view printerID) {
  // Checked first so that a hub without master data answers "not ready" and not "printer not
  // found".
  if (!eng_.Master()) return base::Fail(domain::NewError("HUB_NOT_READY"));
  auto p = printer(printerID);
  if (!p) return base::Fail(printingError("PRINTER_NOT_FOUND", 404, "Yazıcı bulunamadı."));
  return newJob(*p, domain::kPrintTest, std::nullopt, {});
}

// Prints an existing job again under its own id; no new row is made. The gate, when given, sees
// the job before anything is changed or queued, and its error ends the call.
base::Result<void> Service::Retry(const domain::Actor& actor, std::string_view jobID,
                                  const domain::RetryGate& gate) {
  auto got = jobs_.Get(jobID);
  if (!got) return base::Fail(domain::NewError("HUB_STORAGE_ERROR"));
  if (!*got) return base::Fail(printingError("PRINT_JOB_NOT_FOUND", 404, "Yazdırma işi bulunamadı."));
  domain::PrintJob j = std::move(**got);
  if (gate) TRY(gate(view(j)));
  if (j.Kind == domain::kPrintDrawer && j.Status == domain::kJobDone) {
    return base::Fail(printingError(
        "PRINT_JOB_NOT_RETRYABLE", 409,
        "Çekmece bu işle zaten açıldı; yeniden açmak için \"Çekmeceyi aç\" düğmesini kullanın."));
  }
  // An unfinished job is only scheduled: its row, attempt count and reprint mark stay as they are,
  // since a worker may be busy with it.
  if (j.Status == domain::kJobPending || j.Status == domain::kJobPrinting) {
    schedule(j.PrinterID, j.ID);
    return {};
  }
  log_.Infof("print {} ({}, {}) yeniden basılıyor: user={} device={}", j.ID, j.Kind, j.Status, actor.UserID,
             actor.DeviceID);
  // From here the job has ended, done or failed. Zero attempts give it the full number of sends
  // again, and the reprint mark is set because a paper copy may already exist.
  j.Status = std::string(domain::kJobPending);
  j.Attempts = 0;
  j.Reprint = true;
  j.LastError.reset();
  j.UpdatedAt = nowText();
  // Stored before scheduling, so the worker does not find the old final status; when the update
  // fails nothing is queued.
  if (!jobs_.Update(j)) return base::Fail(domain::NewError("HUB_STORAGE_ERROR"));
  schedule(j.PrinterID, j.ID);
  return {};
}

base::Result<std::vector<domain::PrintJobView>> Service::Jobs(std::string_view status) {
  auto list = jobs_.List(status, kJobsLimit);
  if (!list) return base::Fail(domain::NewError("HUB_STORAGE_ERROR"));
  std::vector<domain::PrintJobView> out;
  out.reserve(list->size());
  for (const domain::PrintJob& j : *list) out.push_back(view(j));
  return out;
}

base::Result<std::vector<domain::LocalPrinter>> Service::LocalPrinters() {
  AgentTransport* a = currentAgent();
  // A connected agent is asked first, but only if it also implements the lister interface. In
  // every other case the call falls through to the transport's own list.
  if (a != nullptr && a->Connected()) {
    if (auto* lister = dynamic_cast<AgentPrinterLister*>(a)) return lister->LocalPrinters();
  }
  return transport_->LocalPrinters();
}

// Finds a shift by id alone, although the engine lists shifts by business date. The current shift
// is tried first, then a list of candidate dates, likeliest first, is read one by one until the id
// turns up. A failed read ends the search with that error.
base::Result<domain::Shift> Service::findShift(std::string_view shiftID) {
  auto open = TRY(eng_.CurrentShift());
  if (open && open->ID == shiftID) return std::move(*open);

  std::vector<std::string> dates;
  std::set<std::string> seen;
  // Keeps the first position of a date and drops repeats, so no day is listed twice.
  auto add = [&](std::string d) {
    if (!d.empty() && seen.insert(d).second) dates.push_back(std::move(d));
  };
  const domain::SyncInfo info = eng_.SyncInfo();
  if (info.OpenBusinessDate) add(*info.OpenBusinessDate);
  if (info.LastClosedBusinessDate) add(*info.LastClosedBusinessDate);

  const auto m = eng_.Master();
  const int64_t startHour =
      m ? m->Config.Settings.BusinessDayStartHour : domain::DefaultSettings().BusinessDayStartHour;
  // The id's own time points at the day the shift was made. The days on both sides are added in
  // case its stored business date differs by one. An id that is not version 7 just skips this
  // hint.
  if (auto t = uuidV7Time(shiftID)) {
    const chr::sys_days d = chr::sys_days(businessDay(domain::Instant(*t), startHour));
    add(dateText(d));
    add(dateText(d - chr::days(1)));
    add(dateText(d + chr::days(1)));
  }
  const chr::sys_days today = chr::sys_days(businessDay(now_(), startHour));
  // Both ends count: today and the 45 days before it, 46 dates in all, less those added above.
  for (int64_t i = 0; i <= kShiftSearchDays; ++i) add(dateText(today - chr::days(i)));

  for (const std::string& d : dates) {
    for (const domain::Shift& s : TRY(eng_.ListShifts(d))) {
      if (s.ID == shiftID) return s.Clone();
    }
  }
  return base::Fail(domain::NewError("SHIFT_NOT_FOUND"));
}

// Reads all pages of the shift's business date, then lets posmath pick the cash payments of this
// shift, as other shifts may share the date.
base::Result<int64_t> Service::shiftCashSales(const domain::Shift& shift) {
  std::vector<domain::Check> checks;
  domain::CheckQuery q{.Status = "", .BusinessDate = shift.BusinessDate, .Limit = kCheckPage, .Before = ""};
  for (;;) {
    auto page = TRY(eng_.ListChecks(q));
    const bool last = static_cast<int64_t>(page.size()) < kCheckPage;
    // The cursor must be taken before the loop below moves the checks out of the page. The empty
    // test matters too: with exactly 400 checks the third page is empty and has no back().
    if (!page.empty()) q.Before = domain::CheckPageCursor(page.back());
    for (domain::Check& c : page) checks.push_back(std::move(c));
    if (last) break;
  }
  return posmath::CashPaymentsForShift(checks, shift.ID);
}

}  // namespace hub::printing

/*
 * Carries print jobs from the store to the printers, with one worker thread and one queue per
 * printer. Enqueue stores a job and schedule queues its ID; the worker's run hands the ID to
 * process, which reads the job again, renders it, sends it and stores the outcome, waiting and
 * retrying after a failure. mu_ guards the queues and the ID sets and is released while a job is
 * processed. Start takes up the jobs left unfinished by an earlier run, and Close stops and joins
 * the threads.
 */
#include "printing/service.hpp"

#include <algorithm>
#include <utility>

#include "domain/errors.hpp"
#include "domain/instant.hpp"
#include "json/json.hpp"

namespace hub::printing {

namespace {

// Just what the job view reads of a payload.
struct viewCheck {
  int64_t Number = 0;
};
constexpr auto FieldTable(json::Of<viewCheck>) {
  return json::table(json::field("number", &viewCheck::Number));
}
struct viewPayload {
  std::optional<viewCheck> Check;
  std::string StationID;
};
constexpr auto FieldTable(json::Of<viewPayload>) {
  return json::table(json::field("check", &viewPayload::Check),
                     json::field("stationId", &viewPayload::StationID));
}

bool unfinished(std::string_view status) {
  return status == domain::kJobPending || status == domain::kJobPrinting;
}

}  // namespace

std::shared_ptr<Service> Service::New(ServiceOptions o) {
  return std::shared_ptr<Service>(new Service(std::move(o)));
}

// Engine and Jobs are dereferenced straight away, so both must be set; the other options have
// fallbacks.
Service::Service(ServiceOptions o)
    : eng_(*o.Engine),
      jobs_(*o.Jobs),
      log_(o.Log),
      delays_(std::move(o.Delays)),
      after_(std::move(o.After)),
      now_(std::move(o.Now)),
      hosted_(o.Hosted),
      holdSweep_(o.HoldSweep),
      agent_(o.Agent) {
  // Hosted mode takes precedence over a transport passed in the options.
  if (hosted_) {
    transport_ = std::make_shared<HostedTransport>();
  } else if (o.Transport) {
    transport_ = std::move(o.Transport);
  } else {
    SystemTransport::Options to;
    to.Log = log_;
    transport_ = std::make_shared<SystemTransport>(std::move(to));
  }
  // delay indexes into this list, so it must not stay empty.
  if (delays_.empty()) delays_ = {std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15)};
  if (!after_) {
    after_ = [clk = clock::SystemClock()](clock::Duration d, std::stop_token st) {
      return clk->Sleep(d, st);
    };
  }
  if (!now_) now_ = [e = &eng_] { return e->Now(); };
  if (holdSweep_.count() <= 0) holdSweep_ = kDefaultHoldSweep;
}

Service::~Service() {
  Close();
}

// ---- lifecycle ----

base::Result<void> Service::Start() {
  auto pending = TRY(jobs_.Pending());
  const domain::Instant now = now_();
  for (domain::PrintJob& j : pending) {
    {
      std::lock_guard lock(mu_);
      // A job enqueued before Start may already be with a worker, and resetting its status and
      // attempts here would interfere with that run.
      if (queued_.contains(j.ID)) continue;
    }
    auto created = domain::ParseInstant(j.CreatedAt);
    // A creation time that cannot be parsed counts as stale too, so such a job is failed rather
    // than printed at an unknown age.
    if (!created || now - *created > kStaleAfter) {
      if (hosted_ && j.LastError == errBridgeNotConnected.text()) {
        expireHeld(j);
      } else {
        finishFailed(j, kMsgStale);
      }
      continue;
    }
    bool reprint = true;
    // Outside hosted mode a resumed job is marked as a reprint. In hosted mode a job with no
    // attempts and no earlier mark gets it only if it was left PRINTING. This must be read before
    // Status and Attempts are overwritten below.
    if (hosted_ && !j.Reprint && j.Attempts <= 0) reprint = j.Status == domain::kJobPrinting;
    j.Status = std::string(domain::kJobPending);
    j.Attempts = 0;
    j.UpdatedAt = domain::FormatInstant(now);
    j.Reprint = reprint;
    // A job whose reset cannot be stored is not scheduled in this run; the remaining ones still
    // are.
    if (auto r = jobs_.Update(j); !r) {
      log_.Warnf("print resume {}: {}", j.ID, r.error().text());
      continue;
    }
    schedule(j.PrinterID, j.ID);
  }
  if (hosted_) {
    // Checked under the lock that Close takes to set closed_, so no sweeper starts after that. A
    // second Start does not create another one.
    std::lock_guard lock(mu_);
    if (!closed_ && !sweeper_)
      sweeper_.emplace([this](std::stop_token) { runHoldSweeper(stop_.get_token()); });
  }
  return {};
}

// The stop request wakes waiting workers through their stop token. The joins must happen without
// mu_, which a worker needs in order to finish, and not on a worker thread, which would be joining
// itself. A repeated call finds nothing left to join.
void Service::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  stop_.request_stop();
  // Nothing adds a worker or the sweeper once closed_ is set, so the threads can be joined without the lock.
  for (auto& [id, w] : workers_) {
    if (w->task.joinable()) w->task.join();
  }
  if (sweeper_ && sweeper_->joinable()) sweeper_->join();
}

// ---- the queue ----

base::Result<void> Service::Enqueue(const domain::PrintJob& job) {
  if (job.ID.empty() || job.PrinterID.empty())
    return base::Fail(domain::Errorf("COMMAND_INVALID", "Yazdırma işi eksik."));
  domain::PrintJob j = job;
  if (j.Status.empty()) j.Status = std::string(domain::kJobPending);
  if (j.CreatedAt.empty()) j.CreatedAt = nowText();
  // Relies on CreatedAt having been filled in just before.
  if (j.UpdatedAt.empty()) j.UpdatedAt = j.CreatedAt;
  if (j.Payload.empty()) j.Payload = "{}";
  // Stored before it is scheduled: the worker looks the job up by ID and would drop one it cannot
  // find.
  TRY(jobs_.Insert(j));
  schedule(j.PrinterID, j.ID);
  return {};
}

void Service::schedule(const std::string& printerID, const std::string& jobID) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  held_.erase(jobID);
  if (queued_.contains(jobID)) {
    // The job is waiting or running already. The request is remembered, and release queues it once
    // more, however many requests came in meanwhile.
    again_.insert(jobID);
    return;
  }
  queued_.insert(jobID);
  auto& slot = workers_[printerID];
  if (!slot) {
    slot = std::make_unique<worker>();
    slot->printerID = printerID;
    // The worker is owned through a pointer, so its address stays valid when workers_ grows. The
    // new thread blocks on mu_ until this call has queued the job.
    worker* w = slot.get();
    w->task = std::jthread([this, w] { run(*w); });
  }
  slot->queue.push_back(jobID);
  slot->wake.notify_one();
}

std::size_t Service::Queued() {
  std::lock_guard lock(mu_);
  // Includes jobs being processed, since an ID stays in queued_ until release removes it.
  return queued_.size();
}

void Service::run(worker& w) {
  const std::stop_token stop = stop_.get_token();
  std::unique_lock lock(mu_);
  for (;;) {
    // False means a stop with nothing queued. If jobs are still queued at a stop, one is taken,
    // process returns at its own stop check, and the loop ends below.
    if (!w.wake.wait(lock, stop, [&] { return !w.queue.empty(); })) return;
    const std::string id = w.queue.front();
    w.queue.pop_front();
    // Rendering, sending and retry waits run unlocked, so other printers and schedule are not held
    // up.
    lock.unlock();
    process(id);
    lock.lock();
    release(w, id);
    if (stop.stop_requested()) return;
  }
}

// Called with mu_ held. A job asked for again goes to the back of the queue and keeps its ID in
// queued_.
void Service::release(worker& w, const std::string& jobID) {
  if (!again_.contains(jobID) || closed_) {
    again_.erase(jobID);
    queued_.erase(jobID);
    return;
  }
  again_.erase(jobID);
  w.queue.push_back(jobID);
}

// ---- one run of a job ----

void Service::process(const std::string& jobID) {
  auto got = jobs_.Get(jobID);
  if (!got) {
    log_.Warnf("print job {}: {}", jobID, got.error().text());
    return;
  }
  if (!*got) return;
  domain::PrintJob j = std::move(**got);
  // A repeated run of a job that has already finished ends here without printing.
  if (!unfinished(j.Status)) return;
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    if (stop.stop_requested()) return;
    // Looked up on each attempt, so a changed printer setting takes effect on the next retry.
    // Without master data the printer counts as missing.
    auto p = printer(j.PrinterID);
    if (!p) {
      finishFailed(j, kMsgPrinterMissing);
      return;
    }
    if (hosted_ && !bridgeConnected()) {
      hold(j);
      return;
    }
    // Rendered afresh on each attempt, because a failed send may have set Reprint in the meantime.
    auto bytes = renderJob(j.Kind, j.Payload, layoutContext(*p, j.Reprint));
    if (!bytes) {
      finishFailed(j, std::string(kMsgRenderFailed) + bytes.error().text());
      return;
    }
    // Stored before any byte leaves, so a crash during the send leaves the job PRINTING. Without the mark a
    // restart would take the job for one never tried and print it again, in hosted mode without the reprint
    // banner: a mark that cannot be stored fails the attempt before anything is sent.
    ++j.Attempts;
    j.Status = std::string(domain::kJobPrinting);
    auto marked = write(j);
    // A mark that was not stored becomes a failed send with nothing started, and so follows the
    // same retry path.
    SendResult r = marked ? send(j, *p, *bytes)
                          : SendResult::Failed(false, marked.error().wrap(std::string(kMsgMarkNotStored)));
    if (r.ok()) {
      j.Status = std::string(domain::kJobDone);
      j.LastError.reset();
      save(j);
      return;
    }
    if (hosted_ && !r.Started && r.Error->is(errBridgeNotConnected)) {
      // The agent went away before it took the job: the attempt does not count.
      --j.Attempts;
      hold(j);
      return;
    }
    // Once a send has begun, paper may have come out, so later attempts carry the reprint mark.
    if (r.Started) j.Reprint = true;
    const std::string text = r.Error->text();
    j.LastError = text;
    // Comes before the attempt limit, so a stop leaves the job PENDING for the next Start instead
    // of failing it.
    if (stop.stop_requested()) {
      j.Status = std::string(domain::kJobPending);
      save(j);
      return;
    }
    if (j.Attempts >= kMaxSends) {
      finishFailed(j, text);
      return;
    }
    j.Status = std::string(domain::kJobPending);
    save(j);
    log_.Infof("print {} ({}) attempt {} failed: {}", j.ID, j.Kind, j.Attempts, text);
    // The job is already stored as PENDING, so a stop during the wait loses nothing. The worker
    // stays occupied meanwhile, so this printer's later jobs wait too.
    if (!after_(delay(j.Attempts), stop)) return;
  }
}

clock::Duration Service::delay(int64_t attempts) const {
  const int64_t last = static_cast<int64_t>(delays_.size()) - 1;
  // With the default list, attempt 1 waits 2 seconds, attempt 2 waits 5, and from attempt 3 on the
  // last entry, 15, is used.
  return delays_[static_cast<std::size_t>(std::clamp<int64_t>(attempts - 1, 0, last))];
}

base::Result<void> Service::write(domain::PrintJob& j) {
  j.UpdatedAt = nowText();
  auto r = jobs_.Update(j);
  if (!r) log_.Warnf("print job {} update: {}", j.ID, r.error().text());
  return r;
}

// For callers that carry on regardless; write has already logged the failure.
void Service::save(domain::PrintJob& j) {
  (void)write(j);
}

void Service::finishFailed(domain::PrintJob& j, std::string_view text) {
  j.Status = std::string(domain::kJobFailed);
  j.LastError = std::string(text);
  // Saved before the view is built, so the event carries the FAILED status and the new update
  // time.
  save(j);
  log_.Warnf("print {} ({}) failed: {}", j.ID, j.Kind, text);
  domain::Event e;
  e.Type = std::string(domain::kEventPrintFailed);
  e.Job = view(j);
  eng_.PublishEvent(e);
}

std::string Service::nowText() {
  return domain::FormatInstant(now_());
}

// ---- what a job prints on ----

std::optional<domain::Printer> Service::printer(std::string_view printerID) {
  const auto m = eng_.Master();
  if (!m) return std::nullopt;
  for (const domain::Printer& p : m->Config.Printers) {
    if (p.ID == printerID) return p;
  }
  return std::nullopt;
}

LayoutContext Service::layoutContext(const domain::Printer& p, bool reprint) {
  const auto m = eng_.Master();
  LayoutContext c;
  c.Printer = p;
  // The master data is read separately from the printer lookup and may be absent; then the default
  // settings and an empty restaurant name are used.
  c.Settings = m ? m->Config.Settings : domain::DefaultSettings();
  if (m) c.RestaurantName = m->Restaurant.Name;
  c.Reprint = reprint;
  return c;
}

domain::PrintJobView Service::view(const domain::PrintJob& j) {
  domain::PrintJobView v;
  v.ID = j.ID;
  v.PrinterID = j.PrinterID;
  v.Kind = j.Kind;
  v.CheckID = j.CheckID;
  v.Status = j.Status;
  v.Attempts = j.Attempts;
  v.LastError = j.LastError;
  v.CreatedAt = j.CreatedAt;
  v.UpdatedAt = j.UpdatedAt;
  auto p = printer(j.PrinterID);
  v.PrinterName = p ? p->Name : std::string(kDeletedPrinterName);
  if (!j.Payload.empty()) {
    viewPayload vp;
    // A payload that does not decode costs only the check number and the station; the rest of the
    // view is still returned.
    if (json::DecodeLenient(j.Payload, vp)) {
      if (vp.Check) v.CheckNumber = vp.Check->Number;
      v.StationID = vp.StationID;
    }
  }
  return v;
}

}  // namespace hub::printing

#pragma once
// The hub's persistent print queue. Every job is a row of the print job table; the service queues it on the
// worker of its printer, renders it, sends it (through the print agent or the printer's own connection),
// retries a failed send up to four sends in all, marks a send that may have reached the printer so that the
// next print carries the reprint banner, resumes unfinished jobs when the hub starts again, and reports a
// final failure to the terminals as a "print-failed" event. In hosted mode, where the hub reaches no printer,
// jobs are held until a print agent connects, and fail when none has come within 30 minutes.
//
// Lock: mu_ is a leaf lock. Nothing else is locked and no call leaves the service (repository, engine,
// renderer, transport, agent) while it is held; the engine's lock is never held when the service is entered.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "clock/clock.hpp"
#include "domain/engine_port.hpp"
#include "domain/instant.hpp"
#include "domain/print_port.hpp"
#include "logx/logger.hpp"
#include "printing/agent_port.hpp"
#include "printing/layouts.hpp"
#include "printing/transport.hpp"

namespace hub::printing {

// Waits for a span or for the stop; true when the span ran out, false when stopped.
using Sleeper = std::function<bool(clock::Duration, std::stop_token)>;

inline constexpr std::chrono::minutes kStaleAfter{30};  // unfinished jobs older than this are not printed
inline constexpr std::chrono::seconds kDefaultHoldSweep{60};
inline constexpr int64_t kMaxSends = 4;  // fixed, whatever the number of delays

// Last-error texts.
inline constexpr std::string_view kMsgPrinterMissing = "Yazıcı ayarlarda bulunamadı.";
inline constexpr std::string_view kMsgRenderFailed = "Fiş hazırlanamadı: ";
inline constexpr std::string_view kMsgStale = "Ana bilgisayar yeniden başladı; eski fiş basılmadı";
inline constexpr std::string_view kMsgMarkNotStored = "Yazdırma kaydı saklanamadı";
inline constexpr std::string_view kMsgDrawerNoBridge = "Yazıcı köprüsü bağlı değil; çekmece açılmadı.";
inline constexpr std::string_view kMsgHeldExpired =
    "Yazıcı köprüsü 30 dakika içinde bağlanmadı; fiş basılmadı.";
inline constexpr std::string_view kDeletedPrinterName = "Silinmiş yazıcı";

// What New takes; an empty field takes its default.
struct ServiceOptions {
  domain::Engine* Engine = nullptr;      // required
  domain::PrintJobRepo* Jobs = nullptr;  // required: the engine's print job table
  std::shared_ptr<printing::Transport>
      Transport;     // a SystemTransport with the service's logger; hosted: always HostedTransport
  logx::Logger Log;  // writes nothing
  std::vector<clock::Duration> Delays;   // between attempts: 2 s, 5 s, 15 s
  Sleeper After;                         // the system clock's wait
  std::function<domain::Instant()> Now;  // the engine's Now
  bool Hosted = false;
  AgentTransport* Agent = nullptr;  // the print agent bridge, or none
  clock::Duration HoldSweep{0};     // hosted: interval of the held-job sweeper; 60 s
};

class Service final : public domain::PrintSink, public domain::PrintService {
 public:
  // Fills the defaults; starts nothing.
  static std::shared_ptr<Service> New(ServiceOptions o);
  ~Service() override;  // closes

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Resumes the stored unfinished jobs and, in hosted mode, starts the hold sweeper. Fails only when the
  // unfinished jobs cannot be read (nothing is resumed then).
  [[nodiscard]] base::Result<void> Start();
  // Stops: nothing is queued any more, every wait ends, and it returns once every worker and the sweeper have
  // ended (a send in progress finishes first and its job is saved). Jobs handed over later are only stored.
  void Close();

  // ---- PrintSink, PrintService ----
  [[nodiscard]] base::Result<void> Enqueue(const domain::PrintJob& job) override;
  [[nodiscard]] base::Result<std::vector<domain::PrintJobView>> Jobs(std::string_view status) override;
  [[nodiscard]] base::Result<std::vector<domain::LocalPrinter>> LocalPrinters() override;
  [[nodiscard]] base::Result<std::string> OpenDrawer(const domain::Actor& actor) override;
  [[nodiscard]] base::Result<std::string> PrintCheck(const domain::Actor& actor, std::string_view checkID,
                                                     std::string_view kind) override;
  [[nodiscard]] base::Result<std::string> PrintDay(const domain::Actor& actor,
                                                   std::string_view businessDate) override;
  [[nodiscard]] base::Result<std::string> PrintShift(const domain::Actor& actor,
                                                     std::string_view shiftID) override;
  [[nodiscard]] base::Result<void> Retry(const domain::Actor& actor, std::string_view jobID,
                                         const domain::RetryGate& gate) override;
  [[nodiscard]] base::Result<std::string> Test(std::string_view printerID) override;

  // ---- held jobs (hosted mode) ----
  // Queues every held job again, in id order; the number released. 0 outside hosted mode.
  int ReleaseHeld();
  // The ids of the held jobs, in ascending order.
  std::vector<std::string> HeldJobs();
  // One pass of the sweeper: expires the held jobs older than 30 minutes.
  void sweepHeld();

  // The number of jobs queued on a worker or being processed.
  std::size_t Queued();

  // ---- internals shared by the service's files ----
  // Queues a job id on its printer's worker; a job queued or running already runs once more afterwards.
  void schedule(const std::string& printerID, const std::string& jobID);
  domain::PrintJobView view(const domain::PrintJob& j);

 private:
  struct worker {
    std::string printerID;
    std::deque<std::string> queue;
    std::condition_variable_any wake;
    std::jthread task;
  };

  explicit Service(ServiceOptions o);

  void run(worker& w);
  void release(worker& w, const std::string& jobID);
  void process(const std::string& jobID);
  // Stamps the update time and stores the job; a failure is logged and returned.
  [[nodiscard]] base::Result<void> write(domain::PrintJob& j);
  // write, for the steps that go on with the job in memory when it cannot be stored.
  void save(domain::PrintJob& j);
  void finishFailed(domain::PrintJob& j, std::string_view text);
  std::optional<domain::Printer> printer(std::string_view printerID);
  LayoutContext layoutContext(const domain::Printer& p, bool reprint);
  clock::Duration delay(int64_t attempts) const;
  std::string nowText();
  domain::Context ctx() const { return domain::Context{stop_.get_token(), std::nullopt}; }

  // ---- agent routing and held jobs (agent.cpp) ----
  SendResult send(const domain::PrintJob& j, const domain::Printer& p, std::string_view bytes);
  AgentTransport* currentAgent();
  bool bridgeConnected();
  void hold(domain::PrintJob& j);
  bool holdExpired(const domain::PrintJob& j);
  void expireHeld(domain::PrintJob& j);
  void runHoldSweeper(std::stop_token stop);

  // ---- terminal operations (service_ops.cpp) ----
  base::Result<std::optional<domain::Printer>> receiptPrinter();
  base::Result<std::string> newJob(const domain::Printer& p, std::string_view kind,
                                   std::optional<std::string> checkID, domain::PrintPayload payload);
  base::Result<domain::Shift> findShift(std::string_view shiftID);
  base::Result<int64_t> shiftCashSales(const domain::Shift& shift);

  domain::Engine& eng_;
  domain::PrintJobRepo& jobs_;
  std::shared_ptr<printing::Transport> transport_;
  logx::Logger log_;
  std::vector<clock::Duration> delays_;
  Sleeper after_;
  std::function<domain::Instant()> now_;
  bool hosted_ = false;
  clock::Duration holdSweep_;

  std::stop_source stop_;  // fired by Close; every wait and send observes it

  std::mutex mu_;  // the service lock; guards everything below
  std::map<std::string, std::unique_ptr<worker>> workers_;
  std::set<std::string> queued_;
  std::set<std::string> again_;
  bool closed_ = false;
  AgentTransport* agent_ = nullptr;
  std::map<std::string, std::string> held_;  // job id → printer id
  std::optional<std::jthread> sweeper_;
};

// The time in a UUID version 7, or none when the text is not one.
std::optional<domain::InstantMs> uuidV7Time(std::string_view id);

}  // namespace hub::printing

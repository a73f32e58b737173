#pragma once
// Printing's ports: the engine's print sink and the printing operations terminals ask for. Implemented by the
// print service. Conventions: domain/context.hpp.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/permissions.hpp"
#include "domain/print_job.hpp"

namespace hub::domain {

// The engine's only link to printing. The engine calls it after its lock is released.
class PrintSink {
 public:
  virtual ~PrintSink() = default;

  // Stores the job (unless its id is stored already) and queues it on its printer's worker; a job without
  // id or printer is refused.
  [[nodiscard]] virtual base::Result<void> Enqueue(const PrintJob& job) = 0;
};

// Decides whether a failed job may be queued again; an error refuses it.
using RetryGate = std::function<base::Result<void>(const PrintJobView&)>;

// The printing operations terminals ask for.
class PrintService {
 public:
  virtual ~PrintService() = default;

  // As PrintSink::Enqueue.
  [[nodiscard]] virtual base::Result<void> Enqueue(const PrintJob& job) = 0;
  // The most recent jobs as terminals see them; an empty status means every status.
  [[nodiscard]] virtual base::Result<std::vector<PrintJobView>> Jobs(std::string_view status) = 0;
  // The printers the hub's computer or the connected print agent offers.
  [[nodiscard]] virtual base::Result<std::vector<LocalPrinter>> LocalPrinters() = 0;
  // Queues a cash drawer pulse; the job's id.
  [[nodiscard]] virtual base::Result<std::string> OpenDrawer(const Actor& actor) = 0;
  // Queues a bill or receipt of a check (kind "BILL" or "RECEIPT"); the job's id.
  [[nodiscard]] virtual base::Result<std::string> PrintCheck(const Actor& actor, std::string_view checkID,
                                                             std::string_view kind) = 0;
  // Queues the end-of-day report of a business date; the job's id.
  [[nodiscard]] virtual base::Result<std::string> PrintDay(const Actor& actor,
                                                           std::string_view businessDate) = 0;
  // Queues a cash shift report; the job's id.
  [[nodiscard]] virtual base::Result<std::string> PrintShift(const Actor& actor,
                                                             std::string_view shiftID) = 0;
  // Queues a job again once the gate lets its view pass.
  [[nodiscard]] virtual base::Result<void> Retry(const Actor& actor, std::string_view jobID,
                                                 const RetryGate& gate) = 0;
  // Queues a test page; the job's id.
  [[nodiscard]] virtual base::Result<std::string> Test(std::string_view printerID) = 0;
};

}  // namespace hub::domain

#pragma once
// Printing's ports: the engine's print sink and the printing operations terminals ask for, implemented by the
// print service; and the print job table the print service keeps, implemented by the engine. Conventions:
// domain/context.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/permissions.hpp"
#include "domain/print_job.hpp"

namespace hub::domain {

// The print job table as the print service keeps it. Implemented by the engine, which writes each job under
// its lock in a transaction of its own; the jobs of a command are written in the command's transaction.
class PrintJobRepo {
 public:
  virtual ~PrintJobRepo() = default;

  // One job.
  [[nodiscard]] virtual base::Result<std::optional<PrintJob>> Get(std::string_view jobID) = 0;
  // Stores a new job; a job whose id is stored already is left unchanged, and that is no error.
  [[nodiscard]] virtual base::Result<void> Insert(const PrintJob& job) = 0;
  // Jobs newest first; an empty status means every status.
  [[nodiscard]] virtual base::Result<std::vector<PrintJob>> List(std::string_view status, int64_t limit) = 0;
  // Jobs in "PENDING" or "PRINTING", oldest first.
  [[nodiscard]] virtual base::Result<std::vector<PrintJob>> Pending() = 0;
  // Stores a job's status, attempts, reprint mark, last error and update time; a job not stored is an error.
  [[nodiscard]] virtual base::Result<void> Update(const PrintJob& job) = 0;
};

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

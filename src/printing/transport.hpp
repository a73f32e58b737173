#pragma once
// How the bytes of one rendered job reach one printer. The system transport serves both connection kinds of a
// configured printer: "NETWORK" over raw TCP (port 9100 unless configured), "WINDOWS" through the print
// spooler. The print service owns retries and statuses; a transport makes one attempt and says whether the
// bytes may have reached the printer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/context.hpp"
#include "domain/master.hpp"
#include "domain/print_job.hpp"
#include "logx/logger.hpp"

namespace hub::printing {

class Spooler;

// The outcome of one attempt. Started is true when the bytes may have reached the printer, even when the
// attempt then failed; false means nothing was delivered, so a retry cannot print twice.
struct SendResult {
  bool Started = false;
  std::optional<base::Err> Error;

  bool ok() const { return !Error.has_value(); }
  static SendResult Printed() { return SendResult{true, std::nullopt}; }
  static SendResult Failed(bool started, base::Err e) { return SendResult{started, std::move(e)}; }
};

// The print service's port to a printer.
class Transport {
 public:
  virtual ~Transport() = default;

  // One attempt to deliver the bytes; the context's stop ends a connect or a write early.
  virtual SendResult Send(const domain::Context& ctx, const domain::Printer& printer,
                          std::string_view bytes) = 0;
  // The printers installed on this computer.
  [[nodiscard]] virtual base::Result<std::vector<domain::LocalPrinter>> LocalPrinters() = 0;
};

// ---- TCP ----

// One open TCP connection to a printer.
class NetConn {
 public:
  virtual ~NetConn() = default;
  // Writes all bytes, repeating partial writes, unless the deadline passes or the context stops first.
  [[nodiscard]] virtual base::Result<void> WriteAll(std::string_view bytes,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    const domain::Context& ctx) = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
};

// Opens TCP connections; replaceable so the connect time-out is tested without a real slow network.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to "host:port" (or "[v6]:port") within the time-out, ended early by the context's stop.
  [[nodiscard]] virtual base::Result<std::unique_ptr<NetConn>> Dial(const domain::Context& ctx,
                                                                    std::string_view address,
                                                                    std::chrono::milliseconds timeout) = 0;
};

// The operating system's TCP client.
std::shared_ptr<Dialer> SystemDialer();

inline constexpr int64_t kDefaultPrinterPort = 9100;
inline constexpr std::chrono::milliseconds kDefaultDialTimeout{3000};
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{10000};

// The address of a network printer: port 9100 when the configured one is not above 0; an IPv6 literal (a host
// with a colon) in brackets.
std::string networkAddress(std::string_view host, int64_t port);

// ---- the transports ----

// Answered for a WINDOWS printer where there is no spooler.
inline constexpr std::string_view kErrWindowsOnly =
    "Windows yazıcısı yalnız Windows'ta kullanılabilir. Ağ yazıcısını IP ile ekleyin.";

// Stateless: every Send opens and closes its own connection or spooler handle, so sends for different
// printers run side by side.
class SystemTransport final : public Transport {
 public:
  struct Options {
    std::chrono::milliseconds DialTimeout{0};  // 3 s when not above 0
    std::chrono::milliseconds WriteTimeout{
        0};                        // for the whole write, counted from the connect; 10 s when not above 0
    logx::Logger Log;              // receives the spooler's driver warning
    std::shared_ptr<Dialer> Dial;  // the system's TCP client when empty
    // The spooler of WINDOWS printers. Empty: Windows' own on Windows; elsewhere every WINDOWS printer is
    // answered with kErrWindowsOnly and no printer is installed.
    std::shared_ptr<Spooler> Spool;
  };

  explicit SystemTransport(Options o);

  SendResult Send(const domain::Context& ctx, const domain::Printer& printer,
                  std::string_view bytes) override;
  [[nodiscard]] base::Result<std::vector<domain::LocalPrinter>> LocalPrinters() override;

 private:
  SendResult sendNetwork(const domain::Context& ctx, const domain::PrinterConnection& c,
                         std::string_view bytes);

  Options o_;
};

// The transport of hosted mode, which reaches no printer: every send is "no print agent connected", and no
// printer is installed.
class HostedTransport final : public Transport {
 public:
  SendResult Send(const domain::Context& ctx, const domain::Printer& printer,
                  std::string_view bytes) override;
  [[nodiscard]] base::Result<std::vector<domain::LocalPrinter>> LocalPrinters() override;
};

// ---- errors shared by the transports and the agent link ----

// No print agent is connected. Known by identity, also when wrapped; a held job carries its text.
extern const base::Sentinel errBridgeNotConnected;
// The service stopped while an attempt was in progress.
extern const base::Sentinel errCanceled;

}  // namespace hub::printing

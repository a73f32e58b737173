/*
 * Routes one print attempt by the printer's connection kind: a TCP dial, write and close, or a
 * document handed to the spooler. Each failure is tagged with whether bytes may already have left,
 * which is what the caller needs to decide on a retry. The hosted variant refuses each send and
 * lists no printers.
 */
#include "printing/transport.hpp"

#include <fmt/format.h>

#include <utility>

#include "printing/spooler.hpp"

namespace hub::printing {

const base::Sentinel errBridgeNotConnected{"Yazıcı köprüsü bağlı değil."};
const base::Sentinel errCanceled{"context canceled"};

std::string networkAddress(std::string_view host, int64_t port) {
  if (port <= 0) port = kDefaultPrinterPort;
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

SystemTransport::SystemTransport(Options o) : o_(std::move(o)) {
  if (o_.DialTimeout.count() <= 0) o_.DialTimeout = kDefaultDialTimeout;
  if (o_.WriteTimeout.count() <= 0) o_.WriteTimeout = kDefaultWriteTimeout;
  if (!o_.Dial) o_.Dial = SystemDialer();
  // May still be null where the system has no spooler, so Send and LocalPrinters both test it
  // before use.
  if (!o_.Spool) o_.Spool = SystemSpooler();
}

SendResult SystemTransport::Send(const domain::Context& ctx, const domain::Printer& printer,
                                 std::string_view bytes) {
  const domain::PrinterConnection& c = printer.Connection;
  if (c.Kind == "NETWORK") return sendNetwork(ctx, c, bytes);
  if (c.Kind == "WINDOWS") {
    if (!o_.Spool) return SendResult::Failed(false, base::Err(std::string(kErrWindowsOnly)));
    return spoolJob(*o_.Spool, c.PrinterName, bytes, o_.Log);
  }
  // Kinds are compared exactly, so "network" in lower case ends here too, with nothing sent.
  return SendResult::Failed(false, base::Err(fmt::format("Yazıcı bağlantı türü desteklenmiyor: {}", c.Kind)));
}

SendResult SystemTransport::sendNetwork(const domain::Context& ctx, const domain::PrinterConnection& c,
                                        std::string_view bytes) {
  const std::string addr = networkAddress(c.Host, c.Port);
  auto conn = o_.Dial->Dial(ctx, addr, o_.DialTimeout);
  // No byte has been written yet, so the attempt counts as not started. The dialer's own error is
  // replaced by a text meant for the user.
  if (!conn) {
    return SendResult::Failed(
        false, base::Err(fmt::format(
                   "Yazıcıya bağlanılamadı ({}). Yazıcının açık ve ağa bağlı olduğunu kontrol edin.", addr)));
  }
  // The write time-out covers the whole write and counts from the connect.
  const auto deadline = std::chrono::steady_clock::now() + o_.WriteTimeout;
  // With the defaults, connecting may take 3 s and the write then gets its own 10 s, unless the
  // context ends sooner.
  if (auto w = (*conn)->WriteAll(bytes, deadline, ctx); !w) {
    (void)(*conn)->Close();
    // Part of the data may be on paper already, so this counts as started even if the write failed
    // at its first byte.
    return SendResult::Failed(true, base::Err(fmt::format("Yazıcıya veri gönderilemedi ({}).", addr)));
  }
  // All bytes were handed over, but a failed close leaves their arrival in doubt: reported as an
  // error, and as started.
  if (auto cl = (*conn)->Close(); !cl)
    return SendResult::Failed(true, base::Err(fmt::format("Yazıcı bağlantısı düzgün kapanmadı ({}).", addr)));
  return SendResult::Printed();
}

base::Result<std::vector<domain::LocalPrinter>> SystemTransport::LocalPrinters() {
  if (!o_.Spool) return std::vector<domain::LocalPrinter>{};
  return localPrinters(*o_.Spool);
}

SendResult HostedTransport::Send(const domain::Context&, const domain::Printer&, std::string_view) {
  return SendResult::Failed(false, errBridgeNotConnected);
}

base::Result<std::vector<domain::LocalPrinter>> HostedTransport::LocalPrinters() {
  return std::vector<domain::LocalPrinter>{};
}

}  // namespace hub::printing

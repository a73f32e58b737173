// The system transport: raw TCP to a loopback printer opened by the test, its failure texts and whether each
// failure may have printed; the connect time-out through an injected dialer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hubtest/result_matchers.hpp"
#include "platform/system.hpp"
#include "print_harness.hpp"
#include "printing/transport.hpp"

namespace hub::printing {
namespace {

using testing::ClosedLoopbackPort;
using testing::LoopbackPrinter;
using testing::NetworkPrinter;

// A port of 0 or below becomes 9100, as the 0 and -5 cases show. A host with colons is put in
// brackets, since the port in "fe80::1:9101" could not be told from the address.
TEST(NetworkAddress, DefaultPortAndIPv6Brackets) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {
      {"192.168.1.50", 0, "192.168.1.50:9100"},    {"192.168.1.50", -5, "192.168.1.50:9100"},
      {"192.168.1.50", 9101, "192.168.1.50:9101"}, {"fe80::1", 9101, "[fe80::1]:9101"},
      {"yazici.local", 0, "yazici.local:9100"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkAddress(c.host, c.port), c.want) << c.host << " " << c.port;
}

TEST(SystemTransportTCP, DeliversTheBytesUnchangedOverOneConnection) {
  LoopbackPrinter printer;
  SystemTransport t(SystemTransport::Options{});
  // The length is given because the literal holds a NUL: 9 bytes up to "kitchen", the NUL, 6 for
  // "ticket" and the 0xFF make 17. Without it the string would end after 9 bytes.
  std::string bytes("\x1B@kitchen\0ticket\xFF", 17);
  bytes += std::string(200'000, 'x');  // more than one socket write
  SendResult r = t.Send({}, NetworkPrinter("p", printer.Port()), bytes);
  ASSERT_TRUE(r.ok()) << r.Error->text();
  EXPECT_TRUE(r.Started);
  auto docs = printer.AwaitDocuments(1);
  // Exactly one document means that the whole job came over a single connection; the size is
  // asserted before the first element is read.
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0], bytes);
}

TEST(SystemTransportTCP, AHostNameIsLookedUp) {
  LoopbackPrinter printer;
  SystemTransport t(SystemTransport::Options{});
  domain::Printer p = NetworkPrinter("p", printer.Port());
  // Only the host is replaced, so the name has to be resolved to reach the same loopback listener.
  p.Connection.Host = "localhost";
  SendResult r = t.Send({}, p, "hello");
  ASSERT_TRUE(r.ok()) << r.Error->text();
  EXPECT_EQ(printer.AwaitDocuments(1).at(0), "hello");
}

TEST(SystemTransportTCP, RefusedConnectionHasNotStarted) {
  // Nothing listens on this port, so the connect is refused at once. No byte can have left, which
  // is why Started must be false.
  const int port = ClosedLoopbackPort();
  SystemTransport t(SystemTransport::Options{});
  SendResult r = t.Send({}, NetworkPrinter("p", port), "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.Started);
  EXPECT_EQ(r.Error->text(), fmt::format("Yazıcıya bağlanılamadı (127.0.0.1:{}). Yazıcının açık ve ağa bağlı "
                                         "olduğunu kontrol edin.",
                                         port));
}

TEST(SystemTransportTCP, StoppedContextEndsTheAttemptBeforeConnecting) {
  LoopbackPrinter printer;
  SystemTransport t(SystemTransport::Options{});
  std::stop_source stop;
  // The stop is requested before Send while a working printer is listening, so the failure can
  // come only from the context and not from the network.
  stop.request_stop();
  SendResult r =
      t.Send(domain::Context{stop.get_token(), std::nullopt}, NetworkPrinter("p", printer.Port()), "x");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.Started);
}

// A printer that accepts but never reads: the write deadline, counted from the connect, ends the attempt
// with "started", since part of the job may have reached the printer.
TEST(SystemTransportTCP, WriteDeadlineFailsAsStarted) {
  LoopbackPrinter printer(/*read=*/false);
  SystemTransport::Options o;
  o.WriteTimeout = std::chrono::milliseconds(200);
  SystemTransport t(std::move(o));
  // 64 << 20 is 67,108,864 bytes, meant to be far more than the socket buffers hold. As the
  // printer never reads, the write stalls until the 200 ms deadline ends it.
  SendResult r = t.Send({}, NetworkPrinter("p", printer.Port()), std::string(64 << 20, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.Started);
  EXPECT_EQ(r.Error->text(), fmt::format("Yazıcıya veri gönderilemedi (127.0.0.1:{}).", printer.Port()));
}

// A loopback port whose listener never accepts and whose queue is full: a connect there hangs, as one to a
// switched-off printer does. Linux queues one connection beyond a backlog of 0.
struct FullListener {
  // Declared first because the acceptor and the socket are built on it; members are destroyed in
  // reverse order, so it also goes last.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the constructor then reads back.
  boost::asio::ip::tcp::acceptor listener{io, {boost::asio::ip::address_v4::loopback(), 0}};
  boost::asio::ip::tcp::socket filler{io};
  int port = 0;
  FullListener() {
    // The acceptor's constructor already listens with a large backlog. This second call lowers it
    // to 0, so that a single connection is enough to fill the queue.
    listener.listen(0);
    port = listener.local_endpoint().port();
    boost::system::error_code ec;
    // Takes the one place in the queue and keeps it, since nothing accepts it and the socket lives
    // as long as the struct.
    filler.connect(listener.local_endpoint(), ec);
    // If this connect failed, the queue would still have room and the test's own connect would
    // succeed instead of hanging. ASSERT cannot be used in a constructor, as it returns a
    // value-less result from the function.
    EXPECT_FALSE(ec) << ec.message();
  }
};

// Windows keeps taking connections beyond a backlog of 0, so no loopback connect hangs there.
constexpr const char* kNoHangingConnect =
    "Windows queues loopback connections past a backlog of 0: none hangs";

TEST(SystemTransportTCP, ASilentPrinterFailsAtTheDialTimeoutNotStarted) {
  if constexpr (platform::kWindows) GTEST_SKIP() << kNoHangingConnect;
  FullListener silent;
  SystemTransport::Options o;
  o.DialTimeout = std::chrono::milliseconds(150);
  SystemTransport t(std::move(o));
  // The steady clock is used because a change of the system time must not alter the measured span.
  const auto t0 = std::chrono::steady_clock::now();
  SendResult r = t.Send({}, NetworkPrinter("p", silent.port), "x");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.Started);
  EXPECT_EQ(r.Error->text(), fmt::format("Yazıcıya bağlanılamadı (127.0.0.1:{}). Yazıcının açık ve ağa bağlı "
                                         "olduğunu kontrol edin.",
                                         silent.port));
  EXPECT_LT(took, std::chrono::seconds(2)) << "ended by the time-out, not by the system's own";
}

TEST(SystemTransportTCP, AStopEndsAHangingConnect) {
  if constexpr (platform::kWindows) GTEST_SKIP() << kNoHangingConnect;
  FullListener silent;
  // The default dial time-out is kept on purpose. The stop comes after 50 ms and the bound below
  // is 2 s, so a pass shows that the stop ended the connect and not the 3 s time-out.
  SystemTransport t(SystemTransport::Options{});  // 3 s
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  SendResult r =
      t.Send(domain::Context{stop.get_token(), std::nullopt}, NetworkPrinter("p", silent.port), "x");
  // Joined before any check, because destroying a thread that is still joinable terminates the
  // program.
  stopper.join();
  EXPECT_FALSE(r.Started);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// ---- an injected dialer ----

struct ScriptedConn final : NetConn {
  // Both outcomes are successes unless the dialer sets them otherwise.
  base::Result<void> write, close;
  // Points to the dialer's string and is not owned, so the dialer must outlive the connection.
  // That way the bytes can still be read after the transport has dropped the connection.
  std::string* got;
  base::Result<void> WriteAll(std::string_view b, std::chrono::steady_clock::time_point,
                              const domain::Context&) override {
    // The bytes are recorded before the scripted outcome is returned, so a test sees what was
    // handed over even when the write fails.
    got->append(b);
    return write;
  }
  base::Result<void> Close() override { return close; }
};

struct ScriptedDialer final : Dialer {
  // Empty until Dial is called, so comparing it with a duration also fails when the transport
  // never dialled.
  std::optional<std::chrono::milliseconds> timeout;
  std::string address;
  bool connect = true;
  base::Result<void> write, close;
  std::string got;
  base::Result<std::unique_ptr<NetConn>> Dial(const domain::Context&, std::string_view addr,
                                              std::chrono::milliseconds t) override {
    // Time-out and address are stored before the connect outcome is decided, which lets the test
    // of a failed dial check them too.
    timeout = t;
    address = std::string(addr);
    if (!connect) return base::Fail("dial tcp " + address + ": i/o timeout");
    // Kept as the concrete type until its fields are set, then handed over as a NetConn, the type
    // that the Result carries.
    auto c = std::make_unique<ScriptedConn>();
    c->write = write;
    c->close = close;
    c->got = &got;
    return std::unique_ptr<NetConn>(std::move(c));
  }
};

TEST(SystemTransportTCP, DialTimeoutDefaultsToThreeSecondsAndFailsNotStarted) {
  auto d = std::make_shared<ScriptedDialer>();
  d->connect = false;
  SystemTransport::Options o;
  // The test keeps its own shared pointer to the dialer, so it can read the recorded values after
  // Send.
  o.Dial = d;
  SystemTransport t(std::move(o));
  domain::Printer p = NetworkPrinter("p", 0);
  p.Connection.Host = "192.168.1.50";  // formed, never dialled: the dialer is the test's
  // With DialTimeout left alone the dialer must be given 3000 ms, and port 0 must already have
  // become 9100 in the address. The dialer's own error, "i/o timeout", does not appear in the
  // user's text.
  SendResult r = t.Send({}, p, "x");
  EXPECT_EQ(d->timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(d->address, "192.168.1.50:9100");
  EXPECT_FALSE(r.Started);
  EXPECT_EQ(r.Error->text(),
            "Yazıcıya bağlanılamadı (192.168.1.50:9100). Yazıcının açık ve ağa bağlı olduğunu kontrol edin.");
}

// Once connected, a failure counts as started, because the printer may already have some of the
// job. Unlike a failed Close in the Windows spooler, a failed close here fails the job even though
// all bytes were written.
TEST(SystemTransportTCP, WriteAndCloseFailuresAreStarted) {
  struct Case {
    bool writeFails, closeFails;
    std::string want;
  } cases[] = {
      {true, false, "Yazıcıya veri gönderilemedi (127.0.0.1:9100)."},
      {false, true, "Yazıcı bağlantısı düzgün kapanmadı (127.0.0.1:9100)."},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<ScriptedDialer>();
    if (c.writeFails) d->write = base::Fail("broken pipe");
    if (c.closeFails) d->close = base::Fail("reset");
    SystemTransport::Options o;
    o.Dial = d;
    // Differs from the 3 s default, so the check below proves that the option is passed on to the
    // dialer.
    o.DialTimeout = std::chrono::milliseconds(250);
    SystemTransport t(std::move(o));
    SendResult r = t.Send({}, NetworkPrinter("p", 0), "abc");
    EXPECT_EQ(d->timeout, std::chrono::milliseconds(250));
    EXPECT_TRUE(r.Started) << c.want;
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.Error->text(), c.want);
    EXPECT_EQ(d->got, "abc");
  }
}

TEST(SystemTransport, UnsupportedKindsAndWindowsPrintersWithoutSpooler) {
  SystemTransport t(SystemTransport::Options{});
  // The kind is matched exactly, so lower-case "network" is refused like an unknown one. It is
  // appended to the text unchanged, and the empty kind leaves the text ending in a colon and a
  // space.
  for (std::string kind : {"", "USB", "network"}) {
    domain::Printer p = NetworkPrinter("p", 1);
    p.Connection.Kind = kind;
    SendResult r = t.Send({}, p, "x");
    EXPECT_FALSE(r.Started);
    EXPECT_EQ(r.Error->text(), "Yazıcı bağlantı türü desteklenmiyor: " + kind);
  }
  // WINDOWS is a known kind, so this printer gets a text of its own instead of the one for
  // unsupported kinds. Listing printers still succeeds, with nothing in the list.
  domain::Printer w;
  w.Connection = domain::PrinterConnection{.Kind = "WINDOWS", .Host = "", .Port = 0, .PrinterName = "POS-80"};
  SendResult r = t.Send({}, w, "x");
  EXPECT_FALSE(r.Started);
  EXPECT_EQ(r.Error->text(), kErrWindowsOnly);
  auto printers = t.LocalPrinters();
  ASSERT_OK(printers);
  EXPECT_TRUE(printers->empty());
}

TEST(HostedTransport, NeverPrints) {
  HostedTransport t;
  // The printer is a well-formed network one, so the refusal is not about its kind. The error is
  // checked both by identity, which calling code can test for, and by the text the user sees.
  SendResult r = t.Send({}, NetworkPrinter("p", 1), "x");
  EXPECT_FALSE(r.Started);
  EXPECT_TRUE(r.Error->is(errBridgeNotConnected));
  EXPECT_EQ(r.Error->text(), "Yazıcı köprüsü bağlı değil.");
  auto printers = t.LocalPrinters();
  ASSERT_OK(printers);
  EXPECT_TRUE(printers->empty());
}

}  // namespace
}  // namespace hub::printing

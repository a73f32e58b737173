/*
 * Starts a headless Chromium as a child process and drives one tab of it with JSON commands over a
 * WebSocket. Startup polls the profile for the port and path, connects, and attaches to a new tab
 * whose session id then goes into page commands. A command writes one message and reads until the
 * reply with its id arrives; load events read on the way raise a counter that navigation waits on.
 * The socket and both counters are shared without locks, so one thread at a time may use a
 * browser.
 */
#include "browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hubtest/temp_dir.hpp"

extern char** environ;

namespace hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Waits on the browser, a child process: only a hung browser reaches them, never a loaded machine.
constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr int kReadTimeoutSeconds = 60;

std::string chromiumPath() {
  if (const char* p = std::getenv("HUB_CHROMIUM"); p != nullptr && *p != '\0') return p;
  return "/usr/bin/chromium";
}

// Collects six bits per character and emits a byte once eight or more are waiting. For "TWFu", T
// (19) and W (22) make acc 1238 with 12 bits; shifting off the 4 spare bits gives 77, 'M'. Padding
// and line breaks carry no bits and are skipped.
std::string decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (const char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

struct Browser::Impl {
  TempDir profile;
  pid_t pid = -1;
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws{ioc};
  std::string session;
  int nextID = 0;
  int loads = 0;  // Page.loadEventFired seen

  void start() {
    const std::string exe = chromiumPath();
    std::vector<std::string> args = {
        exe,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--no-pings",
        "--mute-audio",
        "--password-store=basic",
        // Loopback only: every other name resolves to nothing, and anything else goes to a dead local proxy.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
        "--proxy-server=http://127.0.0.1:9",
        "--window-size=1100,1500",
        "--remote-debugging-address=127.0.0.1",
        "--remote-debugging-port=0",
        "--user-data-dir=" + profile.path().string(),
        "about:blank",
    };
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = profile.file("chromium.log");
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open: descriptor 2 becomes a copy of 1, so both outputs land in the log that
    // logText() returns.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
      throw std::runtime_error("chromium could not be started from " + exe + " (scripts/install-deps.sh)");

    // The browser writes its DevTools port and path into the profile once it listens.
    const auto until = std::chrono::steady_clock::now() + kStartLimit;
    std::string port, path;
    while (port.empty() || path.empty()) {
      if (std::chrono::steady_clock::now() > until)
        throw std::runtime_error("chromium did not start: " + logText());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream f(profile.path() / "DevToolsActivePort");
      std::getline(f, port);
      std::getline(f, path);
    }
    tcp::socket& s = ws.next_layer();
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))));
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 64 MiB per message, above Beast's default of 16 MiB: a screenshot comes back as one base64
    // message, a third larger than the PNG.
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1:" + port, path);

    const auto target = call("Target.createTarget", {{"url", "about:blank"}});
    const auto attached =
        call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
    session = json::value_to<std::string>(attached.at("sessionId"));
    // Without this the tab sends no Page events, and Open() would wait for a load that read()
    // never sees.
    call("Page.enable", {});
  }

  std::string logText() {
    std::ifstream f(profile.file("chromium.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  json::object read() {
    beast::flat_buffer buf;
    ws.read(buf);
    auto v = json::parse(beast::buffers_to_string(buf.data()));
    auto o = v.as_object();
    // Counted here because call() also reads through this method and drops events: a load that
    // finishes before the reply to a command would otherwise be lost to Open().
    if (const auto* m = o.if_contains("method"); m && *m == "Page.loadEventFired") ++loads;
    return o;
  }

  // One command; the events that arrive meanwhile are noted and dropped.
  json::object call(std::string_view method, json::object params, bool onPage = true) {
    json::object msg{{"id", ++nextID}, {"method", method}, {"params", std::move(params)}};
    if (onPage && !session.empty()) msg["sessionId"] = session;
    ws.write(asio::buffer(json::serialize(msg)));
    while (true) {
      auto o = read();
      const auto* id = o.if_contains("id");
      // Events have no id. A reply to any id but the latest is passed over too, so commands must
      // go one at a time.
      if (id == nullptr || id->to_number<int>() != nextID) continue;
      if (const auto* err = o.if_contains("error"))
        throw std::runtime_error(std::string(method) + ": " + json::serialize(*err));
      return o.at("result").as_object();
    }
  }

  void stop() {
    // Besides there being nothing to end, kill() with -1 would signal every process the user may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Up to 100 checks 50 ms apart, about 5 seconds, for an orderly exit before the process is
    // killed. Either way waitpid reaps it, so no zombie is left.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

Browser::Browser() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->start();
  } catch (...) {
    // The destructor does not run when the constructor throws, so a child already spawned has to
    // be ended here.
    impl_->stop();
    throw;
  }
}

Browser::~Browser() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
  impl_->stop();
}

void Browser::Open(std::string_view url) {
  // Taken before the command, because the load may be counted while call() still waits for its
  // reply. If before is 2 and loads is already 3 by then, the loop below reads nothing.
  const int before = impl_->loads;
  auto r = impl_->call("Page.navigate", {{"url", url}});
  if (const auto* e = r.if_contains("errorText"))
    throw std::runtime_error("navigate: " + json::serialize(*e));
  while (impl_->loads == before) impl_->read();
}

std::string Browser::Eval(std::string_view expression) {
  auto r = impl_->call("Runtime.evaluate",
                       {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (const auto* e = r.if_contains("exceptionDetails")) throw std::runtime_error(json::serialize(*e));
  const auto& res = r.at("result").as_object();
  // A result without a value, as for undefined, gives the bare word undefined, which is not JSON.
  if (const auto* v = res.if_contains("value")) return json::serialize(*v);
  return "undefined";
}

bool Browser::WaitFor(std::string_view expression, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Only the boolean true counts, not 1 or a non-empty string. An expression that throws ends
    // the wait with Eval()'s exception, and a limit of zero returns false without evaluating.
    if (Eval(expression) == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void Browser::Screenshot(const std::filesystem::path& file) {
  auto r = impl_->call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << decodeBase64(r.at("data").as_string());
}

std::filesystem::path TestOutputDir() {
  return HUB_TEST_OUTPUT_DIR;
}

}  // namespace hub::testing

#pragma once
// The hub itself: Run takes the data folder, opens every service in a fixed order, wires them together,
// serves the LAN API on one TCP listener, runs the background loops and, once its stop token fires, stops
// everything in a fixed order within bounded waits. The lock is taken first and released last: after the log
// file is closed, and only once every background loop has ended, also one the shut-down left behind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.hpp"
#include "base/result.hpp"
#include "logx/writer.hpp"

namespace hub::cloud {
class Transport;
}

namespace hub::app {

// Where a command's text goes.
using Out = std::function<void(std::string_view)>;
// A log sink over an output.
std::shared_ptr<logx::Writer> WriterOf(Out out);

// The hosted hub's options as the command line gives them.
struct HostedOptions {
  std::string Listen;
  std::string PublicURL;
  std::vector<std::string> AllowedOrigins;
};

struct RunOptions {
  std::string DataDir;  // absolute; required
  std::optional<int64_t> Port;
  std::optional<std::string> CloudURL;
  std::optional<std::string> WebUIDir;
  Out Stdout;  // the one "listening on" line; discarded when empty
  Out Stderr;  // a copy of every log line; none when empty
  EnvFunc Getenv;
  std::chrono::milliseconds Drain{0};  // 10 s when not positive
  std::optional<HostedOptions> Hosted;
  // Limits of the two shut-down waits after the drain; 5 s when not positive (tests shorten them).
  std::chrono::milliseconds InflightWait{0};
  std::chrono::milliseconds LoopWait{0};
  // The cloud client's transport; its own libcurl transport when empty (tests hand in one they drive).
  std::shared_ptr<cloud::Transport> CloudTransport;
};

inline constexpr std::chrono::seconds kDefaultDrain{10};
inline constexpr std::chrono::seconds kShutdownWait{5};
// How long the event streams may take to send their close frames once the engine has ended them.
inline constexpr std::chrono::seconds kStreamEndWait{1};

// A test installation (test mode on) may shorten the WebSocket keep-alive, the device's fresh authentication
// and a ping, to this many milliseconds (1 to 3,600,000), so that a test meets it when it chooses; any other
// value, or a hub outside test mode, keeps the LAN server's own.
inline constexpr std::string_view kPingIntervalEnv = "VELISTO_PIRSOL_PING_INTERVAL_MS";

inline constexpr std::string_view kMsgNoDataDir = "Veri klasörü belirtilmedi.";

// Runs the hub until stop fires. No error after an orderly stop; the failing step's error (after undoing
// what was taken) when the start-up fails.
[[nodiscard]] base::Result<void> Run(std::stop_token stop, RunOptions options);

// "0.0.0.0:7480" for every interface, "[::1]:7480" for an IPv6 address.
std::string displayAddr(std::string_view ip, uint16_t port);

}  // namespace hub::app

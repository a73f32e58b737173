#pragma once
// The LAN server's request pipeline: the top-level split between the API, the guarded cloud proxy and the
// web UI; the guards, the route table, the rate limiter and device authentication in their order; and the
// access line. It knows nothing of sockets: the HTTP transport (http_server.hpp) hands it each request as
// soon as its header is in, reads the body only when the chosen route asks for it, and sends the answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "domain/cloud_port.hpp"
#include "domain/engine_port.hpp"
#include "domain/identity.hpp"
#include "domain/permissions.hpp"
#include "domain/print_port.hpp"
#include "lanapi/guards.hpp"
#include "lanapi/rate_limit.hpp"
#include "lanapi/request.hpp"
#include "lanapi/routes.hpp"
#include "logx/logger.hpp"

namespace hub::printing {
class Bridge;
}

namespace hub::lanapi {

class TimerSource;  // deadline.hpp

inline constexpr int64_t kDefaultPort = 7480;

struct HostedOptions {
  std::vector<std::string> AllowedOrigins;  // browser origins a hosted hub accepts
};

struct Config {
  domain::Engine* Engine = nullptr;  // required
  auth::Service* Auth = nullptr;     // required
  domain::PrintService* Print = nullptr;
  domain::SyncControl* Sync = nullptr;
  logx::Logger Log;
  std::string Version;
  int64_t Port = 0;  // 7480 when 0
  bool TestMode = false;
  std::function<std::string()> NetworkProfile;
  std::string HostName;  // the computer's host name when empty
  std::optional<HostedOptions> Hosted;
  printing::Bridge* PrintAgent = nullptr;     // the print agent bridge, or none
  int MaxConns = 0;                           // event streams open at once; 64 when not positive
  std::chrono::milliseconds PingInterval{0};  // 25 s when not positive
  std::chrono::milliseconds PongWait{0};      // 60 s when not positive
  int SendBuffer = 0;                         // 256 when not positive
  std::chrono::milliseconds WriteTimeout{0};  // 10 s when not positive
  // The timers of the WebSocket sessions (deadlines, keep-alive, a sender's wait); steady timers when empty.
  // Tests move time by hand with their own.
  std::shared_ptr<TimerSource> Timers;
};

// A handler outside the API (the web UI in LAN mode).
using Handler = std::function<void(const Request&, Response&)>;

// What a route's handler gets.
struct Call {
  const Request& R;
  Response& W;
  const domain::Actor* Actor;  // set on routes that require a token
  std::string_view ID;         // the "{id}" segment of the path
};

class Exchange;

// One open event stream, counted while the slot lives.
class StreamSlot {
 public:
  StreamSlot() = default;
  explicit StreamSlot(std::atomic<int32_t>* count) : count_(count) {}
  StreamSlot(StreamSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  StreamSlot& operator=(StreamSlot&& o) noexcept {
    reset();
    count_ = std::exchange(o.count_, nullptr);
    return *this;
  }
  ~StreamSlot() { reset(); }
  explicit operator bool() const { return count_ != nullptr; }
  void reset() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
  }

 private:
  std::atomic<int32_t>* count_ = nullptr;
};

class OpFrames;

class Server {
 public:
  explicit Server(Config config);

  // Starts one request whose header has arrived; fallback serves paths outside the API (may be empty).
  // With streamed set the cloud proxy's paths ("/v1") go to the transport's streaming handler instead: the
  // exchange then only says so (Exchange::Outside).
  std::unique_ptr<Exchange> Begin(Request request, const Handler* fallback, bool streamed = false);

  void SetPort(int64_t port) { port_.store(port); }
  int64_t port() const { return port_.load(); }
  const Config& config() const { return cfg_; }
  bool hosted() const { return cfg_.Hosted.has_value(); }
  const OriginSet& origins() const { return origins_; }

  // The actor behind a request's "Authorization" and "X-Velisto-Device" values.
  base::Result<domain::Actor> authenticate(std::string_view authorization, std::string_view device);
  // The restaurant settings in force.
  domain::Settings settings() const;
  // The same, shared rather than copied: the master data's own, which stay as they are for as long as they
  // are held, so a new pointer means settings that may have changed.
  std::shared_ptr<const domain::Settings> sharedSettings() const;
  // The hub information of "info".
  domain::HubInfo Info() const;
  // The sync service's report merged with the engine's bookkeeping.
  domain::SyncStatus SyncStatus() const;

  const logx::Logger& log() const { return log_; }
  RateLimiter& pairLimit() { return pairLimit_; }

  // A slot for one more event stream; an empty one, the count unchanged, when MaxConns are open.
  StreamSlot openStream();
  int32_t openStreams() const { return conns_.load(); }
  // The live operations' messages the event streams share.
  OpFrames& opFrames() { return *opFrames_; }

 private:
  Config cfg_;
  logx::Logger log_;
  std::atomic<int64_t> port_;
  std::atomic<int32_t> conns_{0};  // open event streams
  RateLimiter pairLimit_;
  OriginSet origins_;
  std::shared_ptr<OpFrames> opFrames_;
};

// One request's way through the pipeline. The transport calls Head once the header is in; when it returns
// true the route reads a body: the transport reads it into request() (or records why it could not) and calls
// Finish. The answer is then in response(). Ending the exchange writes the access line of an API request and
// releases its rate-limiter slot.
class Exchange {
 public:
  Exchange(Server& s, Request r, const Handler* fallback, bool streamed = false);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool Head();
  void Finish();
  // After Head: the request passed the guards towards the streaming handler of the cloud proxy.
  bool Outside() const { return outside_; }

  Request& request() { return req_; }
  Response& response() { return res_; }

 private:
  void guarded(const std::function<void()>& step);
  void api();
  void route();

  Server& s_;
  Request req_;
  Response res_;
  const Handler* fallback_;
  bool api_ = false;
  bool streamed_ = false;
  bool outside_ = false;
  std::chrono::steady_clock::time_point start_;
  std::function<void()> next_;  // the step that needs the body
  RateLimiter::Release release_;
  std::optional<domain::Actor> actor_;
  RouteMatch match_;
};

}  // namespace hub::lanapi

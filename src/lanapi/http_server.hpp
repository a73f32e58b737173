#pragma once
// The HTTP transport of the LAN server. One connection class carries every request: it owns the socket, reads
// through the request reader (request_reader.hpp) and writes the answers itself, and every read and every
// write runs under the connection's one deadline (deadline.hpp). Each request's header is read first and
// handed to the pipeline (server.hpp) on the handler pool, so the method, the rate limit, the token and the
// permission are answered before any body byte is read from the socket; only a route that takes a body gets
// it read, through the 1 MiB limit and the body deadline, with "100 Continue" sent first when the client
// asked for it. An answer that leaves a body unread closes the connection after a lingering close, so the
// client reads the answer rather than a reset. Handlers run on a small pool of their own: one waiting on the
// engine never stalls other connections.
//
// Deadlines: a fresh connection has ReadHeaderTimeout for its first header, a kept-alive one IdleTimeout for
// the next request's first byte and then ReadHeaderTimeout for its header; a body must arrive whole within
// BodyTimeout; every write must make progress within WriteTimeout (a long answer that keeps moving is never
// cut). At the connection cap a connection that waits on its client (idle, or still sending its header or
// its body) or that its client keeps busy (its next requests sent ahead of the answer, or the answer left
// unread) is closed to make room, from the peer address that holds the most connections and has such a
// one, so one machine's many connections never push out a terminal's, whatever they are busy with: of that
// peer's, one waiting for a request before the others, then the one that has been in its phase longest (a
// body counts from when it began). One that its client keeps busy ends the answer in progress first, unless
// the client leaves it unread. A new one is refused only when every connection is busy with a handler or an
// answer for a client that waits for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "lanapi/request_reader.hpp"
#include "lanapi/server.hpp"
#include "lanapi/stream.hpp"
#include "logx/logger.hpp"

namespace hub::lanapi {

// Carried by the failure of a listen on a port that another socket holds: another program, or a second hub.
struct AddressInUse {};
// Carried by the failure of a listen on a port this user may not bind (below 1024 without the administrator's
// rights, or one the system keeps for itself).
struct PortNotAllowed {};

struct HttpOptions {
  std::string Address = "0.0.0.0";  // "::" for both IPv6 and IPv4
  std::uint16_t Port = 0;  // 0 chooses a free port
  int IOThreads = 0;       // 2 when not positive
  int HandlerThreads = 0;  // 16 when not positive
  // Connections open at once. At the cap one that waits on its client, or that its client keeps busy, is
  // closed, from the peer that holds the most connections; when every one is busy, the new one is answered
  // 503 "HUB_TOO_MANY_CONNECTIONS" and closed.
  int MaxConnections = 0;                          // 256 when not positive
  std::chrono::milliseconds ReadHeaderTimeout{0};  // 10 s when not positive
  std::chrono::milliseconds IdleTimeout{0};        // 120 s when not positive
  std::chrono::milliseconds BodyTimeout{0};        // 30 s when not positive
  std::chrono::milliseconds WriteTimeout{0};       // 30 s without progress, when not positive
  Handler Fallback;                                // paths outside the API (the web UI); may be empty
  // Paths outside the API answered while the bytes flow (the web UI's files and cloud proxy); when set it
  // takes the place of Fallback. A relay to the cloud ("/v1") runs on a thread of its own; every other path
  // runs on the handler pool and its files are sent from the connection as they are read.
  StreamHandler StreamFallback;
  logx::Logger Log;  // the HTTP layer's own complaints, at WARN
  // Maps the connection's real peer ("ip:port") to the one the pipeline sees; tests put LAN, private and
  // public peers on loopback connections with it. The cap counts connections by the real peer.
  std::function<std::string(std::string_view)> Peer;
};

class HttpServer {
 public:
  // Binds and starts serving. A failure is the system's words alone ("address already in use"), for the
  // caller's sentence that names the port; one for a port that another socket holds carries AddressInUse.
  [[nodiscard]] static base::Result<std::unique_ptr<HttpServer>> Listen(Server& server, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  std::uint16_t Port() const;
  // Requests in progress: from a complete header to the answer written, or for a connection taken over by an
  // upgrade (the print agent's socket) to the connection's end. The event stream does not count.
  int InFlight() const;
  // How the open connections stand at the cap; those it has taken and not yet closed are left out.
  struct Standings {
    int Waiting = 0;    // for a request, or for the rest of its header
    int Receiving = 0;  // for the rest of a body
    int Busy = 0;       // a handler runs or an answer is written, for a client that waits for it; upgraded
    int Kept = 0;       // busy only as its client keeps it so: requests sent ahead, or an answer left unread
  };
  Standings Connections() const;
  // Stops accepting, closes the connections waiting for a request, lets the others finish their request
  // and then closes them. True when every connection ended within the limit; otherwise the remaining ones
  // are cut and the answer is false.
  bool Shutdown(std::chrono::milliseconds limit);
  // Waits up to the limit for the connections taken over by upgrades (event streams, the print agent) to end
  // on their own; true when none is left.
  bool AwaitUpgraded(std::chrono::milliseconds limit);
  // Cuts every connection still open and waits for the I/O threads and the handler pool.
  void Close();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::lanapi

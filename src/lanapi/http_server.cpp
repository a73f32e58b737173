#include "lanapi/http_server.hpp"

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "files/files.hpp"
#include "lanapi/answers.hpp"
#include "lanapi/deadline.hpp"
#include "lanapi/upgrade.hpp"

namespace hub::lanapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

constexpr int kDefaultIOThreads = 2;
// A restaurant's terminals at the evening rush, each with a command in flight: the commands that wait for a
// commit on its way share the next one, so a burst of 16 on a disk whose sync takes 10 ms was answered
// within p99 79 ms with 8 handlers, the last of them queued behind the pool rather than the commit.
constexpr int kDefaultHandlerThreads = 16;
constexpr int kDefaultMaxConnections = 256;
constexpr milliseconds kDefaultReadHeaderTimeout = std::chrono::seconds(10);
constexpr milliseconds kDefaultIdleTimeout = std::chrono::seconds(120);
constexpr milliseconds kDefaultBodyTimeout = std::chrono::seconds(30);
constexpr milliseconds kDefaultAnswerWriteTimeout = std::chrono::seconds(30);
// Each read of the socket takes up to this much; a request's header and a small body arrive in one.
constexpr std::size_t kReadChunk = 16 * 1024;
// A body source (a file) is read and written in pieces of up to this much.
constexpr std::size_t kSourceChunk = 64 * 1024;
// After an answer that left a body unread: how long and how much of the rest is read and dropped before
// the connection closes, so the client's stack does not answer the unread bytes with a reset.
constexpr milliseconds kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerMaxBytes = 4 * kMaxBodyBytes;
constexpr std::string_view kEventsPath = "/hub/v1/events";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

HttpOptions withDefaults(HttpOptions o) {
  if (o.IOThreads <= 0) o.IOThreads = kDefaultIOThreads;
  if (o.HandlerThreads <= 0) o.HandlerThreads = kDefaultHandlerThreads;
  if (o.MaxConnections <= 0) o.MaxConnections = kDefaultMaxConnections;
  if (o.ReadHeaderTimeout <= milliseconds::zero()) o.ReadHeaderTimeout = kDefaultReadHeaderTimeout;
  if (o.IdleTimeout <= milliseconds::zero()) o.IdleTimeout = kDefaultIdleTimeout;
  if (o.BodyTimeout <= milliseconds::zero()) o.BodyTimeout = kDefaultBodyTimeout;
  if (o.WriteTimeout <= milliseconds::zero()) o.WriteTimeout = kDefaultAnswerWriteTimeout;
  return o;
}

std::string peerText(const tcp::socket& socket) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                              : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The peer's address alone, an IPv4 client on the IPv6 listener as its IPv4 address.
std::string peerHost(const tcp::socket& socket) {
  beast::error_code ec;
  auto addr = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

std::optional<std::uint64_t> parseLength(std::string_view s) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A field value as it may stand on its line: a line break in it would start another field.
void appendFieldValue(std::string& out, std::string_view v) {
  for (const char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// How an answer's body is framed.
struct Framing {
  bool Body = true;                     // false: HEAD, 1xx, 204 and 304 carry none
  std::optional<std::uint64_t> Length;  // the Content-Length sent; none when chunked or ended by the close
  bool Chunked = false;
};

// The status line and the fields of an answer, Content-Length, Transfer-Encoding and Connection (the value
// given, none when it is empty) set by the transport.
std::string headOf(int status, const Headers& fields, const Framing& f, std::string_view connection,
                   bool noLengthField) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                std::string_view(http::obsolete_reason(http::int_to_status(status))));
  for (const auto& [k, v] : fields.All()) {
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    appendFieldValue(out, k);
    out += ": ";
    appendFieldValue(out, v);
    out += "\r\n";
  }
  if (f.Length && !noLengthField) out += fmt::format("Content-Length: {}\r\n", *f.Length);
  if (f.Chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!connection.empty()) out += fmt::format("Connection: {}\r\n", connection);
  out += "\r\n";
  return out;
}

bool bodyless(int status) {
  return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// A streaming handler run on the handler pool, whose answer the transport sends once it returns: its calls are
// recorded into the response, and a file it sends (Send) is read from disk as it is written. The transport
// has read the request's body before it runs.
class Deferred final : public Stream {
 public:
  Deferred(const Request& r, Response& w) : r_(r), w_(w) {}

  std::optional<std::size_t> ReadBody(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), r_.Body.size() - read_);
    std::copy_n(r_.Body.data() + read_, n, buf.data());
    read_ += n;
    return n;
  }
  bool Start(int status, const Headers& fields) override {
    if (started_) return false;
    started_ = true;
    w_.WriteHeader(status);
    for (const auto& [k, v] : fields.All()) w_.Headers().Add(k, v);
    return true;
  }
  bool Write(std::string_view bytes) override {
    if (!started_ || sent_) return false;
    w_.Write(bytes);
    return true;
  }
  bool Send(std::shared_ptr<BodySource> rest) override {
    if (!started_ || sent_) return false;
    sent_ = true;
    w_.Send(std::move(rest));
    return true;
  }
  void Abort() override { w_.Abort(); }
  bool Started() const override { return started_; }
  std::stop_token Gone() const override { return {}; }

 private:
  const Request& r_;
  Response& w_;
  std::size_t read_ = 0;
  bool started_ = false;
  bool sent_ = false;
};

}  // namespace

// ---- where a connection stands ----

// Where a connection stands at the cap: what it waits on and since when, in one word that the connection's
// strand moves and the accepting thread reads and takes, so that the cap never ranks a phase by the moment
// of another: a body counts from when it began, not from when its connection began to wait for the request.
class Standing {
 public:
  using Clock = std::chrono::steady_clock;
  // In the order a request passes them.
  enum class Phase : std::uint8_t {
    Waiting,    // for a request, or for the rest of its header
    Receiving,  // for the rest of its body, which the client may take its time over
    Busy,       // its handler runs, or its answer is written, for a client that waits for it
    Kept,       // the same, but only as its client keeps it so: it sent its next requests ahead of the answer,
                // or it leaves the answer unread
    Taken,      // by the cap or the shut-down, to be closed: no move leaves it
  };
  struct Seen {
    Phase phase = Phase::Waiting;
    Clock::time_point since;  // when the phase began
  };

  Standing() : word_(pack(Phase::Waiting, Clock::now())) {}

  // Each move fails once the connection is taken: its close is then on its way.
  bool Wait() { return move(Phase::Waiting, Clock::now()); }
  // From when the body began, which the connection keeps: a body read in pieces with the handler's work in
  // between, or after a "100 Continue", counts from its beginning.
  bool Receive(Clock::time_point began) { return move(Phase::Receiving, began); }
  bool Busy() { return move(Phase::Busy, Clock::now()); }
  // Busy becomes Kept, from now; a connection kept already keeps its moment, and one that waits on its
  // client stays as it is.
  bool Keep() {
    std::uint64_t w = word_.load();
    for (;;) {
      if (phaseOf(w) == Phase::Taken) return false;
      if (phaseOf(w) != Phase::Busy) return true;
      if (word_.compare_exchange_weak(w, pack(Phase::Kept, Clock::now()))) return true;
    }
  }

  // The cap's: takes a connection that waits on its client (for a request, its header or its body) or that
  // its client keeps busy, and says in which phase; none when it is busy or taken already.
  std::optional<Phase> Take() {
    std::uint64_t w = word_.load();
    while (Closable(phaseOf(w)))
      if (word_.compare_exchange_weak(w, withPhase(w, Phase::Taken))) return phaseOf(w);
    return std::nullopt;
  }
  // The shut-down's: takes a connection that waits for a request, and lets one whose body is on its way
  // finish; true also when it was taken already.
  bool TakeWaiting() {
    std::uint64_t w = word_.load();
    for (;;) {
      if (phaseOf(w) == Phase::Taken) return true;
      if (phaseOf(w) != Phase::Waiting) return false;
      if (word_.compare_exchange_weak(w, withPhase(w, Phase::Taken))) return true;
    }
  }

  Seen Look() const {
    const std::uint64_t w = word_.load();
    return {phaseOf(w), Clock::time_point(Clock::duration(static_cast<Clock::rep>(w >> kPhaseBits)))};
  }
  // Whether the cap may close a connection in the phase: its client is sending, has not begun to, or keeps
  // it busy itself.
  static bool Closable(Phase p) { return p == Phase::Waiting || p == Phase::Receiving || p == Phase::Kept; }
  // Which of two connections of one peer the cap closes first: one waiting for a request, which loses
  // nothing, before one whose client is sending or keeps it busy, then the one that has been in its phase
  // longer.
  static bool Before(const Seen& a, const Seen& b) {
    const bool aSends = a.phase != Phase::Waiting, bSends = b.phase != Phase::Waiting;
    return aSends != bSends ? bSends : a.since < b.since;
  }

 private:
  static constexpr int kPhaseBits = 3;
  static constexpr std::uint64_t kPhaseMask = (1u << kPhaseBits) - 1;

  static std::uint64_t pack(Phase p, Clock::time_point t) {
    return withPhase(static_cast<std::uint64_t>(t.time_since_epoch().count()) << kPhaseBits, p);
  }
  static std::uint64_t withPhase(std::uint64_t w, Phase p) {
    return (w & ~kPhaseMask) | static_cast<std::uint64_t>(p);
  }
  static Phase phaseOf(std::uint64_t w) { return static_cast<Phase>(w & kPhaseMask); }

  bool move(Phase to, Clock::time_point since) {
    const std::uint64_t next = pack(to, since);
    std::uint64_t w = word_.load();
    while (phaseOf(w) != Phase::Taken)
      if (word_.compare_exchange_weak(w, next)) return true;
    return false;
  }

  std::atomic<std::uint64_t> word_;
};

// ---- the server's shared state ----

class Connection;

struct HttpServer::Impl {
  Impl(Server& s, HttpOptions o)
      : server(s),
        opts(withDefaults(std::move(o))),
        pool(static_cast<std::size_t>(opts.HandlerThreads)),
        acceptor(asio::make_strand(ioc)),
        work(asio::make_work_guard(ioc)) {
    if (opts.Fallback) {
      fallback = &opts.Fallback;
    } else if (opts.StreamFallback) {
      deferred = [h = opts.StreamFallback](const Request& r, Response& w) {
        Deferred d(r, w);
        h(r, d);
        if (!d.Started() && !w.aborted()) writeError(w, internalError());  // the client still learns it failed
      };
      fallback = &deferred;
    }
  }

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  // At the cap: a connection that waits on its client or that its client keeps busy, taken, and the phase it
  // was taken in; none when every connection is busy. Under mu.
  std::optional<std::pair<std::shared_ptr<Connection>, Standing::Phase>> evictLocked();
  void removed(Connection* c);
  void requestBegan();
  void requestEnded();
  // Closes every connection that waits for a request, or every one when !onlyWaiting.
  void closeConnections(bool onlyWaiting);
  // Runs a relay on a thread of its own; finished threads are joined by the next call. False once the
  // server closes.
  bool runRelay(std::function<void()> work);
  void joinRelays();

  Server& server;
  HttpOptions opts;
  Handler deferred;                  // StreamFallback on the pool, when it is set
  const Handler* fallback = nullptr;  // what serves paths outside the API, or none
  asio::io_context ioc;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::atomic<bool> closing{false};
  std::atomic<int> inFlight{0};
  std::atomic<int> streams{0};  // connections taken over by an upgrade: the shut-down does not wait for them

  std::mutex mu;  // guards connections; a leaf lock
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> connections;
  bool closed = false;

  std::mutex threadMu;                  // guards the three fields below; a leaf lock
  std::list<std::thread> relayThreads;  // one per request relayed by the streaming handler
  std::vector<std::thread::id> threadsDone;
  bool threadsClosed = false;
};

// ---- one connection ----

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& srv, tcp::socket socket)
      : srv_(srv), socket_(std::move(socket)), exec_(socket_.get_executor()), deadline_(exec_) {
    const std::string real = peerText(socket_);
    peer_ = srv_.opts.Peer ? srv_.opts.Peer(real) : real;
    host_ = peerHost(socket_);
  }

  void Start(bool refuse) {
    asio::dispatch(exec_, [self = shared_from_this(), refuse] {
      if (!refuse) return self->readHeader();
      self->standing_.Busy();
      self->refuse(tooManyConnections());
    });
  }
  // Closes the connection when it waits for a request, or whatever it does when !onlyWaiting.
  void Cut(bool onlyWaiting) {
    asio::dispatch(exec_, [self = shared_from_this(), onlyWaiting] {
      if (self->upgraded_) {
        if (!onlyWaiting) self->upgraded_->Cut();
        return;
      }
      if (onlyWaiting && !self->standing_.TakeWaiting()) return;
      self->closeNow();
    });
  }
  // What the connection waits on, for the cap, which may take it from any thread.
  Standing& standing() { return standing_; }
  // Makes room at the cap for a connection it took in the phase: one that waits on its client closes now;
  // one that its client keeps busy ends the answer in progress and then closes, its client's requests sent
  // ahead left unanswered (as a client that sends ahead must expect), or closes now while the client leaves
  // the answer unread.
  void MakeRoom(Standing::Phase from) {
    asio::dispatch(exec_, [self = shared_from_this(), from] {
      if (self->upgraded_) return;
      if (from != Standing::Phase::Kept || self->stalled_) self->closeNow();
    });
  }
  // The peer's address without its port: the connections of one client machine share it.
  const std::string& Host() const { return host_; }

  class Relay;

 private:
  // The body is read from the client: ranked at the cap from the first moment it was waited for.
  bool receiving() {
    if (!bodyBegan_) bodyBegan_ = Standing::Clock::now();
    return standing_.Receive(*bodyBegan_);
  }

  // ---- reading ----

  // Reads what the socket has into the buffer; the deadline in force covers it.
  template <class Then>
  void readSome(Then then) {
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this(), then = std::move(then)](beast::error_code ec,
                                                                                std::size_t n) mutable {
                              self->buffer_.commit(n);
                              then(ec, n);
                            });
  }
  std::string_view buffered() const {
    const auto d = buffer_.data();
    return {static_cast<const char*>(d.data()), d.size()};
  }

  // The Connection field of an answer: "close" when the connection ends after it; "keep-alive" to an
  // HTTP/1.0 client that keeps it, which would otherwise wait for a close; none to HTTP/1.1, which keeps it
  // unless told otherwise.
  std::string_view connectionField() const {
    if (!keepAlive_) return "close";
    return reader_.Version() < 11 ? "keep-alive" : "";
  }

  // A deadline whose passing closes the connection.
  void closeAfter(milliseconds limit) {
    deadline_.Arm(limit, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closeNow();
    });
  }

  // Waits for the first byte of the next request with the idle time-out, then reads its header.
  void awaitRequest() {
    if (srv_.closing) return closeNow();
    // Taken by the cap while its client kept it busy: the answer is out, the requests sent after it go
    // unanswered.
    if (!standing_.Wait()) return linger();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request
    closeAfter(srv_.opts.IdleTimeout);
    readSome([self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->readHeader();
    });
  }

  void readHeader() {
    reader_.Start();
    head_ = false;
    bodyBegan_.reset();
    closeAfter(srv_.opts.ReadHeaderTimeout);
    parseHeader();
  }

  void parseHeader() {
    const auto fed = reader_.Header(buffered());
    buffer_.consume(fed.Used);
    switch (fed.What) {
      case RequestReader::Outcome::More:
        return readSome([self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (ec) return self->closeNow();
          self->parseHeader();
        });
      case RequestReader::Outcome::TooLarge:
        return plainRefusal(431, "Request Header Fields Too Large");
      case RequestReader::Outcome::Bad:
        return plainRefusal(400, "Bad Request");
      case RequestReader::Outcome::Complete:
        return onHeader();
    }
  }

  void onHeader() {
    deadline_.Disarm();
    if (!standing_.Busy()) return closeNow();  // the cap closed it as its header came in
    auto parsed = reader_.Take(peer_);
    if (!parsed) return plainRefusal(400, "Bad Request");
    Request req = std::move(*parsed);
    head_ = req.Method == "HEAD";
    keepAlive_ = reader_.KeepAlive();
    counted_ = req.Path != kEventsPath;
    if (counted_) srv_.requestBegan();
    // A body already here in whole is taken with its header, so the route gets both in one step; no byte of
    // it is read from the socket for a route that might refuse it.
    if (const auto len = reader_.ContentLength();
        len && *len <= kMaxBodyBytes && *len <= buffer_.size() && !reader_.BodyDone()) {
      const auto fed = reader_.Body(buffered(), req.Body);
      buffer_.consume(fed.Used);
    }
    const bool whole = reader_.BodyDone();
    noteAhead();
    asio::post(srv_.pool, [self = shared_from_this(), req = std::move(req), whole]() mutable {
      auto& s = *self;
      s.ex_ = s.srv_.server.Begin(std::move(req), s.srv_.fallback, static_cast<bool>(s.srv_.opts.StreamFallback));
      const bool needsBody = s.ex_->Head();
      if (s.ex_->Outside()) return asio::post(s.exec_, [self] { self->startRelay(); });
      if (!needsBody) return asio::post(s.exec_, [self] { self->answer(); });
      if (whole) {
        s.ex_->Finish();
        return asio::post(s.exec_, [self] { self->answer(); });
      }
      asio::post(s.exec_, [self] { self->readBody(); });
    });
  }

  void readBody() {
    auto& req = ex_->request();
    if (const auto len = reader_.ContentLength(); len && *len > kMaxBodyBytes) {
      req.BodyError = tooLarge();
      return finish();
    }
    // The body is read from the client, who may take its time over it: the cap may close the connection, as
    // one still sending its header, so that a peer cannot hold the cap with bodies it never finishes. Before
    // "100 Continue" goes out, so a client that has it knows the cap may close the connection.
    if (!receiving()) {
      req.BodyError = unreadable();
      return finish();
    }
    if (reader_.ExpectsContinue() && !continued_) {
      continued_ = true;
      return write({asio::buffer(kContinue)}, [self = shared_from_this()](bool ok) {
        if (ok) return self->readBody();
        // The request still ends through its handler, so its in-flight count ends.
        self->ex_->request().BodyError = unreadable();
        self->finish();
      });
    }
    continued_ = true;
    // The body's deadline cancels the read rather than closing the socket, so the client still gets its
    // answer.
    deadline_.Arm(srv_.opts.BodyTimeout, [weak = weak_from_this()] {
      beast::error_code ignored;
      if (auto self = weak.lock()) self->socket_.cancel(ignored);
    });
    bodyStep();
  }

  void bodyStep() {
    auto& req = ex_->request();
    const auto fed = reader_.Body(buffered(), req.Body);
    buffer_.consume(fed.Used);
    switch (fed.What) {
      case RequestReader::Outcome::More:
        return readSome([self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (!ec) return self->bodyStep();
          self->deadline_.Disarm();
          self->ex_->request().BodyError = unreadable();
          self->finish();
        });
      case RequestReader::Outcome::TooLarge:
        req.BodyError = tooLarge();
        break;
      case RequestReader::Outcome::Bad:
        req.BodyError = unreadable();
        break;
      case RequestReader::Outcome::Complete:
        break;
    }
    deadline_.Disarm();
    finish();
  }

  void finish() {
    // A body the cap cut off is broken, however much of it came: the connection is closing.
    if (!standing_.Busy() && !ex_->request().BodyError) ex_->request().BodyError = unreadable();
    noteAhead();
    asio::post(srv_.pool, [self = shared_from_this()] {
      self->ex_->Finish();
      asio::post(self->exec_, [self] { self->answer(); });
    });
  }

  // ---- answering ----

  void answer() {
    Response& res = ex_->response();
    if (auto up = std::dynamic_pointer_cast<SocketUpgrade>(res.takeOver())) return upgrade(std::move(up));
    if (res.aborted()) return ended(false);
    if (!reader_.BodyDone() || srv_.closing) keepAlive_ = false;
    noteAhead(true);
    send(res);
  }

  // A client that sent its next request before it has the answer to this one keeps the connection busy
  // itself: bytes after the request, read already or, when the socket is asked (once the answer is due),
  // waiting in it.
  void noteAhead(bool askSocket = false) {
    if (!reader_.BodyDone()) return;  // what follows is the body
    beast::error_code ec;
    if (buffer_.size() > 0 || (askSocket && socket_.available(ec) > 0)) standing_.Keep();
  }

  // The connection goes to the upgrade; the exchange (and its access line) ends with it.
  void upgrade(std::shared_ptr<SocketUpgrade> up) {
    upgraded_ = up;
    srv_.streams.fetch_add(1);
    deadline_.Disarm();
    http::request<http::string_body> req;  // what the WebSocket's handshake reads of the request
    const Request& r = ex_->request();
    req.method_string(r.Method);
    req.target(r.RawPath.empty() ? r.Path : r.RawPath + (r.RawQuery.empty() ? "" : "?" + r.RawQuery));
    req.version(reader_.Version());
    for (const auto& [k, v] : r.Headers.All()) req.insert(k, v);
    // The connection lives as long as the upgrade, but reads no more: the room its requests were read into
    // (16 KiB and more each) goes now, not with the stream. 64 event streams held 1.3 MiB of it at a storm's
    // peak (heaptrack).
    buffer_.clear();
    buffer_.shrink_to_fit();
    // A counted request (the print agent's socket) is in progress until its connection has ended.
    up->Start(std::move(socket_), std::move(req), srv_.pool.get_executor(), [self = shared_from_this()] {
      self->ex_.reset();
      self->upgraded_.reset();
      self->done_ = true;
      self->srv_.streams.fetch_sub(1);
      self->srv_.removed(self.get());
      if (std::exchange(self->counted_, false)) self->srv_.requestEnded();
    });
  }

  // Writes a whole answer: its head, the body written, then the source's bytes as they are read.
  void send(const Response& res) {
    const int status = res.status();
    Framing f{.Body = !head_ && !bodyless(status), .Length = std::nullopt};
    const std::shared_ptr<BodySource>& source = res.Source();
    std::uint64_t length = res.Body().size() + (source ? source->Size() : 0);
    // A handler that names the length (a file's, also for HEAD) is taken at its word; the body must match.
    if (const auto declared = parseLength(res.Headers().Get("Content-Length"))) length = *declared;
    f.Length = length;
    head_text_ = headOf(status, res.Headers(), f, connectionField(), bodyless(status));
    if (!f.Body) return write({asio::buffer(head_text_)}, [self = shared_from_this()](bool ok) { self->ended(ok); });
    const std::string_view body(res.Body().data(), std::min<std::uint64_t>(length, res.Body().size()));
    left_ = length - body.size();
    source_ = source;
    // The head goes out with the body's first piece, in one write.
    sendSource({asio::buffer(head_text_), asio::buffer(body.data(), body.size())});
  }

  // The rest of a fixed-length answer from its source, a piece at a time, after what is given; a source that
  // ends early cuts the answer short, since it cannot be completed.
  void sendSource(std::vector<asio::const_buffer> out = {}) {
    if (left_ > 0) {
      if (!source_) return ended(false);
      if (!chunk_) chunk_ = std::make_unique<std::array<char, kSourceChunk>>();
      const auto n = source_->Read(std::span(chunk_->data(), std::min<std::uint64_t>(left_, kSourceChunk)));
      if (!n || *n == 0) return ended(false);
      left_ -= *n;
      out.push_back(asio::buffer(chunk_->data(), *n));
    }
    write(std::move(out), [self = shared_from_this()](bool ok) {
      if (!ok) return self->ended(false);
      if (self->left_ == 0) return self->ended(true);
      self->sendSource();
    });
  }

  // A connection over the cap, or a header the transport refuses itself: the answer, then the close.
  void refuse(const domain::Error& e) {
    Response res;
    writeError(res, e);
    refuseWith(std::move(res));
  }
  void plainRefusal(int status, std::string_view reason) {
    Response res;
    res.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    res.WriteHeader(status);
    res.Write(fmt::format("{} {}", status, reason));
    refuseWith(std::move(res));
  }
  void refuseWith(Response res) {
    deadline_.Disarm();
    standing_.Busy();
    keepAlive_ = false;
    refusal_.emplace(std::move(res));
    refused_ = true;
    send(*refusal_);
  }

  // ---- writing: every write must make progress within the write time-out ----

  void write(std::vector<asio::const_buffer> buffers, std::function<void(bool)> then) {
    out_ = std::move(buffers);
    afterWrite_ = std::move(then);
    deadline_.Arm(srv_.opts.WriteTimeout, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->srv_.opts.Log.Warnf("http: answer to {} made no progress for {}; connection closed", self->peer_,
                                FormatDuration(self->srv_.opts.WriteTimeout));
      self->closeNow();
    });
    writeSome();
  }

  void writeSome() {
    std::erase_if(out_, [](const asio::const_buffer& b) { return b.size() == 0; });
    if (out_.empty()) {
      deadline_.Disarm();
      return std::exchange(afterWrite_, nullptr)(true);
    }
    const std::size_t offered = asio::buffer_size(out_);
    socket_.async_write_some(out_, [self = shared_from_this(), offered](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->deadline_.Disarm();
        self->out_.clear();
        return std::exchange(self->afterWrite_, nullptr)(false);
      }
      self->deadline_.Renew();
      // The socket took less than it was given: its buffers are full of what the client has not read. A
      // connection the cap has taken closes then, and the next write fails.
      self->stalled_ = n < offered;
      if (self->stalled_ && !self->standing_.Keep()) self->closeNow();
      for (auto& b : self->out_) {
        const std::size_t used = std::min(n, b.size());
        b += used;
        n -= used;
      }
      self->writeSome();
    });
  }

  // ---- the end of a request, however it was answered ----

  void ended(bool ok) {
    ex_.reset();  // the access line and the rate-limiter slot
    source_.reset();
    chunk_.reset();
    // The request's count ends once the connection has moved on, so that whoever sees it end finds the
    // connection waiting for its next request, lingering or closed.
    const bool counted = std::exchange(counted_, false);
    carryOn(ok);
    if (counted) srv_.requestEnded();
  }

  void carryOn(bool ok) {
    if (!ok || done_) return closeNow();
    if (refused_) return linger();
    if (keepAlive_ && reader_.BodyDone() && !gone_.stop_requested() && !srv_.closing) {
      continued_ = false;
      gone_ = std::stop_source();
      return awaitRequest();
    }
    if (!reader_.BodyDone()) return linger();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    closeNow();
  }

  void linger() {
    standing_.Wait();  // closing anyway: the first to go at the cap
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    closeAfter(kLingerTimeout);
    drain();
  }

  void drain() {
    buffer_.clear();
    readSome([self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerMaxBytes) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    gone_.request_stop();
    if (done_) return;
    done_ = true;
    deadline_.Disarm();
    beast::error_code ignored;
    socket_.close(ignored);
    // A request in progress still ends through ended(): its handler finishes and the write fails.
    srv_.removed(this);
  }

  // ---- a request relayed by the streaming handler ----
  //
  // The handler runs on its own thread and each of its calls is carried out here on the connection's strand
  // while it waits. Once the request body is read to its end, a read of the socket watches for the client's
  // departure, which stops the handler's work (Stream::Gone).

  void startRelay();
  void relayRead(std::span<char> buf, std::promise<std::optional<std::size_t>>& done);
  void relayStart(int status, const Headers& fields, std::promise<bool>& done);
  void relayWrite(std::string_view bytes, std::promise<bool>& done);
  void watch();
  void endRelay(bool aborted);
  void afterRelay();

  HttpServer::Impl& srv_;
  tcp::socket socket_;
  asio::any_io_executor exec_;  // the connection's strand; it outlives a socket handed to an upgrade
  Deadline deadline_;           // of the one operation the connection waits on
  std::string peer_;
  std::string host_;
  Standing standing_;
  std::optional<Standing::Clock::time_point> bodyBegan_;  // of the request's body, once it is waited for
  std::shared_ptr<SocketUpgrade> upgraded_;
  beast::flat_buffer buffer_;
  RequestReader reader_;
  std::unique_ptr<Exchange> ex_;
  std::optional<Response> refusal_;
  std::vector<asio::const_buffer> out_;  // what the write under way has left to write
  std::function<void(bool)> afterWrite_;
  std::string head_text_;
  std::shared_ptr<BodySource> source_;
  std::unique_ptr<std::array<char, kSourceChunk>> chunk_;
  std::uint64_t left_ = 0;  // of the body still to come from the source
  std::size_t drained_ = 0;
  std::stop_source gone_;
  bool stalled_ = false;  // the last write left bytes the socket would not take
  bool head_ = false;
  bool keepAlive_ = false;
  bool continued_ = false;
  bool counted_ = false;
  bool refused_ = false;
  bool done_ = false;

  // relaying
  std::size_t preread_ = 0;  // of a body taken with its header, handed to the relay so far
  std::string chunkHead_;
  std::optional<std::uint64_t> length_;  // the declared length of a relayed answer
  std::uint64_t written_ = 0;
  bool started_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  bool watching_ = false;
  bool ending_ = false;
  bool unanswered_ = false;  // the relay returned without starting an answer
};

// The handler's side of a relayed request: each call runs on the connection's strand while the handler's
// thread waits for it.
class Connection::Relay final : public Stream {
 public:
  Relay(std::shared_ptr<Connection> c, std::stop_token gone) : c_(std::move(c)), gone_(std::move(gone)) {}

  std::optional<std::size_t> ReadBody(std::span<char> buf) override {
    if (buf.empty()) return 0;
    return onStrand<std::optional<std::size_t>>([&](auto& done) { c_->relayRead(buf, done); });
  }
  bool Start(int status, const Headers& fields) override {
    started_ = true;
    return onStrand<bool>([&](auto& done) { c_->relayStart(status, fields, done); });
  }
  bool Write(std::string_view bytes) override {
    return onStrand<bool>([&](auto& done) { c_->relayWrite(bytes, done); });
  }
  void Abort() override {
    aborted_ = true;
    onStrand<bool>([&](auto& done) {
      c_->closeNow();
      done.set_value(true);
    });
  }
  bool Started() const override { return started_; }
  std::stop_token Gone() const override { return gone_; }

  bool aborted() const { return aborted_; }

 private:
  template <class T, class F>
  T onStrand(F step) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::post(c_->exec_, [&] { step(done); });
    return result.get();
  }

  std::shared_ptr<Connection> c_;
  std::stop_token gone_;
  bool started_ = false;
  bool aborted_ = false;
};

void Connection::startRelay() {
  if (srv_.closing) {
    closeNow();
    return afterRelay();
  }
  if (reader_.BodyDone()) watch();
  auto self = shared_from_this();
  const bool running = srv_.runRelay([self, gone = gone_.get_token()] {
    Relay relay(self, gone);
    try {
      self->srv_.opts.StreamFallback(self->ex_->request(), relay);
    } catch (const std::exception& e) {
      self->srv_.opts.Log.Errorf("http: handler failed on {} {}: {}", self->ex_->request().Method,
                                 self->ex_->request().Path, e.what());
    }
    asio::post(self->exec_, [self, aborted = relay.aborted()] { self->endRelay(aborted); });
  });
  if (!running) {
    closeNow();
    afterRelay();
  }
}

void Connection::relayRead(std::span<char> buf, std::promise<std::optional<std::size_t>>& done) {
  if (done_) return done.set_value(std::nullopt);
  // A body taken with its header is handed over first.
  if (const std::string& taken = ex_->request().Body; preread_ < taken.size()) {
    const std::size_t n = std::min(buf.size(), taken.size() - preread_);
    std::copy_n(taken.data() + preread_, n, buf.data());
    preread_ += n;
    return done.set_value(n);
  }
  if (reader_.BodyDone()) return done.set_value(0);
  // While it waits for body bytes the cap may close the connection, as for a body the API reads.
  if (!receiving()) {
    closeNow();
    return done.set_value(std::nullopt);
  }
  if (reader_.ExpectsContinue() && !continued_) {
    continued_ = true;
    return write({asio::buffer(kContinue)}, [self = shared_from_this(), buf, &done](bool ok) {
      if (!ok) {
        self->closeNow();
        return done.set_value(std::nullopt);
      }
      self->relayRead(buf, done);
    });
  }
  continued_ = true;
  std::size_t got = 0;
  const auto fed = reader_.BodyInto(buffered(), buf, got);
  buffer_.consume(fed.Used);
  if (fed.What == RequestReader::Outcome::TooLarge || fed.What == RequestReader::Outcome::Bad) {
    closeNow();
    return done.set_value(std::nullopt);
  }
  if (got > 0 || reader_.BodyDone()) {
    if (!standing_.Busy()) {
      closeNow();
      return done.set_value(std::nullopt);
    }
    if (reader_.BodyDone()) watch();
    return done.set_value(got);
  }
  // Each read of the body must bring bytes within the body's time-out.
  closeAfter(srv_.opts.BodyTimeout);
  readSome([self = shared_from_this(), buf, &done](beast::error_code ec, std::size_t) {
    self->deadline_.Disarm();
    if (ec) {
      self->closeNow();
      return done.set_value(std::nullopt);
    }
    self->relayRead(buf, done);
  });
}

void Connection::relayStart(int status, const Headers& fields, std::promise<bool>& done) {
  if (started_ || done_) return done.set_value(false);
  started_ = true;
  noBody_ = head_ || bodyless(status);
  if (const auto len = fields.Get("Content-Length"); !len.empty()) length_ = parseLength(len);
  // An HTTP/1.0 client knows no chunks: an answer of unknown length ends with the connection.
  chunked_ = !noBody_ && !length_ && reader_.Version() >= 11;
  if (!reader_.BodyDone() || srv_.closing || (!noBody_ && !length_ && !chunked_)) keepAlive_ = false;
  head_text_ = headOf(status, fields, Framing{.Body = !noBody_, .Length = length_, .Chunked = chunked_},
                      connectionField(), bodyless(status));
  write({asio::buffer(head_text_)}, [self = shared_from_this(), &done](bool ok) {
    if (!ok) self->closeNow();
    done.set_value(ok);
  });
}

void Connection::relayWrite(std::string_view bytes, std::promise<bool>& done) {
  if (!started_ || done_) return done.set_value(false);
  if (noBody_ || bytes.empty()) return done.set_value(true);
  std::vector<asio::const_buffer> out;
  if (chunked_) {
    chunkHead_ = fmt::format("{:x}\r\n", bytes.size());
    out = {asio::buffer(chunkHead_), asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)};
  } else {
    out = {asio::buffer(bytes.data(), bytes.size())};
  }
  write(std::move(out), [self = shared_from_this(), n = bytes.size(), &done](bool ok) {
    if (!ok) {
      self->closeNow();
      return done.set_value(false);
    }
    self->written_ += n;
    done.set_value(true);
  });
}

void Connection::watch() {
  if (watching_ || done_) return;
  watching_ = true;
  readSome([self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->watching_ = false;
    // Without an error the bytes are the next request's, kept; no more watching.
    if (ec && ec != asio::error::operation_aborted) self->gone_.request_stop();  // the client went away
    if (self->ending_) self->afterRelay();
  });
}

void Connection::endRelay(bool aborted) {
  if (aborted || done_) return afterRelay();
  if (!started_) {
    unanswered_ = true;  // the client still learns that the request failed, once the watch has ended
    return afterRelay();
  }
  if (!noBody_ && length_ && written_ != *length_) {
    closeNow();  // a fixed-length answer cut short cannot be completed
    return afterRelay();
  }
  if (!chunked_) return afterRelay();
  write({asio::buffer(kLastChunk)}, [self = shared_from_this()](bool ok) {
    if (!ok) self->closeNow();
    self->afterRelay();
  });
}

void Connection::afterRelay() {
  if (watching_) {
    ending_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  ending_ = false;
  preread_ = 0;
  length_.reset();
  written_ = 0;
  started_ = chunked_ = noBody_ = false;
  if (std::exchange(unanswered_, false) && !done_) return refuse(internalError());
  ended(!done_);
}

// ---- accepting and counting ----

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    opts.Log.Warnf("http: Accept error: {}; retrying", ec.message());
    return accept();
  }
  // Answers go out as they are written, not held back for the client's acknowledgement of the last piece.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  std::optional<std::pair<std::shared_ptr<Connection>, Standing::Phase>> evicted;
  bool over = false;
  {
    std::lock_guard lock(mu);
    if (static_cast<int>(connections.size()) >= opts.MaxConnections) {
      evicted = evictLocked();
      over = !evicted;
    }
    connections.insert(c);
  }
  if (evicted) evicted->first->MakeRoom(evicted->second);
  if (over) opts.Log.Warnf("http: connection cap of {} reached; refusing a connection", opts.MaxConnections);
  c->Start(over);
  accept();
}

std::optional<std::pair<std::shared_ptr<Connection>, Standing::Phase>> HttpServer::Impl::evictLocked() {
  // Those taken already but not yet closed no longer count: each accept at the cap takes one more.
  for (;;) {
    // Per peer address, how many connections it holds, whatever they are busy with, and the one of them the
    // cap closes first: of the peers that have one the cap may close, the one that holds the most gives up
    // that one, so one machine's many connections never push out a terminal's; of peers that hold as many,
    // the one whose first has been in its phase longest.
    struct Held {
      int Count = 0;
      const std::shared_ptr<Connection>* First = nullptr;
      Standing::Seen Seen;  // the first's
    };
    std::map<std::string_view, Held> peers;
    for (const auto& c : connections) {
      const Standing::Seen seen = c->standing().Look();
      if (seen.phase == Standing::Phase::Taken) continue;
      Held& p = peers[c->Host()];
      ++p.Count;
      if (Standing::Closable(seen.phase) && (!p.First || Standing::Before(seen, p.Seen))) {
        p.First = &c;
        p.Seen = seen;
      }
    }
    const Held* most = nullptr;
    for (const auto& [host, p] : peers)
      if (p.First &&
          (!most || p.Count > most->Count || (p.Count == most->Count && p.Seen.since < most->Seen.since)))
        most = &p;
    if (!most) return std::nullopt;
    if (const auto from = (*most->First)->standing().Take()) return std::make_pair(*most->First, *from);
    // It became busy just now: look again.
  }
}

void HttpServer::Impl::removed(Connection* c) {
  std::lock_guard lock(mu);
  for (auto it = connections.begin(); it != connections.end(); ++it)
    if (it->get() == c) {
      connections.erase(it);
      break;
    }
  changed.notify_all();
}

void HttpServer::Impl::requestBegan() {
  inFlight.fetch_add(1);
}

void HttpServer::Impl::requestEnded() {
  inFlight.fetch_sub(1);
  std::lock_guard lock(mu);
  changed.notify_all();
}

void HttpServer::Impl::closeConnections(bool onlyWaiting) {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mu);
    all.assign(connections.begin(), connections.end());
  }
  for (auto& c : all) c->Cut(onlyWaiting);
}

bool HttpServer::Impl::runRelay(std::function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(threadMu);
    if (threadsClosed) return false;
    for (const auto id : threadsDone)
      for (auto it = relayThreads.begin(); it != relayThreads.end(); ++it)
        if (it->get_id() == id) {
          finished.push_back(std::move(*it));
          relayThreads.erase(it);
          break;
        }
    threadsDone.clear();
    relayThreads.emplace_back([this, work = std::move(work)] {
      work();
      std::lock_guard done(threadMu);
      threadsDone.push_back(std::this_thread::get_id());
    });
  }
  for (auto& t : finished) t.join();
  return true;
}

void HttpServer::Impl::joinRelays() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(threadMu);
    threadsClosed = true;
    all.swap(relayThreads);
    threadsDone.clear();
  }
  for (auto& t : all) t.join();
}

// ---- the server ----

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  Close();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(Server& server, HttpOptions options) {
  auto impl = std::make_unique<Impl>(server, std::move(options));
  beast::error_code ec;
  // The caller's sentence names the port; what follows it is the system's own words.
  auto refused = [&ec] {
    const std::string words = files::Reason(std::error_code(ec));
    if (ec == asio::error::address_in_use) return base::Fail(base::Err::Carrying(AddressInUse{}, words));
    if (ec == asio::error::access_denied) return base::Fail(base::Err::Carrying(PortNotAllowed{}, words));
    return base::Fail(words);
  };
  const auto addr = asio::ip::make_address(impl->opts.Address, ec);
  if (ec)
    return base::Fail(
        fmt::format("listen address {}: {}", impl->opts.Address, files::Reason(std::error_code(ec))));
  const tcp::endpoint ep(addr, impl->opts.Port);
  auto& a = impl->acceptor;
  if (a.open(ep.protocol(), ec); ec) return refused();
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) return refused();
  // "::" serves IPv4 clients too; they arrive as mapped addresses, which the guards unmap.
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (a.bind(ep, ec); ec) return refused();
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return refused();
  impl->accept();
  for (int i = 0; i < impl->opts.IOThreads; ++i)
    impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

int HttpServer::InFlight() const {
  return impl_->inFlight.load();
}

HttpServer::Standings HttpServer::Connections() const {
  using Phase = Standing::Phase;
  std::array<int, static_cast<std::size_t>(Phase::Taken) + 1> in{};
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& c : impl_->connections) ++in[static_cast<std::size_t>(c->standing().Look().phase)];
  }
  auto of = [&](Phase p) { return in[static_cast<std::size_t>(p)]; };
  return {.Waiting = of(Phase::Waiting),
          .Receiving = of(Phase::Receiving),
          .Busy = of(Phase::Busy),
          .Kept = of(Phase::Kept)};
}

bool HttpServer::Shutdown(milliseconds limit) {
  auto& p = *impl_;
  p.closing = true;
  asio::post(p.acceptor.get_executor(), [&p] {
    beast::error_code ignored;
    p.acceptor.close(ignored);
  });
  p.closeConnections(true);
  std::unique_lock lock(p.mu);
  const bool drained = p.changed.wait_for(
      lock, limit, [&] { return p.connections.size() <= static_cast<std::size_t>(p.streams.load()); });
  lock.unlock();
  if (!drained) p.closeConnections(false);
  return drained;
}

bool HttpServer::AwaitUpgraded(milliseconds limit) {
  auto& p = *impl_;
  std::unique_lock lock(p.mu);
  return p.changed.wait_for(lock, limit, [&] { return p.streams.load() == 0; });
}

void HttpServer::Close() {
  if (!impl_) return;
  auto& p = *impl_;
  {
    std::lock_guard lock(p.mu);
    if (p.closed) return;
    p.closed = true;
  }
  p.closing = true;
  asio::post(p.acceptor.get_executor(), [&p] {
    beast::error_code ignored;
    p.acceptor.close(ignored);
  });
  p.closeConnections(false);
  p.pool.join();  // handlers still running finish; what they post back finds closed sockets
  p.closeConnections(false);
  p.joinRelays();  // their connections are closed: every call of theirs fails at once
  p.work.reset();
  for (auto& t : p.threads) t.join();
  p.threads.clear();
}

}  // namespace hub::lanapi

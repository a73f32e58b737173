#include "lanapi/http_server.hpp"

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "lanapi/answers.hpp"
#include "lanapi/upgrade.hpp"

namespace hub::lanapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// Every read and write of a connection completes through this one type, so Beast's operations are generated
// once for each kind of message rather than once for each place that reads or writes.
using IoDone = std::function<void(beast::error_code, std::size_t)>;

constexpr int kDefaultIOThreads = 2;
constexpr int kDefaultHandlerThreads = 8;
constexpr int kDefaultMaxConnections = 256;
constexpr milliseconds kDefaultReadHeaderTimeout = std::chrono::seconds(10);
constexpr milliseconds kDefaultIdleTimeout = std::chrono::seconds(120);
constexpr milliseconds kDefaultBodyTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kIdleReadChunk = 4096;
// A streamed body is read in pieces of up to this much: the read buffer would otherwise keep the 512 bytes
// of a fresh connection's first read, and each piece costs the handler's thread two hand-overs.
constexpr std::size_t kStreamReadChunk = 64 * 1024;
// After an answer that left a body unread: how long and how much of the rest is read and dropped before
// the connection closes, so the client's stack does not answer the unread bytes with a reset.
constexpr milliseconds kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerMaxBytes = 4 * kMaxBodyBytes;
constexpr std::string_view kEventsPath = "/hub/v1/events";

HttpOptions withDefaults(HttpOptions o) {
  if (o.IOThreads <= 0) o.IOThreads = kDefaultIOThreads;
  if (o.HandlerThreads <= 0) o.HandlerThreads = kDefaultHandlerThreads;
  if (o.MaxConnections <= 0) o.MaxConnections = kDefaultMaxConnections;
  if (o.ReadHeaderTimeout <= milliseconds::zero()) o.ReadHeaderTimeout = kDefaultReadHeaderTimeout;
  if (o.IdleTimeout <= milliseconds::zero()) o.IdleTimeout = kDefaultIdleTimeout;
  if (o.BodyTimeout <= milliseconds::zero()) o.BodyTimeout = kDefaultBodyTimeout;
  return o;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The path and query of a request target; none when the target is not one a request may carry.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (target == "*") return std::make_pair(std::string("*"), std::string());
  if (!target.starts_with('/')) {
    // The absolute form ("http://host/path") names the host in the target; the path follows the authority.
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    const auto slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) return std::make_pair(std::string("/"), std::string(target.substr(1)));
  }
  std::string_view raw = target, query;
  if (const auto q = target.find('?'); q != std::string_view::npos) {
    raw = target.substr(0, q);
    query = target.substr(q + 1);
  }
  std::string path;
  path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return std::make_pair(std::move(path), std::string(query));
}

namespace {

// The pipeline's view of a header the parser accepted.
std::optional<Request> requestOf(const http::request_header<>& h) {
  Request req;
  req.Method = std::string(h.method_string());
  auto target = SplitTarget(h.target());
  if (!target) return std::nullopt;
  req.Path = std::move(target->first);
  req.RawQuery = std::move(target->second);
  if (const std::string_view t = h.target(); t.starts_with('/'))
    req.RawPath = std::string(t.substr(0, t.find('?')));
  for (const auto& f : h) req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  return req;
}

}  // namespace

std::optional<Request> ParseRequest(std::string_view bytes, std::string_view peer) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // as the transport: the limit applies once the header is judged
  beast::error_code ec;
  std::size_t used = 0;
  bool starved = false;  // the parser wants more than there is: it must not be handed the same bytes again
  bool tooBig = false;
  const auto feed = [&](bool headerOnly) {
    while (!starved && used < bytes.size() && !parser.is_done() && !(headerOnly && parser.is_header_done())) {
      const std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) {
        ec = {};
        starved = true;
      }
      if (ec || n == 0) return;
    }
  };
  parser.eager(false);  // the header alone first
  feed(true);
  if (ec || !parser.is_header_done()) return std::nullopt;
  if (const auto len = parser.content_length(); len && *len > kMaxBodyBytes) {
    tooBig = true;
  } else {
    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);
    feed(false);
    tooBig = ec == http::error::body_limit;
    if (ec && !tooBig) return std::nullopt;
  }
  auto req = requestOf(parser.get().base());
  if (!req) return std::nullopt;
  req->RemoteAddr = std::string(peer);
  if (tooBig)
    req->BodyError = tooLarge();
  else if (parser.is_done())
    req->Body = parser.get().body();
  return req;
}

// ---- the server's shared state ----

class Session;

struct HttpServer::Impl {
  Impl(Server& s, HttpOptions o)
      : server(s),
        opts(withDefaults(std::move(o))),
        pool(static_cast<std::size_t>(opts.HandlerThreads)),
        acceptor(asio::make_strand(ioc)),
        work(asio::make_work_guard(ioc)) {}

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void added(const std::shared_ptr<Session>& s);
  void removed(Session* s);
  void requestBegan();
  void requestEnded();
  // Closes every connection for which keep(session) is false.
  void closeSessions(bool onlyIdle);
  // Runs a streaming handler on a thread of its own; finished threads are joined by the next call.
  // False once the server closes.
  bool runStream(std::function<void()> work);
  void joinStreams();

  Server& server;
  HttpOptions opts;
  asio::io_context ioc;
  asio::thread_pool pool;
  tcp::acceptor acceptor;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::atomic<bool> closing{false};
  std::atomic<int> inFlight{0};
  std::atomic<int> streams{0};  // connections taken over by an upgrade: the shut-down does not wait for them

  std::mutex mu;  // guards sessions; a leaf lock
  std::condition_variable changed;
  std::set<std::shared_ptr<Session>> sessions;
  bool closed = false;

  std::mutex threadMu;                   // guards the three fields below; a leaf lock
  std::list<std::thread> streamThreads;  // one per request answered by the streaming handler
  std::vector<std::thread::id> threadsDone;
  bool threadsClosed = false;
};

// ---- one connection ----

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& srv, tcp::socket socket)
      : srv_(srv), socket_(std::move(socket)), exec_(socket_.get_executor()) {}

  void Start(bool refuse) {
    asio::dispatch(exec_, [self = shared_from_this(), refuse] {
      if (refuse) return self->refuse();
      self->readHeader();
    });
  }
  // Closes the connection when it waits for a request, or whatever it does when !onlyIdle.
  void Cut(bool onlyIdle) {
    asio::dispatch(exec_, [self = shared_from_this(), onlyIdle] {
      if (self->upgraded_) {
        if (!onlyIdle) self->upgraded_->Cut();
        return;
      }
      if (onlyIdle && !self->idle_) return;
      self->closeNow();
    });
  }

 private:
  // A connection over the cap: the refusal, then the close.
  void refuse() {
    res_.emplace();
    writeError(*res_, tooManyConnections());
    keepAlive_ = false;
    bodyLeft_ = true;
    send(false);
  }

  // Waits for the first byte of the next request with the idle time-out, then reads its header.
  void awaitRequest() {
    if (srv_.closing) return closeNow();
    if (buffer_.size() > 0) return readHeader();
    idle_ = true;
    expiresAfter(srv_.opts.IdleTimeout);
    socket_.async_read_some(buffer_.prepare(kIdleReadChunk),
                            IoDone([self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader();
                            }));
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // the route decides, once the header is judged
    idle_ = first_;                    // a fresh connection without a byte yet counts as idle
    expiresAfter(srv_.opts.ReadHeaderTimeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->idle_ = false;
                              self->first_ = false;
                              self->onHeader(ec);
                            }));
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return plainRefusal(431, "Request Header Fields Too Large");
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted)
      return closeNow();
    if (ec) return plainRefusal(400, "Bad Request");
    expiresNever();
    auto& h = parser_->get();
    auto parsed = requestOf(h);
    if (!parsed) return plainRefusal(400, "Bad Request");
    Request req = std::move(*parsed);
    beast::error_code pe;
    const auto ep = socket_.remote_endpoint(pe);
    std::string peer = ep.address().is_v6()
                           ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                           : ep.address().to_string() + ":" + std::to_string(ep.port());
    req.RemoteAddr = srv_.opts.Peer ? srv_.opts.Peer(peer) : peer;
    head_ = req.Method == "HEAD";
    keepAlive_ = h.keep_alive();
    counted_ = req.Path != kEventsPath;
    if (counted_) srv_.requestBegan();
    const Handler* fallback = srv_.opts.Fallback ? &srv_.opts.Fallback : nullptr;
    const bool streamed = static_cast<bool>(srv_.opts.StreamFallback);
    asio::post(srv_.pool, [self = shared_from_this(), req = std::move(req), fallback, streamed]() mutable {
      self->ex_ = self->srv_.server.Begin(std::move(req), fallback, streamed);
      const bool needsBody = self->ex_->Head();
      if (self->ex_->Outside()) return asio::post(self->exec_, [self] { self->startStream(); });
      asio::post(self->exec_, [self, needsBody] { self->afterHead(needsBody); });
    });
  }

  void afterHead(bool needsBody) {
    if (!needsBody || parser_->is_done()) {
      if (needsBody) return finish();
      return answer();
    }
    auto& h = parser_->get();
    if (const auto len = parser_->content_length(); len && *len > kMaxBodyBytes) {
      ex_->request().BodyError = tooLarge();
      return finish();
    }
    parser_->body_limit(kMaxBodyBytes);
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      cont_.emplace(http::status::continue_, h.version());
      return http::async_write(socket_, *cont_,
                               IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (!ec) return self->readBody();
                                 // The request still ends through its handler, so its in-flight count ends.
                                 self->ex_->request().BodyError = unreadable();
                                 self->finish();
                               }));
    }
    readBody();
  }

  // The body's deadline cancels the read rather than closing the socket, so the client still gets its answer.
  void readBody() {
    bodyTimer_.expires_after(srv_.opts.BodyTimeout);
    bodyTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      beast::error_code ignored;
      if (!ec) self->socket_.cancel(ignored);
    });
    http::async_read(socket_, buffer_, *parser_,
                     IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->bodyTimer_.cancel();
                       auto& req = self->ex_->request();
                       if (ec == http::error::body_limit)
                         req.BodyError = tooLarge();
                       else if (ec)
                         req.BodyError = unreadable();
                       else
                         req.Body = std::move(self->parser_->get().body());
                       self->finish();
                     }));
  }

  void finish() {
    asio::post(srv_.pool, [self = shared_from_this()] {
      self->ex_->Finish();
      asio::post(self->exec_, [self] { self->answer(); });
    });
  }

  void answer() {
    if (auto up = std::dynamic_pointer_cast<SocketUpgrade>(ex_->response().takeOver()))
      return upgrade(std::move(up));
    res_.emplace(std::move(ex_->response()));
    bodyLeft_ = !parser_->is_done();
    if (bodyLeft_ || srv_.closing) keepAlive_ = false;
    send(head_);
  }

  // The connection goes to the upgrade; the exchange (and its access line) ends with it.
  void upgrade(std::shared_ptr<SocketUpgrade> up) {
    upgraded_ = up;
    srv_.streams.fetch_add(1);
    expiresNever();
    up->Start(std::move(socket_), parser_->release(), srv_.pool.get_executor(), [self = shared_from_this()] {
      self->ex_.reset();
      self->upgraded_.reset();
      self->done_ = true;
      self->srv_.streams.fetch_sub(1);
      self->srv_.removed(self.get());
    });
  }

  // Writes res_: its fields and status, the body unless the request was HEAD.
  void send(bool headersOnly) {
    const int status = res_->status();
    out_.emplace();
    out_->version(11);
    out_->result(static_cast<unsigned>(status));
    for (const auto& [k, v] : res_->Headers().All()) out_->insert(k, v);
    const bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!noBody) out_->content_length(res_->Body().size());
    if (!headersOnly && !noBody) out_->body() = res_->Body();
    out_->keep_alive(keepAlive_);
    if (headersOnly) {
      // The serializer must not touch the body: an empty body keeps the length the GET would have.
      headOut_.emplace(out_->base());
      return http::async_write(
          socket_, *headOut_,
          IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) { self->sent(ec); }));
    }
    http::async_write(socket_, *out_, IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->sent(ec);
                      }));
  }

  void sent(beast::error_code ec) {
    ex_.reset();  // the access line and the rate-limiter slot
    if (counted_) {
      counted_ = false;
      srv_.requestEnded();
    }
    if (ec) return closeNow();
    if (keepAlive_) return awaitRequest();
    if (bodyLeft_) return linger();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    closeNow();
  }

  // ---- a request answered by the streaming handler ----
  //
  // The handler runs on its own thread and each of its calls is carried out here on the connection's strand
  // while it waits. Once the request body is read to its end, a read of the socket watches for the client's
  // departure, which stops the handler's work (Stream::Gone).

  class Bridge;

  void startStream();
  void readSome(std::span<char> buf, std::promise<std::optional<std::size_t>>& done);
  void startAnswer(int status, const Headers& fields, std::promise<bool>& done);
  void writeSome(std::string_view bytes, std::promise<bool>& done);
  void watch();
  void endStream(bool aborted);
  void afterStream();

  // Sends what the transport says itself (a header it could not read) and closes.
  void plainRefusal(int status, std::string_view reason) {
    res_.emplace();
    res_->Headers().Set("Content-Type", "text/plain; charset=utf-8");
    res_->WriteHeader(status);
    res_->Write(fmt::format("{} {}", status, reason));
    keepAlive_ = false;
    bodyLeft_ = true;
    send(false);
  }

  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    expiresAfter(kLingerTimeout);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(sink_),
                            IoDone([self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerMaxBytes) return self->closeNow();
                              self->drain();
                            }));
  }

  // The deadline of the reads that wait on the client (the next request, its header, the linger): when it
  // passes the connection closes and the read under way ends with an error.
  void expiresAfter(milliseconds limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      // A wait whose deadline was moved before its completion ran finds the new deadline still ahead.
      if (ec || !self || self->deadline_.expiry() > std::chrono::steady_clock::now()) return;
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
  }
  void expiresNever() { deadline_.expires_at(asio::steady_timer::time_point::max()); }

  void closeNow() {
    gone_.request_stop();
    if (done_) return;
    done_ = true;
    expiresNever();
    beast::error_code ignored;
    socket_.close(ignored);
    // A request in progress still ends through sent(): its handler finishes and the write fails.
    srv_.removed(this);
  }

  HttpServer::Impl& srv_;
  tcp::socket socket_;
  asio::any_io_executor exec_;  // the connection's strand; it outlives a socket handed to an upgrade
  asio::steady_timer deadline_{exec_};
  std::shared_ptr<SocketUpgrade> upgraded_;
  beast::flat_buffer buffer_;
  asio::steady_timer bodyTimer_{exec_};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> cont_;
  std::optional<http::response<http::string_body>> out_;
  std::optional<http::response<http::empty_body>> headOut_;
  std::unique_ptr<Exchange> ex_;
  std::optional<Response> res_;
  std::array<char, 8192> sink_{};
  std::size_t drained_ = 0;
  bool first_ = true;
  bool idle_ = false;
  bool head_ = false;
  bool keepAlive_ = false;
  bool bodyLeft_ = false;
  bool counted_ = false;
  bool done_ = false;

  // streaming
  std::optional<http::request_parser<http::buffer_body>> bodyParser_;
  std::optional<http::response<http::buffer_body>> sres_;
  std::optional<http::response_serializer<http::buffer_body>> srz_;
  std::stop_source gone_;
  std::optional<std::uint64_t> length_;  // the declared length of a streamed answer
  std::uint64_t written_ = 0;
  bool started_ = false;
  bool noBody_ = false;
  bool continued_ = false;
  bool watching_ = false;
  bool ending_ = false;
};

// ---- streaming ----

// The handler's side of a streamed request: each call runs on the connection's strand while the handler's
// thread waits for it.
class Session::Bridge final : public Stream {
 public:
  Bridge(std::shared_ptr<Session> s, std::stop_token gone) : s_(std::move(s)), gone_(std::move(gone)) {}

  std::optional<std::size_t> ReadBody(std::span<char> buf) override {
    if (buf.empty()) return 0;
    return onStrand<std::optional<std::size_t>>([&](auto& done) { s_->readSome(buf, done); });
  }
  bool Start(int status, const Headers& fields) override {
    started_ = true;
    return onStrand<bool>([&](auto& done) { s_->startAnswer(status, fields, done); });
  }
  bool Write(std::string_view bytes) override {
    return onStrand<bool>([&](auto& done) { s_->writeSome(bytes, done); });
  }
  void Abort() override {
    aborted_ = true;
    onStrand<bool>([&](auto& done) {
      s_->closeNow();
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
    asio::post(s_->exec_, [&] { step(done); });
    return result.get();
  }

  std::shared_ptr<Session> s_;
  std::stop_token gone_;
  bool started_ = false;
  bool aborted_ = false;
};

void Session::startStream() {
  if (srv_.closing) {
    closeNow();
    return afterStream();
  }
  bodyParser_.emplace(std::move(*parser_));
  bodyParser_->body_limit(boost::none);  // the handler keeps its own limit
  if (bodyParser_->is_done())
    watch();
  else
    buffer_.reserve(buffer_.size() + kStreamReadChunk);
  auto self = shared_from_this();
  const bool running = srv_.runStream([self, gone = gone_.get_token()] {
    Bridge bridge(self, gone);
    try {
      self->srv_.opts.StreamFallback(self->ex_->request(), bridge);
    } catch (const std::exception& e) {
      self->srv_.opts.Log.Errorf("http: handler failed on {} {}: {}", self->ex_->request().Method,
                                 self->ex_->request().Path, e.what());
    }
    asio::post(self->exec_, [self, aborted = bridge.aborted()] { self->endStream(aborted); });
  });
  if (!running) {
    closeNow();
    afterStream();
  }
}

void Session::readSome(std::span<char> buf, std::promise<std::optional<std::size_t>>& done) {
  if (bodyParser_->is_done()) return done.set_value(0);
  auto& h = bodyParser_->get();
  if (!continued_ && beast::iequals(h[http::field::expect], "100-continue")) {
    continued_ = true;
    cont_.emplace(http::status::continue_, h.version());
    return http::async_write(
        socket_, *cont_, IoDone([self = shared_from_this(), buf, &done](beast::error_code ec, std::size_t) {
          if (ec) {
            self->closeNow();
            return done.set_value(std::nullopt);
          }
          self->readSome(buf, done);
        }));
  }
  continued_ = true;
  h.body().data = buf.data();
  h.body().size = buf.size();
  http::async_read_some(socket_, buffer_, *bodyParser_,
                        IoDone([self = shared_from_this(), buf, &done](beast::error_code ec, std::size_t) {
                          if (ec == http::error::need_buffer) ec = {};
                          if (ec) {
                            self->closeNow();
                            return done.set_value(std::nullopt);
                          }
                          const std::size_t got = buf.size() - self->bodyParser_->get().body().size;
                          if (self->bodyParser_->is_done()) self->watch();
                          if (got == 0 && !self->bodyParser_->is_done()) return self->readSome(buf, done);
                          done.set_value(got);
                        }));
}

void Session::startAnswer(int status, const Headers& fields, std::promise<bool>& done) {
  if (started_ || done_) return done.set_value(false);
  started_ = true;
  sres_.emplace();
  sres_->version(11);
  sres_->result(static_cast<unsigned>(status));
  for (const auto& [k, v] : fields.All()) sres_->insert(k, v);
  noBody_ = head_ || status == 204 || status == 304 || status < 200;
  if (const auto len = fields.Get("Content-Length"); !len.empty()) length_ = std::stoull(std::string(len));
  if (!bodyParser_->is_done() || srv_.closing) keepAlive_ = false;
  sres_->keep_alive(keepAlive_);
  if (!noBody_ && !length_) sres_->chunked(true);
  sres_->body().data = nullptr;
  sres_->body().more = !noBody_;
  srz_.emplace(*sres_);
  http::async_write_header(socket_, *srz_,
                           IoDone([self = shared_from_this(), &done](beast::error_code ec, std::size_t) {
                             if (ec) self->closeNow();
                             done.set_value(!ec);
                           }));
}

void Session::writeSome(std::string_view bytes, std::promise<bool>& done) {
  if (!started_ || done_) return done.set_value(false);
  if (noBody_ || bytes.empty()) return done.set_value(true);
  auto& b = sres_->body();
  b.data = const_cast<char*>(bytes.data());
  b.size = bytes.size();
  b.more = true;
  http::async_write(
      socket_, *srz_,
      IoDone([self = shared_from_this(), n = bytes.size(), &done](beast::error_code ec, std::size_t) {
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          self->closeNow();
          return done.set_value(false);
        }
        self->written_ += n;
        done.set_value(true);
      }));
}

void Session::watch() {
  if (watching_ || done_) return;
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(kIdleReadChunk),
                          IoDone([self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->watching_ = false;
                            if (!ec)
                              self->buffer_.commit(n);  // the next request, kept; no more watching
                            else if (ec != asio::error::operation_aborted)
                              self->gone_.request_stop();  // closed or broken: the client went away
                            if (self->ending_) self->afterStream();
                          }));
}

void Session::endStream(bool aborted) {
  if (aborted || done_) return afterStream();
  if (!started_) {
    // The handler answered nothing: the client still learns that the request failed.
    res_.emplace();
    writeError(*res_, internalError());
    keepAlive_ = false;
    bodyLeft_ = !bodyParser_->is_done();
    return send(head_);
  }
  if (!noBody_ && length_ && written_ != *length_) {
    closeNow();  // a fixed-length answer cut short cannot be completed
    return afterStream();
  }
  auto& b = sres_->body();
  b.data = nullptr;
  b.size = 0;
  b.more = false;
  http::async_write(socket_, *srz_, IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec == http::error::need_buffer) ec = {};
                      if (ec) self->closeNow();
                      self->afterStream();
                    }));
}

void Session::afterStream() {
  if (watching_) {
    ending_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  ending_ = false;
  ex_.reset();
  if (counted_) {
    counted_ = false;
    srv_.requestEnded();
  }
  if (done_) return;
  const bool bodyLeft = !bodyParser_->is_done();
  if (keepAlive_ && !bodyLeft && !gone_.stop_requested() && !srv_.closing) {
    bodyParser_.reset();
    sres_.reset();
    srz_.reset();
    length_.reset();
    written_ = 0;
    started_ = noBody_ = continued_ = false;
    gone_ = std::stop_source();
    return awaitRequest();
  }
  if (bodyLeft) return linger();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  closeNow();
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
  auto s = std::make_shared<Session>(*this, std::move(socket));
  bool over = false;
  {
    std::lock_guard lock(mu);
    over = static_cast<int>(sessions.size()) >= opts.MaxConnections;
    sessions.insert(s);
  }
  if (over) opts.Log.Warnf("http: connection cap of {} reached; refusing a connection", opts.MaxConnections);
  s->Start(over);
  accept();
}

void HttpServer::Impl::removed(Session* s) {
  std::lock_guard lock(mu);
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if (it->get() == s) {
      sessions.erase(it);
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

void HttpServer::Impl::closeSessions(bool onlyIdle) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu);
    all.assign(sessions.begin(), sessions.end());
  }
  for (auto& s : all) s->Cut(onlyIdle);
}

bool HttpServer::Impl::runStream(std::function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(threadMu);
    if (threadsClosed) return false;
    for (const auto id : threadsDone)
      for (auto it = streamThreads.begin(); it != streamThreads.end(); ++it)
        if (it->get_id() == id) {
          finished.push_back(std::move(*it));
          streamThreads.erase(it);
          break;
        }
    threadsDone.clear();
    streamThreads.emplace_back([this, work = std::move(work)] {
      work();
      std::lock_guard done(threadMu);
      threadsDone.push_back(std::this_thread::get_id());
    });
  }
  for (auto& t : finished) t.join();
  return true;
}

void HttpServer::Impl::joinStreams() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(threadMu);
    threadsClosed = true;
    all.swap(streamThreads);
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
  const auto addr = asio::ip::make_address(impl->opts.Address, ec);
  if (ec) return base::Fail(fmt::format("lanapi: listen address {}: {}", impl->opts.Address, ec.message()));
  const tcp::endpoint ep(addr, impl->opts.Port);
  auto& a = impl->acceptor;
  if (a.open(ep.protocol(), ec); ec) return base::Fail(fmt::format("lanapi: listen: {}", ec.message()));
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return base::Fail(fmt::format("lanapi: listen: {}", ec.message()));
  // "::" serves IPv4 clients too; they arrive as mapped addresses, which the guards unmap.
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (a.bind(ep, ec); ec)
    return base::Fail(fmt::format("lanapi: listen on {}: {}", impl->opts.Port, ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return base::Fail(fmt::format("lanapi: listen: {}", ec.message()));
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

bool HttpServer::Shutdown(milliseconds limit) {
  auto& p = *impl_;
  p.closing = true;
  asio::post(p.acceptor.get_executor(), [&p] {
    beast::error_code ignored;
    p.acceptor.close(ignored);
  });
  p.closeSessions(true);
  std::unique_lock lock(p.mu);
  const bool drained = p.changed.wait_for(
      lock, limit, [&] { return p.sessions.size() <= static_cast<std::size_t>(p.streams.load()); });
  lock.unlock();
  if (!drained) p.closeSessions(false);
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
  p.closeSessions(false);
  p.pool.join();  // handlers still running finish; what they post back finds closed sockets
  p.closeSessions(false);
  p.joinStreams();  // their connections are closed: every call of theirs fails at once
  p.work.reset();
  for (auto& t : p.threads) t.join();
  p.threads.clear();
}

}  // namespace hub::lanapi

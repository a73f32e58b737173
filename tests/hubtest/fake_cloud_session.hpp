#pragma once
// The fake cloud's connections, shared by fake_cloud.cpp (plain HTTP) and the file that serves TLS: the TLS
// library differs between the systems, so CMake picks that file (fake_cloud_tls.cpp with OpenSSL, or
// fake_cloud_tls_none.cpp where the tests have no TLS server).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hubtest/fake_cloud.hpp"

namespace hub::testing {

namespace fake_cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr std::size_t kRequestLimit = 64u << 20;

struct Reply {
  int Status = 200;
  std::string Body;
  std::chrono::milliseconds Delay{0};
  bool Drop = false;
  std::vector<std::pair<std::string, std::string>> Headers;
};

// Records the request and answers it as the cloud would (fake_cloud.cpp).
Reply HandleRequest(FakeCloud::Impl& cloud, const CloudRequest& r);

// The server side of TLS with the test certificate.
class TlsContext;
std::shared_ptr<TlsContext> MakeTlsContext(const TestPKI& pki);
void StartTlsSession(FakeCloud::Impl& cloud, TlsContext& tls, tcp::socket socket);

// One connection: requests are read and answered in turn while the client keeps it open.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(FakeCloud::Impl& cloud, Args&&... args)
      : cloud_(cloud), stream_(std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read();
    } else {
      stream_.async_handshake(Stream::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
  }

 private:
  void read() {
    // Large bodies come in pieces of up to 64 KiB rather than the 512 bytes an empty buffer reads first.
    buffer_.reserve(64 * 1024);
    parser_.emplace();
    parser_->body_limit(kRequestLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->onRequest(self->parser_->release());
                     });
  }

  void onRequest(http::request<http::string_body> req) {
    CloudRequest r;
    r.Method = std::string(req.method_string());
    r.Target = std::string(req.target());
    std::string path = r.Target.substr(0, r.Target.find('?'));
    r.Path = path.starts_with("/v1/") ? path.substr(3) : path;
    for (const auto& f : req) r.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.Body = std::move(req.body());
    keepAlive_ = req.keep_alive();
    reply_ = HandleRequest(cloud_, r);
    if (reply_.Delay.count() > 0) {
      timer_.expires_after(reply_.Delay);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code) { self->respond(); });
    } else {
      respond();
    }
  }

  void respond() {
    if (reply_.Drop) return close();
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(reply_.Status));
    res_.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : reply_.Headers) res_.insert(k, v);
    res_.keep_alive(keepAlive_);
    res_.body() = std::move(reply_.Body);
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->keepAlive_) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    tcp::socket& socket = beast::get_lowest_layer(stream_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  FakeCloud::Impl& cloud_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  Reply reply_;
  bool keepAlive_ = true;
};

}  // namespace fake_cloud

}  // namespace hub::testing

/*
 * Speaks HTTP/1.1 to a server on the loopback address over one connection, for tests that need
 * control down to raw bytes and the way a connection ends. Connecting and writing block; reads are
 * started asynchronously and then driven by a private io_context until they finish or a time limit
 * passes. All reads share one buffer, which carries bytes received beyond one message over to the
 * next read. Failed connecting throws, while errors in sending a request or reading its answer
 * come back in the answer.
 */
#include "hubtest/http_client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <stdexcept>

namespace hub::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Gives the first match, ignoring case. A missing header and an empty one both give an empty
// string; Has tells them apart.
std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (beast::iequals(k, name)) return v;
  return {};
}

bool HttpAnswer::Has(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (beast::iequals(k, name)) return true;
  return false;
}

struct HttpClient::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  beast::flat_buffer buffer;

  // Runs the context until the operation started before it ends or the limit passes.
  void run(std::chrono::milliseconds limit) {
    // A context that has run out of work stays stopped, and without the restart the next run would
    // return at once.
    ioc.restart();
    ioc.run_for(limit);
    // Not stopped means the limit passed with the operation still open. Cancelling and running on
    // lets its handler finish before this returns, which matters because the handlers refer to
    // local variables of the calling methods.
    if (!ioc.stopped()) {
      beast::error_code ignored;
      socket.cancel(ignored);
      ioc.restart();
      ioc.run();
    }
  }
};

HttpClient::HttpClient(std::uint16_t port, std::string_view from) : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  if (!from.empty()) {
    const auto addr = asio::ip::make_address(from, ec);
    // The socket must be open before it can be bound to a source address; port 0 lets the system
    // choose the port. Each step runs only if the one before succeeded, so the first error is the
    // one reported.
    if (!ec) impl_->socket.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) impl_->socket.bind(tcp::endpoint(addr, 0), ec);
    if (ec) throw std::runtime_error("bind " + std::string(from) + ": " + ec.message());
  }
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) throw std::runtime_error("connect: " + ec.message());
}

HttpClient::~HttpClient() = default;

void HttpClient::SendRaw(std::string_view bytes) {
  beast::error_code ec;
  // A write error is dropped here; the caller learns how the connection fared from a later read.
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
}

HttpAnswer HttpClient::Send(std::string_view method, std::string_view target, const HeaderList& headers,
                            std::string_view body, std::chrono::milliseconds limit) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  bool host = false;
  for (const auto& [k, v] : headers) {
    // Insert keeps repeated names as separate fields, so a test can send the same header twice.
    req.insert(k, v);
    host = host || beast::iequals(k, "Host");
  }
  if (!host) req.set(http::field::host, "127.0.0.1");
  // A POST without a body still gets a Content-Length of 0, while other methods without a body
  // send none unless the caller adds it.
  if (!body.empty() || method == "POST") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  beast::error_code ec;
  http::write(impl_->socket, req, ec);
  if (ec) {
    HttpAnswer failed;
    failed.Error = "write: " + ec.message();
    return failed;
  }
  // The limit covers only the wait for the answer, not the write above. An answer to HEAD may
  // announce a length but carries no body, so the parser must be told not to wait for one.
  return Read(method == "HEAD", limit);
}

HttpAnswer HttpClient::Read(bool headOnly, std::chrono::milliseconds limit) {
  HttpAnswer a;
  http::response_parser<http::string_body> parser;
  // Beast's default body limit would make large answers fail.
  parser.body_limit(boost::none);
  parser.skip(headOnly);
  beast::error_code result;
  http::async_read(impl_->socket, impl_->buffer, parser,
                   [&](beast::error_code ec, std::size_t) { result = ec; });
  impl_->run(limit);
  if (result) {
    a.Error = result.message();
    return a;
  }
  const auto& m = parser.get();
  a.Status = static_cast<int>(m.result_int());
  for (const auto& f : m) a.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.Body = m.body();
  return a;
}

// Reads just one header block. Bytes that arrived after it stay in the buffer, so the final answer
// can be fetched with Read.
bool HttpClient::ReadContinue(std::chrono::milliseconds limit) {
  http::response_parser<http::empty_body> parser;
  beast::error_code result = asio::error::timed_out;
  bool done = false;
  http::async_read_header(impl_->socket, impl_->buffer, parser, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl_->run(limit);
  return done && !result && parser.get().result() == http::status::continue_;
}

std::size_t HttpClient::ReadSome(std::size_t max, std::chrono::milliseconds limit) {
  // Bytes left over from an earlier read count first: with 300 buffered and max 1000, at most 700
  // more are taken from the socket.
  std::size_t got = std::min(max, impl_->buffer.size());
  impl_->buffer.consume(got);
  std::array<char, 64 * 1024> sink{};
  std::function<void()> next;
  // Each finished read starts the next until max is reached, an error or end of stream comes, or
  // the limit cancels it. The count so far is returned in every case.
  next = [&] {
    if (got >= max) return;
    impl_->socket.async_read_some(asio::buffer(sink.data(), std::min(sink.size(), max - got)),
                                  [&](beast::error_code ec, std::size_t n) {
                                    got += n;
                                    if (!ec) next();
                                  });
  };
  next();
  impl_->run(limit);
  return got;
}

std::string HttpClient::AwaitClose(std::chrono::milliseconds limit) {
  // This stays the answer if the limit passes, since the cancelled read reports operation_aborted.
  // Data that still arrives is thrown away and reading goes on, because the end of the stream
  // shows only after it.
  std::string outcome = "open";
  std::array<char, 4096> sink{};
  std::function<void()> next;
  next = [&] {
    impl_->socket.async_read_some(asio::buffer(sink), [&](beast::error_code ec, std::size_t) {
      if (ec == asio::error::eof)
        outcome = "eof";
      else if (ec == asio::error::connection_reset)
        outcome = "reset";
      else if (ec == asio::error::operation_aborted)
        outcome = "open";
      else if (ec)
        outcome = ec.message();
      else
        next();
    });
  };
  impl_->buffer.clear();
  next();
  impl_->run(limit);
  return outcome;
}

}  // namespace hub::testing

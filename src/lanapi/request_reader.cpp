#include "lanapi/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "lanapi/answers.hpp"

namespace hub::lanapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Parser = http::request_parser<http::buffer_body>;

}  // namespace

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

// What one offer to the parser says: none to go on offering, or the outcome. A parser that asked for more must
// not be handed the same bytes again.
std::optional<RequestReader::Outcome> verdict(const beast::error_code& ec, std::size_t used) {
  using O = RequestReader::Outcome;
  if (ec == http::error::need_more) return O::More;
  if (ec == http::error::header_limit || ec == http::error::body_limit) return O::TooLarge;
  if (ec && ec != http::error::need_buffer) return O::Bad;
  if (used == 0 && !ec) return O::More;
  return std::nullopt;
}

}  // namespace

struct RequestReader::Impl {
  std::optional<Parser> parser;
  bool limited = false;  // the body limit is set

  // Offers the bytes until the parser has what it wants (done()) or needs more than there is; room(n) makes
  // room for the body bytes of an offer of n bytes before it, given(n) returns what was not filled after it.
  template <class Done, class Room, class Given>
  Fed feed(std::string_view bytes, Done done, Room room, Given given) {
    Fed f;
    while (!done()) {
      const std::string_view rest = bytes.substr(f.Used);
      if (rest.empty()) return f;
      room(rest.size());
      beast::error_code ec;
      const std::size_t n = parser->put(asio::buffer(rest.data(), rest.size()), ec);
      given();
      f.Used += n;
      if (auto stop = verdict(ec, n)) return {f.Used, *stop};
    }
    f.What = Outcome::Complete;
    return f;
  }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {}
RequestReader::~RequestReader() = default;

void RequestReader::Start() {
  auto& p = impl_->parser.emplace();
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);  // the route decides, once the header is judged
  p.eager(false);             // the header alone first
  impl_->limited = false;
}

RequestReader::Fed RequestReader::Header(std::string_view bytes) {
  Parser& p = *impl_->parser;
  return impl_->feed(bytes, [&] { return p.is_header_done(); }, [](std::size_t) {}, [] {});
}

std::optional<Request> RequestReader::Take(std::string_view peer) const {
  const auto& h = impl_->parser->get();
  Request req;
  req.Method = std::string(h.method_string());
  auto target = SplitTarget(h.target());
  if (!target) return std::nullopt;
  req.Path = std::move(target->first);
  req.RawQuery = std::move(target->second);
  if (const std::string_view t = h.target(); t.starts_with('/')) req.RawPath = std::string(t.substr(0, t.find('?')));
  for (const auto& f : h) req.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  req.RemoteAddr = std::string(peer);
  return req;
}

bool RequestReader::KeepAlive() const {
  // Every token of every Connection field counts: "close" anywhere ends the connection, whatever else the
  // client asked, and HTTP/1.0 keeps it only when "keep-alive" is among them.
  const auto& h = impl_->parser->get();
  bool keep = h.version() >= 11;
  for (auto [it, end] = h.equal_range(http::field::connection); it != end; ++it) {
    http::token_list tokens(it->value());
    if (tokens.exists("close")) return false;
    if (tokens.exists("keep-alive")) keep = true;
  }
  return keep;
}

unsigned RequestReader::Version() const {
  return impl_->parser->get().version();
}

bool RequestReader::ExpectsContinue() const {
  return beast::iequals(impl_->parser->get()[http::field::expect], "100-continue");
}

std::optional<std::uint64_t> RequestReader::ContentLength() const {
  const auto len = impl_->parser->content_length();
  if (!len) return std::nullopt;
  return *len;
}

bool RequestReader::BodyDone() const {
  return impl_->parser->is_done();
}

RequestReader::Fed RequestReader::Body(std::string_view bytes, std::string& out) {
  Parser& p = *impl_->parser;
  if (!impl_->limited) {
    p.body_limit(kMaxBodyBytes);
    p.eager(true);
    impl_->limited = true;
  }
  auto& body = p.get().body();
  // The body's bytes never outnumber those offered: that much room, and what was not filled is given back.
  auto room = [&](std::size_t n) {
    const std::size_t before = out.size();
    out.resize(before + n);
    body.data = out.data() + before;
    body.size = n;
    body.more = true;
  };
  auto given = [&] {
    out.resize(out.size() - body.size);
    body.data = nullptr;
    body.size = 0;
  };
  return impl_->feed(bytes, [&] { return p.is_done(); }, room, given);
}

RequestReader::Fed RequestReader::BodyInto(std::string_view bytes, std::span<char> buf, std::size_t& got) {
  Parser& p = *impl_->parser;
  p.eager(true);
  auto& body = p.get().body();
  body.data = buf.data();
  body.size = buf.size();
  body.more = true;
  Fed f = impl_->feed(bytes, [&] { return p.is_done() || body.size == 0; }, [](std::size_t) {}, [] {});
  got = buf.size() - body.size;
  body.data = nullptr;
  body.size = 0;
  if (f.What == Outcome::Complete && !p.is_done()) f.What = Outcome::More;  // the buffer is full
  return f;
}

std::optional<Request> ReadWhole(std::string_view bytes, std::string_view peer) {
  RequestReader r;
  r.Start();
  const auto head = r.Header(bytes);
  if (head.What != RequestReader::Outcome::Complete) return std::nullopt;
  auto req = r.Take(peer);
  if (!req) return std::nullopt;
  if (const auto len = r.ContentLength(); len && *len > kMaxBodyBytes) {
    req->BodyError = tooLarge();
    return req;
  }
  std::string body;
  const auto fed = r.Body(bytes.substr(head.Used), body);
  if (fed.What == RequestReader::Outcome::TooLarge) req->BodyError = tooLarge();
  if (fed.What == RequestReader::Outcome::Bad) return std::nullopt;
  if (r.BodyDone()) req->Body = std::move(body);
  return req;
}

}  // namespace hub::lanapi

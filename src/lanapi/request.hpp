#pragma once
// One HTTP exchange as the LAN server's pipeline sees it, free of the network library: the request as it
// arrived (its body filled in only when the chosen route reads one) and the answer the handlers build.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/errors.hpp"

namespace hub::lanapi {

// ASCII letter case folded, as HTTP compares field names and schemes.
bool EqualFold(std::string_view a, std::string_view b);
// Without the ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Header fields in their order; names compare without letter case.
class Headers {
 public:
  // The first value of the name, or the empty text.
  std::string_view Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Replaces every value of the name by this one.
  void Set(std::string_view name, std::string value);
  // Appends to a list-valued field ("Vary: Origin, …").
  void Append(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;    // as sent: "GET", "HEAD", "POST", …
  std::string Path;      // the percent-decoded path of the target; never the query
  std::string RawQuery;  // the query after "?", as sent; never logged (it carries tokens)
  std::string RawPath;   // the path as sent, before percent-decoding (empty for an absolute-form target)
  lanapi::Headers Headers;
  std::string RemoteAddr;  // the connection's peer, "ip:port" or "[ip]:port"
  // The body, once the transport has read it for a route that takes one.
  std::string Body;
  // Why the body could not be read (413 "REQUEST_TOO_LARGE", or the unreadable-body error).
  std::optional<domain::Error> BodyError;
};

// A body the transport reads as it writes it (a file), so it is never held whole. Read is called on the
// connection's own thread, between writes, and must not wait for long: a file read is fine, a network is not.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The bytes it holds in all.
  virtual std::uint64_t Size() const = 0;
  // The next bytes into buf: how many; 0 or none when it cannot give more (the answer is then cut short).
  virtual std::optional<std::size_t> Read(std::span<char> buf) = 0;
};

// What a handler leaves for the transport when the connection is to be taken over after its checks (a
// WebSocket); the transport knows the concrete kinds.
class Upgrade {
 public:
  virtual ~Upgrade() = default;
};

// The answer: status, fields and body, recorded as a handler writes them. The first status counts.
class Response {
 public:
  // The connection goes to the upgrade instead of an answer being written.
  void TakeOver(std::shared_ptr<lanapi::Upgrade> u) { upgrade_ = std::move(u); }
  const std::shared_ptr<lanapi::Upgrade>& takeOver() const { return upgrade_; }
  void WriteHeader(int status);
  void Write(std::string_view bytes);
  lanapi::Headers& Headers() { return headers_; }
  const lanapi::Headers& Headers() const { return headers_; }
  // The recorded status, or 200 when nothing was recorded.
  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote() const { return status_ != 0; }
  const std::string& Body() const { return body_; }
  // The rest of the body, after what was written, read from the source as it is sent.
  void Send(std::shared_ptr<BodySource> rest) {
    if (status_ == 0) status_ = 200;
    source_ = std::move(rest);
  }
  const std::shared_ptr<BodySource>& Source() const { return source_; }
  // The connection is cut without completing the answer, so the client sees it broken.
  void Abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  int status_ = 0;
  lanapi::Headers headers_;
  std::string body_;
  std::shared_ptr<BodySource> source_;
  bool aborted_ = false;
  std::shared_ptr<lanapi::Upgrade> upgrade_;
};

}  // namespace hub::lanapi

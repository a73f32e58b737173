#pragma once
// A small HTTP/1.1 client over one loopback connection, for tests of the hub's HTTP endpoints. It keeps the
// connection alive between requests, can send raw bytes (a header without its body, a body in pieces), and
// tells a clean close of the server from a reset.
//
//   HttpClient c(port);
//   auto a = c.Send("GET", "/hub/v1/info");
//   EXPECT_EQ(a.Status, 200) << a.Body;

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::testing {

struct HttpAnswer {
  int Status = 0;  // 0: no answer could be read
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Error;  // why no answer could be read

  // The first value of a field, or the empty text (names without letter case).
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  // Connects to the port on 127.0.0.1, from the address from when one is given (another loopback address,
  // so the hub sees another peer); throws when it cannot.
  explicit HttpClient(std::uint16_t port, std::string_view from = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request with Host "127.0.0.1" unless headers name one; a body gets its Content-Length. The answer
  // is awaited up to limit.
  HttpAnswer Send(std::string_view method, std::string_view target, const HeaderList& headers = {},
                  std::string_view body = {}, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Bytes as they are, and the answer to them (headOnly: the answer of a HEAD request has no body).
  void SendRaw(std::string_view bytes);
  HttpAnswer Read(bool headOnly = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads whatever arrives, up to max bytes, and drops it: how many came before the limit passed or the
  // connection ended.
  std::size_t ReadSome(std::size_t max, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the bytes read now are exactly an interim "100 Continue" answer (waiting up to limit).
  bool ReadContinue(std::chrono::milliseconds limit);
  // Waits for the server to close: "eof" for a clean close, "reset" for a reset, "open" when the limit
  // passed, after reading and dropping whatever arrives.
  std::string AwaitClose(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::testing

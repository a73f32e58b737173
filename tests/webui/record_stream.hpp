#pragma once
// A lanapi::Stream that keeps what a handler answers, for the web UI's tests without sockets, and the request
// a browser would send.

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "hubtest/http_client.hpp"
#include "lanapi/http_server.hpp"
#include "lanapi/stream.hpp"

namespace hub::webui {

class RecordStream final : public lanapi::Stream {
 public:
  explicit RecordStream(std::string body = {}) : in_(std::move(body)) {}

  std::optional<std::size_t> ReadBody(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), in_.size() - at_);
    std::copy_n(in_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  bool Start(int status, const lanapi::Headers& fields) override {
    Status = status;
    Fields = fields;
    started_ = true;
    return true;
  }
  bool Write(std::string_view bytes) override {
    Body.append(bytes);
    return true;
  }
  void Abort() override { Aborted = true; }
  bool Started() const override { return started_; }
  std::stop_token Gone() const override { return gone_.get_token(); }

  std::string Field(std::string_view name) const { return std::string(Fields.Get(name)); }

  int Status = 0;
  lanapi::Headers Fields;
  std::string Body;
  bool Aborted = false;

 private:
  std::string in_;
  std::size_t at_ = 0;
  bool started_ = false;
  std::stop_source gone_;
};

// A request for a target as sent ("/a%5Cb?x=1"), from a LAN peer, with "Host: 127.0.0.1:7480".
inline lanapi::Request RequestFor(std::string_view method, std::string_view target,
                                  const testing::HeaderList& headers = {}) {
  lanapi::Request r;
  r.Method = std::string(method);
  auto t = lanapi::SplitTarget(target).value();
  r.Path = std::move(t.first);
  r.RawQuery = std::move(t.second);
  r.RawPath = std::string(target.substr(0, target.find('?')));
  r.RemoteAddr = "192.168.1.5:50000";
  r.Headers.Add("Host", "127.0.0.1:7480");
  for (const auto& [k, v] : headers) r.Headers.Set(k, v);
  return r;
}

}  // namespace hub::webui

#pragma once
// A small WebSocket client over one loopback connection, for tests of the hub's WebSocket endpoints. It
// answers the server's pings and close frames while it reads (as a browser does), and can stop reading
// altogether to play a stalled terminal.
//
//   auto ws = WsClient::Connect(port, "/hub/v1/events?token=…&device=…");
//   ASSERT_TRUE(ws) << ws.error();
//   auto f = ws->Next();
//   EXPECT_EQ(f.Data, R"({"type":"hello",…})");

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace hub::testing {

struct WsFrame {
  enum class Kind : std::uint8_t { Text, Close, Broken, Timeout };
  Kind What = Kind::Timeout;
  std::string Data;        // a text message
  std::uint16_t Code = 0;  // a close frame's code and reason
  std::string Reason;
  std::string Error;  // why the connection broke

  bool IsClose(std::uint16_t code, std::string_view reason) const {
    return What == Kind::Close && Code == code && Reason == reason;
  }
};

class WsClient {
 public:
  // Opens the WebSocket with Host "127.0.0.1"; the failure's text when the handshake is refused.
  // receiveBuffer, when set, is the socket's receive buffer size (a small one stalls the server sooner).
  static std::expected<std::unique_ptr<WsClient>, std::string> Connect(std::uint16_t port,
                                                                       std::string_view target,
                                                                       int receiveBuffer = 0);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // The next text message or the close; Timeout when nothing came within the limit (the client is then
  // unusable).
  WsFrame Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends one text message.
  bool Send(std::string_view text);
  // Sends a close frame with code 1000 and waits for the server's answer.
  void Close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub::testing

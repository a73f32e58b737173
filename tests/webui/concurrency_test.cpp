// Streamed answers side by side on one LAN server, and a server that closes under a relay still waiting for
// the cloud; scripts/test.sh also runs these under ThreadSanitizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "hubtest/fake_cloud.hpp"
#include "hubtest/http_client.hpp"
#include "hubtest/temp_dir.hpp"
#include "lan_fixture.hpp"
#include "platform/system.hpp"
#include "webui/webui.hpp"

namespace hub::webui {
namespace {

// Larger than the socket buffers between the hub and a client, so a client that stops reading holds it up.
constexpr std::size_t kHuge = 24 << 20;

// The threads of this process now; none where the system does not list them.
std::optional<std::size_t> threadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return std::nullopt;
  return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

struct Hub {
  explicit Hub(std::string cloudURL) {
    std::ofstream(tmp.path() / "index.html") << "<!doctype html>";
    std::ofstream(tmp.path() / "big.bin", std::ios::binary) << std::string(1 << 20, 'b');
    std::ofstream(tmp.path() / "huge.bin", std::ios::binary) << std::string(kHuge, 'h');
    handler = Handler::New({.Dir = tmp.path().string(), .CloudURL = std::move(cloudURL)}).value();
    lanapi::LanSetup s;
    s.Http.StreamFallback = [h = handler.get()](const lanapi::Request& r, lanapi::Stream& w) {
      h->ServeHTTP(r, w);
    };
    lan = std::make_unique<lanapi::LanHarness>(std::move(s));
  }
  testing::TempDir tmp;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<lanapi::LanHarness> lan;
};

TEST(WebUIConcurrency, FilesAndRelaysStreamSideBySide) {
  testing::FakeCloud cloud;
  cloud.Script("/echo", {.Status = 200, .Body = std::string(256 << 10, 'c'), .Times = 0});
  Hub hub(cloud.BaseURL());
  std::vector<std::jthread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      testing::HttpClient c(hub.lan->Port());
      for (int k = 0; k < 3; ++k) {
        if (c.Send("GET", "/big.bin").Body.size() == (1u << 20)) ++good;
        if (c.Send("POST", "/v1/echo", {}, std::string(100 << 10, 'u')).Body.size() == (256u << 10)) ++good;
      }
    });
  }
  clients.clear();
  EXPECT_EQ(good.load(), 24);
}

// Files are sent by the connections themselves: downloads held up by clients that stopped reading take no
// thread each, and the server still closes at once.
TEST(WebUIConcurrency, StalledDownloadsHoldNoThread) {
  // Under wine a socket's send buffer never fills, so no download stalls, and a send still on its way to a
  // client that stopped reading is not ended by closing the socket: the close waited past every limit.
  if (platform::kWindows) GTEST_SKIP() << "the send buffer of a socket under wine never fills";
  Hub hub("");
  const auto before = threadCount();
  if (!before) GTEST_SKIP() << "the system does not list a process's threads";
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<testing::HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testing::HttpClient>(hub.lan->Port()));
    clients.back()->SendRaw("GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(clients.back()->ReadSome(1), 1u) << "client " << i << " got no answer";  // then reads no more
  }
  EXPECT_LT(*threadCount(), *before + kClients / 2) << "a thread per stalled download";
  const auto start = std::chrono::steady_clock::now();
  hub.lan->HTTP().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(WebUIConcurrency, ClosingTheServerEndsARelayThatWaitsForTheCloud) {
  testing::FakeCloud cloud;
  cloud.Script("/slow", {.Status = 200, .Body = "late", .Delay = std::chrono::seconds(20)});
  Hub hub(cloud.BaseURL());
  testing::HttpClient c(hub.lan->Port());
  c.SendRaw("GET /v1/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(cloud.WaitForRequests("/slow", 1));
  const auto start = std::chrono::steady_clock::now();
  hub.lan->HTTP().Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace hub::webui

// The reconnect storm on the built program: the Release binary is spawned on a seeded READY data folder (the
// LAN benchmarks' roster, four products, paired devices: the first kTerminals the owner's, the others of
// mixed roles), claimed by the fake cloud on loopback that acknowledges its pushes (common/spawned_hub.hpp);
// kLogged operations are put in its log through its own command endpoint (small checks of up
// to kLinesPerCheck lines: "CHECK_OPENED", "CHECK_LINES_ADDED" of a few lines at a time, then fired, paid and
// closed), and then, in one run on the same hub:
//
//   reference   kTerminals keep-alive terminals send commands of the same kind: each kCommands of them as
//               fast as they go, or one every I ms for kPacedRun
//   storm       the same load while kStreams kitchen displays' event streams connect with `after` the
//               cursor kLogged operations back, their handshakes at one instant, each read as its reader
//               reads: every stream is to get every operation, the replay and the live ones after it, none
//               cut with "snapshot-required"
//
//   BM_ReconnectStorm/I/R each terminal a command every I ms (0: as fast as they go); the streams read as
//                         kReaders[R] says (the label names it): on weak Wi-Fi (a small receive buffer,
//                         kReadRate), as fast as they can on the system's own receive window, or at kReadRate
//                         on that window, which takes in what the hub writes until it is full. Counters:
//                         ref_p50_ms,
//                         ref_p99_ms, ref_max_ms the terminals' command latency alone, storm_… that of the
//                         commands sent while the streams replayed (storm_commands of them), beside
//                         goal_p99_ms (twice ref_p99_ms and 20 ms more); the hub's resident memory as its own
//                         process shows it (/proc/<pid>/status): rss_idle_MiB after start-up,
//                         rss_filled_MiB right after the log's kLogged operations were sent as fast as the
//                         terminals go and rss_settled_MiB once the hub had two quiet ticks of its trim
//                         loop after them, rss_streams_open_MiB with kStreams streams open that replay
//                         nothing (after the reference), rss_before_MiB the pre-storm figure (those streams
//                         closed, two quiet ticks later); sampled every kSamplePeriod from the storm's start:
//                         rss_replay_MiB the highest until every stream had the operations up to its hello
//                         (replay_s from the storm's start), hwm_replay_MiB the kernel's high-water mark by
//                         then (reset at the start), rss_replayed_MiB at that moment, rss_storm_MiB and
//                         hwm_storm_MiB the same until the commands ended and every stream had the last
//                         one, each beside goal_peak_MiB; rss_after_MiB kAfterStorm after that, the streams
//                         still open, beside goal_after_MiB (kGoalAfterMiB above the pre-storm figure); how
//                         far the streams got: got_min (operations the stream that got fewest received),
//                         got_all (streams that had every one), stream_MiB (what each received, median),
//                         streams_ended (closed by the hub), snapshots (told to take a snapshot)
//
// A paced stream reads at kReadRate bytes a second. It pauses between messages, not inside one, which is what
// a browser on a weak link does once its few kernel buffers are full. Commits wait for the disk under the
// temporary folder (set TMPDIR to measure another); load_1m is the machine's load beside the figures. Run
// under `taskset -c` the hub shares its cores with the terminals and the streams; pinned apart (the hub alone
// on two cores) the storm's peak was the same within a run's spread.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/auth.hpp"
#include "common/bench_folder.hpp"
#include "common/blocking_client.hpp"
#include "common/proc_stats.hpp"
#include "common/rotation.hpp"
#include "common/small_checks.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "domain/ops.hpp"
#include "hubtest/hub_process.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr int kTerminals = 16;
constexpr int kStreams = 64;
constexpr int64_t kLogged = 4000;  // the operations the streams missed
constexpr int kLinesPerCheck = 20;
constexpr int kLinesPerAdd = 4;             // a "CHECK_LINES_ADDED" adds 1…kLinesPerAdd lines
constexpr int kCommands = 150;              // per terminal in each phase, as fast as they go
constexpr auto kPacedRun = 20s;             // each phase at a paced rate
constexpr double kReadRate = 1024 * 1024;   // bytes a second a stream reads: slow, but it keeps up
constexpr int kStreamReceiveBuffer = 8192;  // the terminal's socket: a phone's small window
constexpr double kGoalPeakMiB = 48;         // the storm's highest resident memory, at every pace
constexpr double kGoalAfterMiB = 8;         // above the pre-storm figure, kAfterStorm after the storm
constexpr double kGoalP99Ratio = 2;         // the storm's command p99 within this many times calm's
constexpr double kGoalP99SlackMs = 20;      // and this much more
constexpr auto kReadPause = 5ms;            // the shortest pause of a stream's reader
constexpr auto kSamplePeriod = 50ms;
constexpr auto kAfterStorm = 10s;
constexpr auto kStreamsReady = 60s;  // the cap on waiting for every stream's hello
constexpr auto kReplayCap = 15min;   // the cap on following the replay after the commands

double MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// ---- the hub ----

// The terminals' devices are the owner's, the streams' the kitchen's: the kitchen displays follow every
// operation, each as a small message (the menu's products go to no station), so that the replay's cost is
// what the hub holds to send it rather than the bytes.
struct Hub : bench::SpawnedHub {
  Hub()
      : SpawnedHub(kTerminals + kStreams,
                   [](std::size_t i) {
                     return bench::kLanStaff[i < static_cast<std::size_t>(kTerminals) ? 0 : 2].UserID;
                   },
                   {}) {}
};

// The highest resident memory of the hub while it lives.
struct RssSampler : bench::PeakSampler {
  explicit RssSampler(const Hub& h) : PeakSampler([&h] { return h.Rss(); }, kSamplePeriod) {}
};

// ---- a terminal ----

// An owner's device serving checks of kLinesPerCheck lines, kLinesPerAdd at the most a command.
std::unique_ptr<bench::SmallChecks> Terminal(const bench::SpawnedHub& h, int device) {
  return std::make_unique<bench::SmallChecks>(h.port, h.tokens.at(device), device,
                                              bench::SmallChecks::Shape{kLinesPerCheck, kLinesPerAdd});
}

// Every terminal sends `per` commands, each one every `every` (none: as fast as it goes); each command's
// latency in milliseconds, and the highest seq answered.
struct Load {
  std::vector<double> Millis;
  std::vector<double> StartS;  // each command's start, in seconds from the load's
  int64_t LastSeq = 0;
};

Load Drive(std::vector<std::unique_ptr<bench::SmallChecks>>& ts, int per, std::chrono::milliseconds every) {
  std::vector<std::vector<double>> lat(ts.size()), starts(ts.size());
  std::vector<int64_t> last(ts.size());
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      threads.emplace_back([&, i] {
        auto next = t0 + every * i / ts.size();  // spread over one interval, as a room is
        for (int k = 0; k < per; ++k) {
          if (every.count() > 0) {
            std::this_thread::sleep_until(next);
            next += every;
          }
          const auto a = std::chrono::steady_clock::now();
          starts[i].push_back(std::chrono::duration<double>(a - t0).count());
          last[i] = std::max(last[i], ts[i]->Next());
          lat[i].push_back(MillisSince(a));
        }
      });
    }
  }
  Load out;
  for (std::size_t i = 0; i < ts.size(); ++i) {
    out.Millis.insert(out.Millis.end(), lat[i].begin(), lat[i].end());
    out.StartS.insert(out.StartS.end(), starts[i].begin(), starts[i].end());
    out.LastSeq = std::max(out.LastSeq, last[i]);
  }
  return out;
}

// ---- a kitchen display's stream ----

// How a display reads its stream.
struct Reader {
  const char* Name;
  int ReceiveBuffer;  // the socket's, in bytes; 0: the system's own, which grows as the link allows
  double Rate;        // bytes a second it reads; 0: as fast as it can
};
constexpr Reader kReaders[] = {
    {"weak Wi-Fi", kStreamReceiveBuffer, kReadRate},
    {"as fast as it reads", 0, 0},
    {"paced, a large window", 0, kReadRate},
};

// One terminal's event stream, connected and read on a thread of its own as its reader reads. It notes the
// seq of the last "op" frame and whether a snapshot was asked.
// What a stream's reader has seen of the hub's messages.
struct Seen {
  void Note(std::string_view text) {
    if (text.starts_with(R"({"type":"op")")) {
      const auto p = text.find(R"("seq":)");
      lastSeq = std::stoll(std::string(text.substr(p + 6, 20)));
    } else if (text.starts_with(R"({"type":"hello")")) {
      const auto p = text.find(R"("seq":)");
      helloSeq = std::stoll(std::string(text.substr(p + 6, 20)));
    } else if (text.starts_with(R"({"type":"snapshot-required")")) {
      snapshot = true;
    }
    frames.fetch_add(1);
  }

  std::atomic<int64_t> frames{0}, lastSeq{0}, bytes{0}, helloSeq{-1};
  std::atomic<bool> ended{false}, snapshot{false};
};

struct WeakStream : Seen {
  // With `together`, the handshake waits until every stream of the latch is connected.
  WeakStream(uint16_t port, const std::string& token, const std::string& device, std::string after,
             Reader how = kReaders[0], std::latch* together = nullptr)
      : how(how), reader([this, port, token, device, after = std::move(after), together] {
          run(port, token, device, after, together);
        }) {}
  ~WeakStream() {
    beast::error_code ec;
    ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader.join();
  }
  WeakStream(const WeakStream&) = delete;
  WeakStream& operator=(const WeakStream&) = delete;

  void run(uint16_t port, const std::string& token, const std::string& device, const std::string& after,
           std::latch* together) {
    beast::error_code ec;
    ws.next_layer().open(asio::ip::tcp::v4(), ec);
    if (!ec && how.ReceiveBuffer > 0)
      ws.next_layer().set_option(asio::socket_base::receive_buffer_size(how.ReceiveBuffer), ec);
    if (!ec) ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (together) together->arrive_and_wait();
    if (!ec)
      ws.handshake("127.0.0.1",
                   fmt::format("/hub/v1/events?token={}&device={}&after={}", token, device, after), ec);
    if (ec) {
      ended = true;
      return;
    }
    beast::flat_buffer b;
    double bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      ws.read(b, ec);
      if (ec) {
        ended = true;
        return;
      }
      Note(std::string_view(static_cast<const char*>(b.data().data()), b.size()));
      bytes += static_cast<double>(b.size());
      this->bytes.fetch_add(static_cast<int64_t>(b.size()));
      b.clear();
      if (how.Rate <= 0) continue;
      // Small messages come faster than a pause is worth: the reader pauses once it is a pause ahead.
      const auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(bytes / how.Rate));
      if (due - std::chrono::steady_clock::now() > kReadPause) std::this_thread::sleep_until(due);
    }
  }

  const Reader how;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws{ioc};
  std::jthread reader;  // last: it uses the members above
};

void AwaitHellos(const std::vector<std::unique_ptr<WeakStream>>& streams) {
  const auto cap = std::chrono::steady_clock::now() + kStreamsReady;
  for (const auto& s : streams)
    while (s->frames.load() == 0 && !s->ended.load() && std::chrono::steady_clock::now() < cap)
      std::this_thread::sleep_for(1ms);
}

// The hub's epoch, from the hello of a stream that asks for no replay.
int64_t HubEpoch(const bench::SpawnedHub& h) {
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws{ioc};
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), h.port});
  ws.handshake("127.0.0.1",
               fmt::format("/hub/v1/events?token={}&device={}", h.tokens.at(0), bench::LanDeviceID(0)));
  beast::flat_buffer b;
  ws.read(b);
  const std::string text = beast::buffers_to_string(b.data());
  auto v = json::Parse(text);
  const json::Value* cursor = v ? v->Find("cursor") : nullptr;
  const json::Value* epoch = cursor ? cursor->Find("hubEpoch") : nullptr;
  if (!epoch) throw std::runtime_error("no hello: " + text);
  ws.close(beast::websocket::close_code::normal);
  return std::stoll(epoch->text);
}

// ---- the run ----

void BM_ReconnectStorm(benchmark::State& state) {
  const std::chrono::milliseconds every(state.range(0));
  const Reader how = kReaders[state.range(1)];
  state.SetLabel(how.Name);
  const int per = every.count() > 0 ? static_cast<int>(kPacedRun / every) : kCommands;
  for (auto _ : state) {
    Hub h;
    std::vector<std::unique_ptr<bench::SmallChecks>> ts;
    for (int i = 0; i < kTerminals; ++i) ts.push_back(Terminal(h, i));
    // The log: the terminals build checks until it holds kLogged operations.
    int64_t seq = 0;
    while (seq < kLogged) seq = Drive(ts, static_cast<int>((kLogged - seq) / kTerminals + 1), 0ms).LastSeq;
    const double filled = h.Rss(), settled = h.SettledRss();
    const int64_t epoch = HubEpoch(h);

    const Load ref = Drive(ts, per, every);
    // What the 64 streams cost open, without a replay: their connections, sessions and subscriptions.
    double streamsOpen = 0;
    {
      std::vector<std::unique_ptr<WeakStream>> idle;
      for (int i = 0; i < kStreams; ++i) {
        const int device = kTerminals + i;
        idle.push_back(std::make_unique<WeakStream>(h.port, h.tokens.at(device), bench::LanDeviceID(device),
                                                    fmt::format("{}.{}", epoch, ref.LastSeq)));
      }
      AwaitHellos(idle);
      streamsOpen = h.Rss();
    }
    // The pre-storm figure: the hub as the reference's commands and the idle streams left it, settled.
    const double before = h.SettledRss();
    const std::string after = fmt::format("{}.{}", epoch, ref.LastSeq - kLogged);

    bench::ResetHwm(h.Pid());
    std::optional<RssSampler> sampler(h);
    Load storm;
    std::latch together(kStreams);  // outlives the streams that wait on it
    std::vector<std::unique_ptr<WeakStream>> streams;
    const auto t0 = std::chrono::steady_clock::now();
    std::jthread load([&] { storm = Drive(ts, per, every); });
    for (int i = 0; i < kStreams; ++i) {
      const int device = kTerminals + i;
      streams.push_back(std::make_unique<WeakStream>(h.port, h.tokens.at(device), bench::LanDeviceID(device),
                                                     after, how, &together));
    }
    AwaitHellos(streams);
    // The replay: until every stream has had the operations up to its hello (or was closed, or told to take
    // a snapshot).
    const auto capped = std::chrono::steady_clock::now() + kReplayCap;
    auto replayed = [](const WeakStream& s) {
      return (s.helloSeq.load() >= 0 && s.lastSeq.load() >= s.helloSeq.load()) || s.ended.load() ||
             s.snapshot.load();
    };
    for (const auto& s : streams)
      while (!replayed(*s) && std::chrono::steady_clock::now() < capped) std::this_thread::sleep_for(10ms);
    const double replaySeconds = MillisSince(t0) / 1e3;
    const double replayPeak = sampler->Peak(), replayHwm = h.Hwm(), replayEnd = h.Rss();
    load.join();
    state.SetIterationTime(MillisSince(t0) / 1e3);
    // The storm ends once every stream has had its last operation.
    auto caughtUp = [&](const WeakStream& s) {
      return s.lastSeq.load() >= storm.LastSeq || s.ended.load() || s.snapshot.load();
    };
    for (const auto& s : streams)
      while (!caughtUp(*s) && std::chrono::steady_clock::now() < capped) std::this_thread::sleep_for(10ms);
    const double stormPeak = sampler->Peak(), stormHwm = h.Hwm();
    sampler.reset();
    std::this_thread::sleep_for(kAfterStorm);
    const double afterStorm = h.Rss();

    std::vector<double> got, bytes;
    double whole = 0;
    double ended = 0, snapshots = 0;
    for (const auto& s : streams) {
      got.push_back(static_cast<double>(std::max<int64_t>(0, s->lastSeq.load() - (ref.LastSeq - kLogged))));
      ended += s->ended.load() ? 1 : 0;
      snapshots += s->snapshot.load() ? 1 : 0;
      whole += s->lastSeq.load() >= storm.LastSeq ? 1 : 0;
      bytes.push_back(static_cast<double>(s->bytes.load()));
    }
    streams.clear();

    // The commands of the storm are those sent while the streams replayed.
    std::vector<double> during;
    for (std::size_t i = 0; i < storm.Millis.size(); ++i)
      if (storm.StartS[i] < replaySeconds) during.push_back(storm.Millis[i]);
    const double refP99 = bench::Quantile(ref.Millis, 0.99), stormP99 = bench::Quantile(during, 0.99);
    state.counters["ref_p50_ms"] = bench::Quantile(ref.Millis, 0.5);
    state.counters["ref_p99_ms"] = refP99;
    state.counters["ref_max_ms"] = bench::Quantile(ref.Millis, 1);
    state.counters["storm_commands"] = static_cast<double>(during.size());
    state.counters["storm_p50_ms"] = bench::Quantile(during, 0.5);
    state.counters["storm_p99_ms"] = stormP99;
    state.counters["storm_max_ms"] = bench::Quantile(during, 1);
    state.counters["goal_p99_ms"] = kGoalP99Ratio * refP99 + kGoalP99SlackMs;
    state.counters["rss_idle_MiB"] = h.idleMiB;
    state.counters["rss_filled_MiB"] = filled;
    state.counters["rss_settled_MiB"] = settled;
    state.counters["rss_streams_open_MiB"] = streamsOpen;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_replay_MiB"] = replayPeak;
    state.counters["hwm_replay_MiB"] = replayHwm;
    state.counters["rss_replayed_MiB"] = replayEnd;
    state.counters["rss_storm_MiB"] = stormPeak;
    state.counters["hwm_storm_MiB"] = stormHwm;
    state.counters["goal_peak_MiB"] = kGoalPeakMiB;
    state.counters["rss_after_MiB"] = afterStorm;
    state.counters["goal_after_MiB"] = before + kGoalAfterMiB;
    state.counters["replay_s"] = replaySeconds;
    state.counters["got_min"] = bench::Quantile(got, 0);
    state.counters["got_all"] = whole;
    state.counters["stream_MiB"] = bench::SpreadOf(bytes).Median / (1024 * 1024);
    state.counters["streams_ended"] = ended;
    state.counters["snapshots"] = snapshots;
    bench::NoteLoad(state);
  }
}
BENCHMARK(BM_ReconnectStorm)
    ->ArgsProduct({{0, 250, 1000}, {0, 1, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- the replay over weak Wi-Fi, at the stream cap ----

// A kitchen display on weak Wi-Fi as a browser's socket reads it: a receive buffer of kWiFiReceiveBuffer, and
// every kWiFiEvery one read of at most kWiFiChunk bytes, whatever the messages in them. The frames are taken
// apart here (the hub's are not masked) and a ping is answered, so that nothing but the socket's pace decides
// what the hub holds.
constexpr int kWiFiReceiveBuffer = 8192;
constexpr std::size_t kWiFiChunk = 4096;
constexpr auto kWiFiEvery = 50ms;
constexpr auto kWiFiCommandEvery = 250ms;  // the one terminal's pace beside the streams

struct WiFiStream : Seen {
  WiFiStream(uint16_t port, const std::string& token, const std::string& device, std::string after,
             std::latch* together)
      : reader([this, port, token, device, after = std::move(after), together] {
          run(port, token, device, after, together);
        }) {}
  ~WiFiStream() {
    beast::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader.join();
  }
  WiFiStream(const WiFiStream&) = delete;
  WiFiStream& operator=(const WiFiStream&) = delete;

  void run(uint16_t port, const std::string& token, const std::string& device, const std::string& after,
           std::latch* together) {
    beast::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(kWiFiReceiveBuffer), ec);
    if (!ec) socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    together->arrive_and_wait();
    const std::string upgrade = fmt::format(
        "GET /hub/v1/events?token={}&device={}&after={} HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
        token, device, after);
    if (!ec) asio::write(socket, asio::buffer(upgrade), ec);
    std::string in;
    std::array<char, kWiFiChunk> chunk{};
    // The answer to the upgrade, read as fast as it comes; what follows it is the first frames.
    while (!ec && in.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      in.append(chunk.data(), n);
    }
    if (ec || !in.starts_with("HTTP/1.1 101")) {
      ended = true;
      return;
    }
    in.erase(0, in.find("\r\n\r\n") + 4);
    std::string message;
    for (auto next = std::chrono::steady_clock::now();;) {
      if (!takeFrames(in, message)) {
        ended = true;
        return;
      }
      std::this_thread::sleep_until(next);
      next += kWiFiEvery;
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) {
        ended = true;
        return;
      }
      in.append(chunk.data(), n);
      bytes.fetch_add(static_cast<int64_t>(n));
    }
  }

  // Takes the whole frames at the front of `in`; false at a close frame or when a pong cannot be sent.
  bool takeFrames(std::string& in, std::string& message) {
    std::size_t at = 0;
    for (;;) {
      if (in.size() - at < 2) break;
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
      const bool fin = (p[0] & 0x80) != 0;
      const int opcode = p[0] & 0x0f;
      std::size_t head = 2;
      uint64_t len = p[1] & 0x7f;
      if (len == 126) {
        if (in.size() - at < 4) break;
        len = (uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (in.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      if (in.size() - at < head + len) break;
      const std::string_view payload(in.data() + at + head, len);
      at += head + len;
      if (opcode == 0x8) return false;
      if (opcode == 0x9) {
        // A pong carries the ping's payload, masked (a zero mask) as every frame of a client is.
        std::string pong{static_cast<char>(0x8a), static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
        pong.append(payload);
        beast::error_code ec;
        asio::write(socket, asio::buffer(pong), ec);
        if (ec) return false;
        continue;
      }
      if (opcode != 0x1 && opcode != 0x0) continue;
      message.append(payload);
      if (!fin) continue;
      Note(message);
      message.clear();
    }
    in.erase(0, at);
    return true;
  }

  asio::io_context ioc;
  asio::ip::tcp::socket socket{ioc};
  std::jthread reader;  // last: it uses the members above
};

// The highest resident memory while it lives, and when it was first seen, from the sampler's start.
class TimedPeak {
 public:
  explicit TimedPeak(const bench::SpawnedHub& h)
      : t0_(std::chrono::steady_clock::now()), thread_([this, &h](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const double now = h.Rss();
            if (now > peak_.load()) {
              peak_ = now;
              at_ = MillisSince(t0_) / 1e3;
            }
            std::this_thread::sleep_for(kSamplePeriod);
          }
        }) {}
  double Peak() const { return peak_.load(); }
  double At() const { return at_.load(); }

 private:
  std::chrono::steady_clock::time_point t0_;
  std::atomic<double> peak_{0}, at_{0};
  std::jthread thread_;  // last: it writes the peak
};

// One terminal's commands, one every kWiFiCommandEvery until the end; the highest seq answered.
class PacedTerminal {
 public:
  explicit PacedTerminal(bench::SmallChecks& t)
      : thread_([this, &t](std::stop_token stop) {
          for (auto next = std::chrono::steady_clock::now(); !stop.stop_requested();
               next += kWiFiCommandEvery) {
            std::this_thread::sleep_until(next);
            last_ = std::max(last_.load(), t.Next());
          }
        }) {}
  // Stops after the command under way.
  int64_t Stop() {
    thread_.request_stop();
    thread_.join();
    return last_.load();
  }

 private:
  std::atomic<int64_t> last_{0};
  std::jthread thread_;
};

// BM_WeakWiFiReplay: the log filled with kLogged operations by the terminals (checks of up to kLinesPerCheck
// lines), kStreams kitchen displays (the hub's cap of event streams open at once) connect at one instant with
// `after` the epoch's first operation, beside one terminal's command every kWiFiCommandEvery: first as fast
// as they read (the reference), then, once those are closed and the hub settled, each on weak Wi-Fi
// (WiFiStream). Counters: rss_before_MiB the settled figure before each (the second's), ref_peak_MiB and
// ref_replay_s the fast streams' highest sample and the time until each had the operations up to its hello,
// wifi_peak_MiB, wifi_peak_at_s (from the storm's start), wifi_hwm_MiB (the kernel's high-water mark, reset
// at the start), wifi_replay_s the same for the weak ones, wifi_KiB_per_stream what the peak holds above the
// pre-storm figure for each stream, beside goal_peak_MiB; wifi_after_MiB kAfterStorm after every stream had
// the terminal's last operation; got_min, got_all, streams_ended and snapshots as in BM_ReconnectStorm, of
// the weak streams.
void BM_WeakWiFiReplay(benchmark::State& state) {
  constexpr int first = kTerminals;  // the streams' first device
  for (auto _ : state) {
    Hub h;
    std::vector<std::unique_ptr<bench::SmallChecks>> ts;
    for (int i = 0; i < kTerminals; ++i) ts.push_back(Terminal(h, i));
    int64_t seq = 0;
    while (seq < kLogged) seq = Drive(ts, static_cast<int>((kLogged - seq) / kTerminals + 1), 0ms).LastSeq;
    const int64_t epoch = HubEpoch(h);
    const std::string after = fmt::format("{}.0", epoch);

    // The reference: the same replay read as fast as the streams go.
    const double refBefore = h.SettledRss();
    double refPeak = 0, refReplay = 0;
    {
      PacedTerminal paced(*ts[0]);
      std::optional<bench::PeakSampler> sampler(
          std::in_place, [&h] { return h.Rss(); }, kSamplePeriod);
      std::latch together(kStreams);
      std::vector<std::unique_ptr<WeakStream>> streams;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kStreams; ++i) {
        const int device = first + i;
        streams.push_back(std::make_unique<WeakStream>(
            h.port, h.tokens.at(device), bench::LanDeviceID(device), after, kReaders[1], &together));
      }
      AwaitHellos(streams);
      const auto capped = std::chrono::steady_clock::now() + kReplayCap;
      for (const auto& s : streams)
        while (!(s->helloSeq.load() >= 0 && s->lastSeq.load() >= s->helloSeq.load()) && !s->ended.load() &&
               !s->snapshot.load() && std::chrono::steady_clock::now() < capped)
          std::this_thread::sleep_for(10ms);
      refReplay = MillisSince(t0) / 1e3;
      refPeak = sampler->Peak();
      (void)paced.Stop();
    }

    const double before = h.SettledRss();
    bench::ResetHwm(h.Pid());
    PacedTerminal paced(*ts[0]);
    std::optional<TimedPeak> sampler(h);
    std::latch together(kStreams);
    std::vector<std::unique_ptr<WiFiStream>> streams;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kStreams; ++i) {
      const int device = first + i;
      streams.push_back(std::make_unique<WiFiStream>(h.port, h.tokens.at(device), bench::LanDeviceID(device),
                                                     after, &together));
    }
    const auto capped = std::chrono::steady_clock::now() + kReplayCap;
    auto replayed = [](const WiFiStream& s) {
      return (s.helloSeq.load() >= 0 && s.lastSeq.load() >= s.helloSeq.load()) || s.ended.load() ||
             s.snapshot.load();
    };
    for (const auto& s : streams)
      while (!replayed(*s) && std::chrono::steady_clock::now() < capped) std::this_thread::sleep_for(10ms);
    const double replaySeconds = MillisSince(t0) / 1e3;
    const int64_t last = paced.Stop();
    for (const auto& s : streams)
      while (s->lastSeq.load() < last && !s->ended.load() && !s->snapshot.load() &&
             std::chrono::steady_clock::now() < capped)
        std::this_thread::sleep_for(10ms);
    state.SetIterationTime(MillisSince(t0) / 1e3);
    const double peak = sampler->Peak(), peakAt = sampler->At(), hwm = h.Hwm();
    sampler.reset();
    std::this_thread::sleep_for(kAfterStorm);
    const double afterStorm = h.Rss();

    std::vector<double> got, bytes;
    double whole = 0, ended = 0, snapshots = 0;
    for (const auto& s : streams) {
      got.push_back(static_cast<double>(s->lastSeq.load()));
      ended += s->ended.load() ? 1 : 0;
      snapshots += s->snapshot.load() ? 1 : 0;
      whole += s->lastSeq.load() >= last ? 1 : 0;
      bytes.push_back(static_cast<double>(s->bytes.load()));
    }
    streams.clear();

    state.counters["ref_before_MiB"] = refBefore;
    state.counters["ref_peak_MiB"] = refPeak;
    state.counters["ref_replay_s"] = refReplay;
    state.counters["rss_before_MiB"] = before;
    state.counters["wifi_peak_MiB"] = peak;
    state.counters["wifi_peak_at_s"] = peakAt;
    state.counters["wifi_hwm_MiB"] = hwm;
    state.counters["wifi_replay_s"] = replaySeconds;
    state.counters["wifi_KiB_per_stream"] = (peak - before) * 1024 / kStreams;
    state.counters["goal_peak_MiB"] = kGoalPeakMiB;
    state.counters["wifi_after_MiB"] = afterStorm;
    state.counters["got_min"] = bench::Quantile(got, 0);
    state.counters["got_all"] = whole;
    state.counters["stream_MiB"] = bench::SpreadOf(bytes).Median / (1024 * 1024);
    state.counters["streams_ended"] = ended;
    state.counters["snapshots"] = snapshots;
    bench::NoteLoad(state);
  }
}
BENCHMARK(BM_WeakWiFiReplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

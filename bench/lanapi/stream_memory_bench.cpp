// What event streams behind large operations cost the built hub in memory: the Release binary is spawned on a
// seeded READY data folder with the owner's devices only, claimed by the fake cloud on loopback that
// acknowledges its pushes (common/spawned_hub.hpp). One terminal opens a check of kLines lines, and then,
// each phase on a hub of its own, in alternating repetitions:
//
//   slow      kStreams streams of the owner's view are open, each on a small receive buffer and read at
//             kSlowRate, far below what the operations weigh, while the terminal sends kOps commands on
//             the check, each an operation that carries it whole: most of them wait unsent in every stream,
//             within SendBuffer (256). A terminal that reads nothing at all is cut at the 10 s write
//             deadline, and the hub takes longer than that for 256 operations of such a check, so the
//             terminals that hold the most are those that read just enough to keep the deadline from
//             passing: the socket takes more of a write only once a third of its send buffer (4 MiB on
//             loopback) has drained. Each also sends a message now and then, as the read deadline asks.
//             The cloud refuses the pushes of a phase (503): each push it acknowledged would be a "sync"
//             message to every stream, which counts against SendBuffer as the operations do.
//   reading   the same with every stream read as fast as it comes
//
//   BM_StreamMemory   counters, each with its range over the repetitions: rss_idle_MiB the hub after
//                     start-up; rss_open_MiB with the streams open before the commands; hwm_slow_MiB and
//                     hwm_reading_MiB the kernel's high-water mark over each phase (reset when its streams
//                     have opened) and rss_slow_MiB, rss_reading_MiB at its end; slow_above_open_MiB and
//                     reading_above_open_MiB the mark above the open streams, beside waiting_MiB, what one
//                     copy of each message that waited in a slow stream weighs (frame_bytes, the size of the
//                     terminal's answer, which carries the same check, times waiting, the operations each
//                     slow stream had not taken off its socket by the figure, less the 4 MiB its kernel
//                     buffers hold), and every_stream_copy_MiB, kStreams copies of that; slow_s the longest
//                     slow phase, from its first command to its figure; streams_left the fewest of the slow
//                     streams the hub held open at the figure, which must be kStreams; load_1m the
//                     machine's load beside the figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking_client.hpp"
#include "common/proc_stats.hpp"
#include "common/rotation.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "common/stream_client.hpp"
#include "domain/ops.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;

constexpr int kStreams = 64;
constexpr int kLines = 500;
constexpr int kLinesPerAdd = 50;  // the most a "CHECK_LINES_ADDED" takes
constexpr int kOps = 256;
constexpr int kRepetitions = 3;
constexpr double kSlowRate = 256 * 1024;          // bytes a second a slow stream reads
constexpr double kKernelHolds = 4 * 1024 * 1024;  // the most a stream's socket buffers hold on loopback
constexpr auto kWordEvery = 20s;                  // a slow terminal's sign of life, within the read deadline
constexpr auto kEventCap = 120s;                  // the cap on waiting for a stream's hello or last operation
constexpr auto kQuiet = 200ms;   // the hub has taken every operation once it used no CPU for this long
constexpr auto kSettle = 200ms;  // for the slow streams, whose writes keep the hub busy

// The terminal is device 0, the streams devices 1…kStreams, all the owner's.
struct Hub : bench::SpawnedHub {
  Hub() : SpawnedHub(1 + kStreams, 1 + kStreams) {}
};

// The owner's terminal, on a check of kLines lines.
class Terminal {
 public:
  explicit Terminal(const Hub& h) : conn_(h.port), token_(h.tokens.at(0)), device_(bench::LanDeviceID(0)) {
    check_ = ids::NewV7();  // the one check of the run
    send("CHECK_OPENED",
         fmt::format(R"({{"checkId":"{}","orderType":"DINE_IN","tableId":null,"guestCount":2}})", check_));
    for (int added = 0; added < kLines; added += kLinesPerAdd) {
      std::string lines;
      for (int i = 0; i < kLinesPerAdd; ++i)
        lines += fmt::format(
            R"({}{{"lineId":"{}","productId":"{}","quantity":{},"optionIds":[],"hold":false}})", i ? "," : "",
            ids::NewV7(), bench::LanProductID((added + i) % bench::kLanProducts), 1 + i % 3);
      send("CHECK_LINES_ADDED", fmt::format(R"({{"checkId":"{}","lines":[{}]}})", check_, lines));
    }
  }
  // kOps operations that carry the whole check; the seq of the last.
  int64_t Touch() {
    int64_t seq = 0;
    for (int n = 0; n < kOps; ++n)
      seq = send("CHECK_DETAILS_UPDATED",
                 fmt::format(R"({{"checkId":"{}","guestCount":{}}})", check_, 1 + ++sent_ % 9));
    return seq;
  }
  // The bytes of the last answer, which carries the whole check as the owner's messages do.
  std::size_t AnswerBytes() const { return answerBytes_; }

 private:
  int64_t send(std::string_view type, const std::string& payload) {
    const std::string answer = conn_.command(
        token_, device_,
        fmt::format(R"({{"commandId":"{}","type":"{}","payload":{}}})", ids::NewV7(), type, payload));
    domain::CommandResult r;
    if (!json::DecodeLenient(answer, r) || r.Seq <= 0)
      throw std::runtime_error(fmt::format("unexpected answer to {}: {}", type, answer.substr(0, 200)));
    answerBytes_ = answer.size();
    return r.Seq;
  }
  bench::Conn conn_;
  std::string token_, device_, check_;
  int64_t sent_ = 0;
  std::size_t answerBytes_ = 0;
};

using Streams = std::vector<std::unique_ptr<bench::StreamClient>>;

Streams Open(const Hub& h, bool slow) {
  Streams out;
  for (int i = 1; i <= kStreams; ++i)
    out.push_back(
        std::make_unique<bench::StreamClient>(h.port, h.tokens.at(i), bench::LanDeviceID(i), slow, false));
  return out;
}

// Reads each slow stream's socket at kSlowRate, raw bytes, and sends a message every kWordEvery, until it
// ends; then the fewest bytes a stream was read.
class Trickle {
 public:
  explicit Trickle(const Streams& streams)
      : thread_([this, &streams](std::stop_token stop) {
          std::vector<char> buf(static_cast<std::size_t>(kSlowRate));
          const auto t0 = std::chrono::steady_clock::now();
          auto lastWord = t0;
          std::vector<double> taken(streams.size());
          for (const auto& s : streams) s->ws.next_layer().non_blocking(true);
          while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            const double due = kSlowRate * std::chrono::duration<double>(now - t0).count();
            for (std::size_t i = 0; i < streams.size(); ++i) {
              boost::beast::error_code ec;
              const auto want = static_cast<std::size_t>(std::clamp(due - taken[i], 0.0, kSlowRate));
              if (want > 0)
                taken[i] += static_cast<double>(
                    streams[i]->ws.next_layer().read_some(boost::asio::buffer(buf.data(), want), ec));
            }
            fewest_ = *std::min_element(taken.begin(), taken.end());
            if (now - lastWord >= kWordEvery) {
              lastWord = now;
              for (const auto& s : streams) {
                boost::beast::error_code ec;
                s->ws.next_layer().non_blocking(false);
                s->ws.write(boost::asio::buffer(std::string_view("?")), ec);
                s->ws.next_layer().non_blocking(true);
              }
            }
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  double Fewest() const { return fewest_.load(); }

 private:
  std::atomic<double> fewest_{0};
  std::jthread thread_;  // last: it writes fewest_
};

// How many of the streams the hub still holds open: the connections from the hub's port to theirs that are
// established (one the hub has closed is not, whatever it still has to send), of either address family,
// since the hub listens on both.
int StillOpen(const Hub& h, const Streams& streams) {
  std::set<unsigned> ports;
  for (const auto& s : streams) ports.insert(s->ws.next_layer().local_endpoint().port());
  const auto port = [](const std::string& address) {
    return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  int open = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", h.Pid(), table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "01" && port(local) == h.port && ports.contains(port(remote))) ++open;
    }
  }
  return open;
}

// Waits until every stream has had its hello, or (each) the operation seq.
template <class Reached>
void AwaitAll(const Streams& streams, Reached reached, std::string_view what) {
  const auto cap = std::chrono::steady_clock::now() + kEventCap;
  for (const auto& s : streams)
    while (!reached(*s)) {
      if (s->ended.load() || std::chrono::steady_clock::now() > cap)
        throw std::runtime_error(fmt::format("a stream ended or waited too long for {}", what));
      std::this_thread::sleep_for(1ms);
    }
}

// Waits until the hub has used no CPU for kQuiet: its streams have taken every operation.
void AwaitQuiet(const Hub& h) {
  const auto cap = std::chrono::steady_clock::now() + kEventCap;
  double before = bench::RunTimeUs(h.Pid());
  for (;;) {
    std::this_thread::sleep_for(kQuiet);
    const double now = bench::RunTimeUs(h.Pid());
    if (now - before < 1000 || std::chrono::steady_clock::now() > cap) return;  // under 1 ms of CPU
    before = now;
  }
}

struct Figures {
  double Idle = 0, Open = 0, Hwm = 0, Rss = 0, Seconds = 0, FrameBytes = 0, Read = 0;
  int StreamsLeft = 0;
};

// One phase on a hub of its own, so that what malloc kept of an earlier phase is not counted in the next.
Figures Phase(bool slow) {
  Hub h;
  Terminal t(h);
  // Every acknowledged push is a "sync" message to every stream, and a live one: the cloud refuses the
  // phase's pushes, so that the streams hold the operations alone.
  h.cloud->Script("/pos/hub/push", testing::CloudScript{.Status = 503, .Times = 0});
  Streams streams = Open(h, slow);
  std::optional<Trickle> trickle;
  if (slow) {
    trickle.emplace(streams);
  } else {
    AwaitAll(
        streams, [](const bench::StreamClient& s) { return s.frames.load() > 0; }, "its hello");
  }
  AwaitQuiet(h);  // the slow ones have had their hello too
  Figures f{.Idle = h.idleMiB, .Open = h.Rss()};
  bench::ResetHwm(h.Pid());
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t last = t.Touch();
  if (slow) {
    // The streams hold the most now: the operations came faster than they read. The forwarders take the
    // last one within the settling time; the high-water mark covers the moment whenever it was.
    std::this_thread::sleep_for(kSettle);
    f.Read = trickle->Fewest();
  } else {
    AwaitAll(
        streams, [last](const bench::StreamClient& s) { return s.lastSeq.load() >= last; },
        "the last operation");
  }
  f.Hwm = h.Hwm();
  f.Rss = h.Rss();
  f.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.FrameBytes = static_cast<double>(t.AnswerBytes());
  f.StreamsLeft = StillOpen(h, streams);
  return f;
}

void BM_StreamMemory(benchmark::State& state) {
  for (auto _ : state) {
    bench::Rotation r(2);
    std::vector<Figures> slow, reading;
    for (int k = 0; k < kRepetitions; ++k) {
      r.Run({[&] {
               slow.push_back(Phase(true));
               return slow.back().Hwm;
             },
             [&] {
               reading.push_back(Phase(false));
               return reading.back().Hwm;
             }});
    }
    std::vector<double> idle, open, rssSlow, rssReading, aboveSlow, aboveReading, waiting;
    double longest = 0;
    int left = kStreams;
    for (const Figures& f : slow) {
      left = std::min(left, f.StreamsLeft);
      idle.push_back(f.Idle);
      open.push_back(f.Open);
      rssSlow.push_back(f.Rss);
      aboveSlow.push_back(f.Hwm - f.Open);
      waiting.push_back(kOps - (f.Read + kKernelHolds) / f.FrameBytes);
      longest = std::max(longest, f.Seconds);
    }
    for (const Figures& f : reading) {
      idle.push_back(f.Idle);
      open.push_back(f.Open);
      rssReading.push_back(f.Rss);
      aboveReading.push_back(f.Hwm - f.Open);
    }
    if (left < kStreams) state.SkipWithError("the hub closed slow streams before the figure");
    bench::SetSpread(state, "rss_idle_MiB", bench::SpreadOf(idle));
    bench::SetSpread(state, "rss_open_MiB", bench::SpreadOf(open));
    bench::SetSpread(state, "hwm_slow_MiB", r.Of(0));
    bench::SetSpread(state, "hwm_reading_MiB", r.Of(1));
    bench::SetSpread(state, "rss_slow_MiB", bench::SpreadOf(rssSlow));
    bench::SetSpread(state, "rss_reading_MiB", bench::SpreadOf(rssReading));
    bench::SetSpread(state, "slow_above_open_MiB", bench::SpreadOf(aboveSlow));
    bench::SetSpread(state, "reading_above_open_MiB", bench::SpreadOf(aboveReading));
    const double frameBytes = slow.front().FrameBytes;
    const double waits = bench::SpreadOf(waiting).Median;
    const double waitingMiB = waits * frameBytes / (1024.0 * 1024.0);
    state.counters["frame_bytes"] = frameBytes;
    state.counters["waiting"] = waits;
    state.counters["waiting_MiB"] = waitingMiB;
    state.counters["every_stream_copy_MiB"] = kStreams * waitingMiB;
    state.counters["slow_s"] = longest;
    state.counters["streams_left"] = left;
    bench::NoteLoad(state);
  }
}
BENCHMARK(BM_StreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

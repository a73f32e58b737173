// What open event streams cost the built hub per operation, from the hub's own CPU time: the Release binary
// is spawned, claimed by the tests' fake cloud on loopback that acknowledges its pushes, on a seeded READY
// data folder of a restaurant with a floor staff (an owner, a manager, two
// cashiers, four waiters who see only their own tables, two kitchen displays of one station each, the menu
// split between the two stations), and in one run on the same hub, alternating:
//
//   reference   the terminals send commands with no event stream open
//   streams     the same commands with kStreams streams open, of the staff's devices in turn, each read as
//               fast as it comes; the figure is taken once every stream has received the last operation
//
// The terminals are the owner's, each a keep-alive connection building small checks (opened, lines added a
// few at a time, fired, paid by card, closed), one command at a time.
//
//   BM_StreamCost/terminals:T/thread_each:E/rate:R   T terminals send at once, as fast as they go (R 0) or R
//                     commands a second between them, in turn (a restaurant's pace, where each operation is
//                     a frame of its own); the streams are read on one thread (E 0) or each on its own (E 1,
//                     see Streams). Counters: ref_cpu_us and streams_cpu_us
//                     the hub's CPU time (utime + stime of /proc/<pid>/stat, every thread) per operation,
//                     with their ranges over the repetitions; per_stream_op_us their difference per operation
//                     and open stream (the median of the repetitions' own, and its range), beside
//                     goal_per_stream_op_us; send_floor_us what one send() of a frame of
//                     frame_bytes (the mean of the streams' frames) costs the sending thread alone on this
//                     machine, to loopback connections read the same way, measured in the same rotation: the
//                     part of each stream's cost the hub cannot cut but by sending less often; ops the
//                     operations of each phase; ops_per_s the rate the terminals kept and ops_per_frame the
//                     operations each frame carried (the medians of the repetitions with streams); load_1m
//                     the machine's load beside the figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "common/bench_folder.hpp"
#include "common/blocking_client.hpp"
#include "common/proc_stats.hpp"
#include "common/ready_hub.hpp"
#include "common/rotation.hpp"
#include "common/small_checks.hpp"
#include "common/spawned_hub.hpp"
#include "common/staff.hpp"
#include "domain/device.hpp"
#include "domain/instant.hpp"
#include "domain/ops.hpp"
#include "hubtest/hub_process.hpp"
#include "ids/ids.hpp"
#include "json/json.hpp"
#include "store/db.hpp"
#include "store/tx.hpp"

namespace {

using namespace hub;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr int kStreams = 64;
constexpr int kTerminalDevices = 8;  // the owner's devices that send commands, the first of the devices
constexpr int kOpsPerPhase = 480;    // the operations of each phase, over all terminals
constexpr int kRepetitions = 5;
constexpr int kLinesPerCheck = 8;
constexpr int kLinesPerAdd = 3;  // a "CHECK_LINES_ADDED" adds 1…kLinesPerAdd lines
constexpr double kGoalPerStreamOpUs = 20;
// A busy restaurant's commands a second, spread over its terminals: at that pace each operation leaves as a
// frame of its own.
constexpr int kRestaurantRate = 320;
constexpr auto kEventCap = 120s;  // the cap on waiting for a stream's hello or last operation

constexpr std::string_view kRestaurant = "5a1e6f0c-8d2b-4c7e-a1f3-9b8d7c6e5f4a";
constexpr std::string_view kOven = "5a000000-0000-4000-8000-0000000000a1";
constexpr std::string_view kBar = "5a000000-0000-4000-8000-0000000000b2";

struct Member {
  std::string_view UserID, Role, Station;
};
constexpr Member kOwner{"f0000000-0000-4000-8000-000000000001", "OWNER", ""};
// The staff whose devices open the streams, in turn.
constexpr Member kFloor[] = {
    {"f0000000-0000-4000-8000-000000000011", "WAITER", ""},
    {"f0000000-0000-4000-8000-000000000012", "WAITER", ""},
    {"f0000000-0000-4000-8000-000000000013", "WAITER", ""},
    {"f0000000-0000-4000-8000-000000000014", "WAITER", ""},
    {"f0000000-0000-4000-8000-000000000021", "CASHIER", ""},
    {"f0000000-0000-4000-8000-000000000022", "CASHIER", ""},
    {"f0000000-0000-4000-8000-000000000031", "KITCHEN", kOven},
    {"f0000000-0000-4000-8000-000000000032", "KITCHEN", kBar},
    {"f0000000-0000-4000-8000-000000000041", "MANAGER", ""},
    {kOwner.UserID, kOwner.Role, ""},
};

const Member& MemberOf(int device) {
  return device < kTerminalDevices ? kOwner : kFloor[(device - kTerminalDevices) % std::size(kFloor)];
}

domain::MasterData Restaurant() {
  domain::MasterData m = bench::EmptyRestaurant(kRestaurant);
  m.Config.Settings.WaiterSeesAllTables = false;
  for (std::string_view s : {kOven, kBar})
    m.Config.Stations.push_back(domain::Station{
        .ID = std::string(s), .Name = "İstasyon", .SortOrder = 0, .Active = true, .PrinterID = {}});
  m.Config.CategorySettings = {
      domain::CategorySetting{.Category = "Ana yemek", .StationID = std::string(kOven), .SortOrder = 0},
      domain::CategorySetting{.Category = "İçecek", .StationID = std::string(kBar), .SortOrder = 1}};
  std::vector<Member> staff(std::begin(kFloor), std::end(kFloor) - 1);  // the owner closes the list
  staff.push_back(kOwner);
  for (const Member& p : staff) {
    domain::StaffMember s{.UserID = std::string(p.UserID),
                          .FullName = "Personel",
                          .RestaurantStaffRole = std::string(p.Role),
                          .KitchenStationIDs = {},
                          .Status = "ACTIVE",
                          .UpdatedAt = ""};
    if (!p.Station.empty()) s.KitchenStationIDs.emplace_back(p.Station);
    m.Staff.push_back(std::move(s));
  }
  for (int i = 0; i < bench::kLanProducts; ++i)
    m.Products.push_back(domain::MenuProduct{.ID = bench::LanProductID(i),
                                             .Name = fmt::format("Ürün {}", i),
                                             .Category = i < bench::kLanProducts / 2 ? "Ana yemek" : "İçecek",
                                             .PriceKurus = 4500 + 500 * i,
                                             .Active = true});
  return m;
}

// ---- the hub ----

// Claimed by the fake cloud, which acknowledges its pushes (common/spawned_hub.hpp); the terminals' devices
// the owner's, the streams' of the staff in turn.
struct Hub : bench::SpawnedHub {
  Hub()
      : SpawnedHub(
            kTerminalDevices + kStreams, [](std::size_t i) { return MemberOf(static_cast<int>(i)).UserID; },
            [](const std::string& file) {
              bench::SeedReady(file, bench::kLanHub, Restaurant());
              return bench::SeededLog{};
            }) {}

  // The CPU time of every thread of the hub, living or ended, in microseconds.
  double CpuMicros() const { return bench::CpuOf(Pid()).Us(); }
};

// ---- a terminal ----

// An owner's device building checks of kLinesPerCheck lines, kLinesPerAdd at the most a command.
std::unique_ptr<bench::SmallChecks> Terminal(const Hub& h, int device) {
  return std::make_unique<bench::SmallChecks>(h.port, h.tokens.at(device), device,
                                              bench::SmallChecks::Shape{kLinesPerCheck, kLinesPerAdd});
}

// Every terminal sends `per` commands, as fast as it goes or, at `rate` commands a second over all of them,
// in turn: terminal i its k-th command at (k·T + i) / rate from the start, or at once when it is behind. The
// highest seq answered.
int64_t Drive(std::vector<std::unique_ptr<bench::SmallChecks>>& ts, int per, double rate) {
  std::vector<int64_t> last(ts.size());
  {
    const auto t0 = std::chrono::steady_clock::now();
    const double n = static_cast<double>(ts.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ts.size(); ++i)
      threads.emplace_back([&, i] {
        for (int k = 0; k < per; ++k) {
          if (rate > 0)
            std::this_thread::sleep_until(
                t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>((k * n + static_cast<double>(i)) / rate)));
          last[i] = std::max(last[i], ts[i]->Next());
        }
      });
  }
  return *std::max_element(last.begin(), last.end());
}

// ---- the streams ----

// One device's event stream: it notes the seq of the last "op" frame and whether the hello has come.
struct Stream {
  explicit Stream(asio::io_context& ioc) : ws(ioc) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool Open(uint16_t port, const std::string& token, const std::string& device) {
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) ws.handshake("127.0.0.1", fmt::format("/hub/v1/events?token={}&device={}", token, device), ec);
    if (ec) ended = true;
    return !ec;
  }
  // Takes note of one frame.
  void Note() {
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (text.starts_with(R"({"type":"op")")) {
      const auto p = text.find(R"("seq":)");
      lastSeq = std::stoll(std::string(text.substr(p + 6, 20)));
    }
    frames.fetch_add(1);
    bytes.fetch_add(static_cast<int64_t>(buf.size()));
    buf.clear();
  }
  // Reads on the io_context's thread, frame after frame, until the connection ends.
  void ReadAsync() {
    ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      Note();
      ReadAsync();
    });
  }
  // Reads on the calling thread until the connection ends.
  void ReadHere() {
    for (;;) {
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) {
        ended = true;
        return;
      }
      Note();
    }
  }

  beast::websocket::stream<asio::ip::tcp::socket> ws;
  beast::flat_buffer buf;
  std::atomic<int64_t> frames{0}, lastSeq{0}, bytes{0};
  std::atomic<bool> ended{false};
};

// The open streams and their readers: every stream on one thread, as the hub meets terminals that are
// machines of their own, or each on a thread of its own. On loopback the hub's send runs the receiving end's
// TCP input and wakes its reader; a reader that sleeps in its own thread costs the hub a wake-up across
// CPUs per frame, which no terminal on the LAN does, while one thread already awake for the frames of the
// others mostly does not.
class Streams {
 public:
  Streams(const Hub& h, int n, bool threadEach) {
    for (int i = 0; i < n; ++i) {
      const int device = kTerminalDevices + i;
      list_.push_back(std::make_unique<Stream>(ioc_));
      if (!list_.back()->Open(h.port, h.tokens.at(device), bench::LanDeviceID(device)))
        throw std::runtime_error("a stream did not open");
    }
    if (threadEach) {
      for (auto& s : list_) threads_.emplace_back([&s] { s->ReadHere(); });
    } else {
      for (auto& s : list_) s->ReadAsync();
      threads_.emplace_back([this] { ioc_.run(); });
    }
  }
  ~Streams() {
    for (auto& s : list_) {
      // Ends every read under way, on whichever thread it waits.
      (void)::shutdown(s->ws.next_layer().native_handle(), SHUT_RDWR);
    }
    threads_.clear();  // joined
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The bytes of every frame received so far, and their number.
  std::pair<int64_t, int64_t> Received() const {
    int64_t bytes = 0, frames = 0;
    for (const auto& s : list_) {
      bytes += s->bytes.load();
      frames += s->frames.load();
    }
    return {bytes, frames};
  }

  template <class F>
  void AwaitAll(F reached, std::string_view what) const {
    const auto cap = std::chrono::steady_clock::now() + kEventCap;
    for (const auto& s : list_) {
      while (!reached(*s)) {
        if (s->ended.load() || std::chrono::steady_clock::now() > cap)
          throw std::runtime_error(fmt::format("a stream ended or waited too long for {}", what));
        std::this_thread::sleep_for(1ms);
      }
    }
  }

 private:
  asio::io_context ioc_;
  std::vector<std::unique_ptr<Stream>> list_;
  std::vector<std::jthread> threads_;  // last: they read the streams above
};

// ---- the floor: a bare send ----

// The CPU time of the sending thread for one send() of `bytes` to one of `n` loopback connections, each read
// as the streams are: what a frame costs its sender on this machine before any work of the hub's own.
double SendFloorMicros(int n, std::size_t bytes, int rounds, bool threadEach) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> readers, writers;
  for (int i = 0; i < n; ++i) {
    readers.push_back(std::make_unique<asio::ip::tcp::socket>(ioc));
    readers.back()->connect(acceptor.local_endpoint());
    writers.push_back(std::make_unique<asio::ip::tcp::socket>(acceptor.accept()));
    writers.back()->set_option(asio::ip::tcp::no_delay(true));
  }
  std::vector<std::vector<char>> bufs(n, std::vector<char>(64 * 1024));
  std::function<void(int)> read = [&](int i) {
    readers[i]->async_read_some(asio::buffer(bufs[i]), [&, i](beast::error_code ec, std::size_t) {
      if (!ec) read(i);
    });
  };
  std::vector<std::jthread> threads;  // after what they use
  if (threadEach) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        beast::error_code ec;
        while (!ec) readers[i]->read_some(asio::buffer(bufs[i]), ec);
      });
  } else {
    for (int i = 0; i < n; ++i) read(i);
    threads.emplace_back([&] { ioc.run(); });
  }
  const std::string frame(bytes, 'x');
  timespec a{}, b{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int r = 0; r < rounds; ++r)
    for (auto& w : writers) asio::write(*w, asio::buffer(frame));
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  for (auto& w : writers) {
    beast::error_code ec;
    w->shutdown(asio::socket_base::shutdown_both, ec);
  }
  threads.clear();  // joined once every reader has seen its end
  const double micros =
      static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e3;
  return micros / (static_cast<double>(rounds) * n);
}

// ---- the run ----

struct Measured {
  double CpuPerOp = 0;     // µs of the hub's CPU time per operation
  double FrameBytes = 0;   // the mean size of the frames the streams received
  double Rate = 0;         // operations a second, over the whole phase
  double OpsPerFrame = 0;  // the operations each stream received per frame
};

// The hub's CPU time per operation for `ops` operations sent with `streams` streams open, at `rate` (0: as
// fast as the terminals go).
Measured Phase(const Hub& h, std::vector<std::unique_ptr<bench::SmallChecks>>& ts, int streams,
               bool threadEach, int ops, double rate) {
  Streams open(h, streams, threadEach);
  open.AwaitAll([](const Stream& s) { return s.frames.load() > 0; }, "its hello");
  const auto before = open.Received();
  const double cpu0 = h.CpuMicros();
  const int per = ops / static_cast<int>(ts.size());
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t last = Drive(ts, per, rate);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  open.AwaitAll([last](const Stream& s) { return s.lastSeq.load() >= last; }, "the last operation");
  if (!h.AwaitCloud(last)) throw std::runtime_error("the cloud did not get every operation");
  const double cpu = h.CpuMicros() - cpu0;
  const auto after = open.Received();
  const int64_t frames = after.second - before.second;
  const double sent = per * static_cast<double>(ts.size());
  return {.CpuPerOp = cpu / sent,
          .FrameBytes = frames > 0 ? static_cast<double>(after.first - before.first) / frames : 0,
          .Rate = sent / seconds,
          .OpsPerFrame = frames > 0 ? sent * streams / static_cast<double>(frames) : 0};
}

void BM_StreamCost(benchmark::State& state) {
  const int terminals = static_cast<int>(state.range(0));
  const bool threadEach = state.range(1) != 0;
  const double rate = static_cast<double>(state.range(2));
  for (auto _ : state) {
    Hub h;
    std::vector<std::unique_ptr<bench::SmallChecks>> ts;
    for (int i = 0; i < terminals; ++i) ts.push_back(Terminal(h, i));
    const double frameBytes =
        Phase(h, ts, kStreams, threadEach, kOpsPerPhase / 4, rate).FrameBytes;  // warms up
    bench::Rotation r(3);
    std::vector<double> perStreamOp, rates, opsPerFrame;  // each repetition's own, measured side by side
    for (int k = 0; k < kRepetitions; ++k) {
      double ref = 0;
      Measured streams;
      r.Run({[&] { return ref = Phase(h, ts, 0, false, kOpsPerPhase, rate).CpuPerOp; },
             [&] { return (streams = Phase(h, ts, kStreams, threadEach, kOpsPerPhase, rate)).CpuPerOp; },
             [&] {
               return SendFloorMicros(kStreams, static_cast<std::size_t>(frameBytes), kOpsPerPhase,
                                      threadEach);
             }});
      perStreamOp.push_back((streams.CpuPerOp - ref) / kStreams);
      rates.push_back(streams.Rate);
      opsPerFrame.push_back(streams.OpsPerFrame);
    }
    bench::SetSpread(state, "ref_cpu_us", r.Of(0));
    bench::SetSpread(state, "streams_cpu_us", r.Of(1));
    bench::SetSpread(state, "per_stream_op_us", bench::SpreadOf(perStreamOp));
    bench::SetSpread(state, "send_floor_us", r.Of(2));
    state.counters["frame_bytes"] = frameBytes;
    state.counters["ops_per_s"] = bench::SpreadOf(rates).Median;
    state.counters["ops_per_frame"] = bench::SpreadOf(opsPerFrame).Median;
    state.counters["goal_per_stream_op_us"] = kGoalPerStreamOpUs;
    state.counters["ops"] = kOpsPerPhase;
    bench::NoteLoad(state);
  }
}
BENCHMARK(BM_StreamCost)
    ->ArgNames({"terminals", "thread_each", "rate"})
    ->Args({1, 0, 0})
    ->Args({4, 0, 0})
    ->Args({1, 1, 0})
    ->Args({4, 1, 0})
    ->Args({kTerminalDevices, 0, kRestaurantRate})
    ->Args({kTerminalDevices, 1, kRestaurantRate})
    ->Args({1, 0, kRestaurantRate})
    ->Args({1, 1, kRestaurantRate})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The engine's settled lines alone (engine/settled_lines.hpp), as a month of a busy restaurant fills them:
// N entries, ten lines to a check, then lines settled and found one at a time, as a command's commit and its
// stock pass do under the engine lock. The same in alternating repetitions with the ids a terminal makes
// (random, version 4) and with ids that grow with time (the reference):
//
//   BM_SettledLines/N   settle_us (one line settled under its check), find_us (one line looked up) and
//                       bytes_per_entry (the heap the N entries took as they were settled), each for the
//                       terminal's ids (v4_…) beside the time-ordered ones (ordered_…), and v4_vs_ordered_…
//                       the ratio of each repetition with its range
//
// load_1m is the machine's load beside the figures.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/rotation.hpp"
#include "engine/settled_lines.hpp"
#include "hubtest/terminal_ids.hpp"
#include "ids/ids.hpp"

namespace {

using namespace hub;

constexpr int kLinesPerCheck = 10;
constexpr int kTimedLines = 2000;  // per repetition and kind of id
constexpr int kRepetitions = 5;

using Source = std::function<std::string()>;

Source TimeOrdered() {
  auto t = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  auto gen = std::make_shared<ids::V7Generator>([t] { return *t += std::chrono::milliseconds(1); });
  return [gen] { return gen->Next(); };
}

Source Random(std::uint64_t seed) {
  auto gen = std::make_shared<hub::testing::V4Generator>(seed);
  return [gen] { return gen->Next(); };
}

double HeapInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// N entries from one source, and the lines timed on them next.
struct Filled {
  Filled(Source from, std::int64_t n) : next(std::move(from)) {
    std::vector<std::string> ids;  // made before the heap is measured
    for (std::int64_t i = 0; i < n + n / kLinesPerCheck; ++i) ids.push_back(next());
    const double before = HeapInUse();
    std::size_t k = 0;
    std::string_view check;
    for (std::int64_t i = 0; i < n; ++i) {
      if (i % kLinesPerCheck == 0) check = ids[k++];
      lines.Set(ids[k++], check);
    }
    bytesPerEntry = (HeapInUse() - before) / static_cast<double>(n);
    for (std::size_t i = 1; i < ids.size(); i += ids.size() / kTimedLines)
      held.push_back(ids[i % (kLinesPerCheck + 1) == 0 ? i + 1 : i]);  // a line's id, not its check's
  }

  // The mean microseconds of settling kTimedLines new lines, ten to a check; they are given back afterwards,
  // untimed, so every repetition meets N entries.
  double SettleMicros() {
    std::vector<std::string> fresh, checks;
    for (int i = 0; i < kTimedLines; ++i) {
      fresh.push_back(next());
      if (i % kLinesPerCheck == 0) checks.push_back(next());
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTimedLines; ++i)
      lines.Set(fresh[static_cast<std::size_t>(i)], checks[static_cast<std::size_t>(i / kLinesPerCheck)]);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    for (const std::string& l : fresh) lines.Erase(l);
    return us / kTimedLines;
  }

  // The mean microseconds of finding a settled line.
  double FindMicros() {
    std::size_t found = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& l : held) found += lines.Find(l).has_value() ? 1 : 0;
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(found);
    return us / static_cast<double>(held.size());
  }

  Source next;
  engine::SettledLines lines;
  double bytesPerEntry = 0;       // the heap the entries took as they were settled
  std::vector<std::string> held;  // settled lines spread over the whole stretch, to look up
};

void BM_SettledLines(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  Filled v4(Random(4), n), ordered(TimeOrdered(), n);
  // Series: 0 v4 settle, 1 ordered settle; 2 v4 find, 3 ordered find.
  hub::bench::Rotation settle(2), find(2);
  for (auto _ : state) {
    for (int r = 0; r < kRepetitions; ++r) {
      settle.Run({[&] { return v4.SettleMicros(); }, [&] { return ordered.SettleMicros(); }});
      find.Run({[&] { return v4.FindMicros(); }, [&] { return ordered.FindMicros(); }});
    }
  }
  hub::bench::SetSpread(state, "v4_settle_us", settle.Of(0));
  hub::bench::SetSpread(state, "ordered_settle_us", settle.Of(1));
  hub::bench::SetSpread(state, "v4_vs_ordered_settle", settle.RatioOf(0, 1));
  hub::bench::SetSpread(state, "v4_find_us", find.Of(0));
  hub::bench::SetSpread(state, "ordered_find_us", find.Of(1));
  hub::bench::SetSpread(state, "v4_vs_ordered_find", find.RatioOf(0, 1));
  state.counters["v4_bytes_per_entry"] = v4.bytesPerEntry;
  state.counters["ordered_bytes_per_entry"] = ordered.bytesPerEntry;
  state.counters["entries"] = static_cast<double>(n);
  hub::bench::NoteLoad(state);
}
BENCHMARK(BM_SettledLines)
    ->Arg(100'000)
    ->Arg(300'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// Writing and decoding a command-sized record: 500 lines with options, as a check carries at its limit,
// each beside Boost.JSON doing the same with the same text, in alternating repetitions (see
// bench/common/rotation.hpp):
//
//   BM_Write            the record written; boost_us Boost.JSON serialising the same document (parsed once)
//   BM_DecodeLenient    the lenient decoder into the record; boost_us Boost.JSON parsing the text
//   BM_DecodeStrict     the strict decoder; the same reference
//
// speed_vs_boost is the reference's time over the figure's in each repetition, with its range: the figure's
// speed as a share of Boost.JSON's (the goal of the strict decoder, goal_speed_vs_boost, is at least 0.5).

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/rotation.hpp"
#include "json/json.hpp"
#include "json/strict.hpp"

namespace hub::domain {
namespace {

struct BOption {
  std::string GroupID, OptionID, Name;
  int64_t PriceDeltaKurus = 0;
};
struct BLine {
  std::string LineID, ProductID, Name, Status;
  int64_t Quantity = 0, UnitPriceKurus = 0;
  std::vector<BOption> Options;
  std::optional<std::string> Note;
  bool Hold = false;
};
struct BCheck {
  std::string CheckID;
  std::vector<BLine> Lines;
};

// Beside the types, where the JSON framework finds them by argument-dependent lookup.
constexpr auto FieldTable(json::Of<BOption>) {
  return json::table(
      json::field("groupId", &BOption::GroupID),
      json::field("optionId", &BOption::OptionID),
      json::field("name", &BOption::Name),
      json::field("priceDeltaKurus", &BOption::PriceDeltaKurus));
}
constexpr auto FieldTable(json::Of<BLine>) {
  return json::table(
      json::field("lineId", &BLine::LineID),
      json::field("productId", &BLine::ProductID),
      json::field("name", &BLine::Name),
      json::field("status", &BLine::Status),
      json::field("quantity", &BLine::Quantity),
      json::field("unitPriceKurus", &BLine::UnitPriceKurus),
      json::field("options", &BLine::Options),
      json::field("note", &BLine::Note),
      json::field("hold", &BLine::Hold));
}
constexpr auto FieldTable(json::Of<BCheck>) {
  return json::table(
      json::field("checkId", &BCheck::CheckID),
      json::field("lines", &BCheck::Lines));
}

BCheck BigCheck() {
  BCheck c{.CheckID = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", .Lines = {}};
  for (int i = 0; i < 500; ++i) {
    c.Lines.push_back({.LineID = "0190a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i),
                       .ProductID = "product-" + std::to_string(i),
                       .Name = "Izgara köfte & pilav",
                       .Status = "SENT",
                       .Quantity = 2,
                       .UnitPriceKurus = 45000,
                       .Options = {{"g1", "o1", "Acılı", 500}, {"g2", "o2", "Büyük", 1500}},
                       .Note = i % 3 == 0 ? std::optional<std::string>("az pişmiş") : std::nullopt,
                       .Hold = false});
  }
  return c;
}

constexpr int kPerRound = 20;
constexpr int kRounds = 31;
constexpr double kGoalStrictVsBoost = 0.5;

// Microseconds per call of f over a round.
template <class F>
double UsPerCall(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < kPerRound; ++k) f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kPerRound;
}

// The figure beside its reference, round by round.
template <class F, class R>
void Beside(benchmark::State& state, std::size_t bytes, F&& figure, R&& reference) {
  bench::Rotation rot(2);
  for (auto _ : state) {
    double us = 0;
    rot.Run({[&] { return us = UsPerCall(figure); }, [&] { return UsPerCall(reference); }});
    state.SetIterationTime(us * kPerRound / 1e6);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRound * bytes));
  state.counters["us"] = rot.Of(0).Median;
  state.counters["boost_us"] = rot.Of(1).Median;
  bench::SetSpread(state, "speed_vs_boost", rot.RatioOf(1, 0));
  bench::NoteLoad(state);
}

void BM_Write(benchmark::State& state) {
  const BCheck c = BigCheck();
  const boost::json::value doc = boost::json::parse(json::Write(c));
  std::string out;
  Beside(
      state, json::Write(c).size(),
      [&] {
        out.clear();
        json::WriteTo(out, c);
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        std::string s = boost::json::serialize(doc);
        benchmark::DoNotOptimize(s.data());
      });
}

void BM_DecodeLenient(benchmark::State& state) {
  const std::string text = json::Write(BigCheck());
  Beside(
      state, text.size(),
      [&] {
        BCheck c;
        benchmark::DoNotOptimize(json::DecodeLenient(text, c));
      },
      [&] {
        boost::json::value v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
      });
}

void BM_DecodeStrict(benchmark::State& state) {
  const std::string text = json::Write(BigCheck());
  Beside(
      state, text.size(),
      [&] {
        BCheck c;
        benchmark::DoNotOptimize(json::DecodeStrict(text, c, "payload"));
      },
      [&] {
        boost::json::value v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
      });
  state.counters["goal_speed_vs_boost"] = kGoalStrictVsBoost;
}

BENCHMARK(BM_Write)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLenient)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeStrict)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hub::domain

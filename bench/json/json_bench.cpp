// Writing and decoding a command-sized record: 500 lines with options, as a check carries at its limit.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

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

void BM_Write(benchmark::State& state) {
  const BCheck c = BigCheck();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::WriteTo(out, c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Write);

void BM_DecodeLenient(benchmark::State& state) {
  const std::string text = json::Write(BigCheck());
  for (auto _ : state) {
    BCheck c;
    benchmark::DoNotOptimize(json::DecodeLenient(text, c));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeLenient);

void BM_DecodeStrict(benchmark::State& state) {
  const std::string text = json::Write(BigCheck());
  for (auto _ : state) {
    BCheck c;
    benchmark::DoNotOptimize(json::DecodeStrict(text, c, "payload"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStrict);

}  // namespace
}  // namespace hub::domain

// scan_pickle over 10^4 to 10^6 one-element tuples (two opcodes and an item each) and over
// alert-like records (a dictionary of seven memoised text keys, text, numbers and a nested list
// each), as the pickle module writes them at protocol 4 without frames; the rate is in opcodes a
// second.
#include "qtz/common/pickle_scan.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qtz::common::PickleBudget;
using qtz::common::PickleCosts;
using qtz::common::PickleScan;

PickleCosts costs() {
  PickleCosts c;
  c.opcode.fill(8);
  c.list_item = 9;
  c.dict_item = 56;
  c.set_item = c.object_item = 40;
  c.tuple_item = 8;
  c.note = 112;
  c.key_int_bound = (std::int64_t{1} << 61) - 1;
  return c;
}

std::vector<std::uint8_t> tuples(std::int64_t n) {
  std::string s = "\x80\x04](";
  for (std::int64_t i = 0; i < n; ++i) s += "N\x85";
  s += "e.";
  return {s.begin(), s.end()};
}

std::vector<std::uint8_t> records(std::int64_t n) {
  // every value memoised, as the pickler does; the keys written once, then fetched from the memo
  std::string s = "\x80\x04]\x94(";
  int memo = 1;
  const char* keys[] = {"id", "region", "service", "event", "severity", "resource", "time"};
  int key_memo[7] = {};
  for (std::int64_t i = 0; i < n; ++i) {
    s += "}\x94(";
    ++memo;
    for (int k = 0; k < 7; ++k) {
      if (i == 0) {
        s += '\x8c';
        s += static_cast<char>(std::string(keys[k]).size());
        s += keys[k];
        s += '\x94';
        key_memo[k] = memo++;
      } else {
        s += 'h';
        s += static_cast<char>(key_memo[k]);
      }
      if (k == 2) {
        s += "]\x94\x8c\x04svc1\x94"
             "a";
        memo += 2;
      } else if (k == 4) {
        s += "K\x03";
      } else {
        s += "\x8c\x06value1\x94";
        ++memo;
      }
    }
    s += 'u';
  }
  s += "e.";
  return {s.begin(), s.end()};
}

template <std::vector<std::uint8_t> (*Make)(std::int64_t)>
void scan(benchmark::State& state) {
  const std::vector<std::uint8_t> data = Make(state.range(0));
  const PickleCosts c = costs();
  const PickleBudget budget{std::int64_t{1} << 40, std::int64_t{1} << 40, 1000};
  std::int64_t opcodes = 0;
  for (auto _ : state) {
    const PickleScan s = qtz::common::scan_pickle(data, c, budget);
    opcodes = s.opcodes;
    benchmark::DoNotOptimize(s);
  }
  if (qtz::common::scan_pickle(data, c, budget).verdict != qtz::common::PickleVerdict::Plain)
    state.SkipWithError("the generated pickle does not scan as plain values");
  state.counters["opcodes/s"] = benchmark::Counter(static_cast<double>(opcodes),
                                                   benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB"] = static_cast<double>(data.size()) / (1 << 20);
}

BENCHMARK(scan<tuples>)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(scan<records>)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

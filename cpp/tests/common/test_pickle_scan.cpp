#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/common/pickle_scan.hpp"

namespace {

using qtz::common::PickleBudget;
using qtz::common::PickleCosts;
using qtz::common::PickleScan;
using qtz::common::PickleVerdict;
using qtz::common::scan_pickle;

// every opcode and item costs one byte, a note ten
PickleCosts unit_costs() {
  PickleCosts costs;
  costs.opcode.fill(1);
  costs.list_item = costs.dict_item = costs.set_item = costs.tuple_item = costs.object_item = 1;
  costs.note = 10;
  costs.key_int_bound = (std::int64_t{1} << 61) - 1;
  return costs;
}

PickleScan scan(const std::string& data, std::int64_t operations = 1 << 20,
                std::int64_t bytes = 1 << 20, std::int64_t depth = 1000) {
  const PickleBudget budget{operations, bytes, depth};
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
  return scan_pickle({begin, data.size()}, unit_costs(), budget);
}

// lists nested ``depth`` levels deep (an empty list counts as no level, as the reader counts)
std::string nested_lists(int depth) {
  std::string data = "\x80\x04";
  for (int i = 0; i <= depth; ++i) data += "]";
  for (int i = 0; i < depth; ++i) data += "a";
  return data + ".";
}

struct VerdictCase {
  const char* name;
  std::string data;
  PickleVerdict verdict;
};

class PickleScanVerdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(PickleScanVerdicts, FollowsTheOpcodes) {
  EXPECT_EQ(scan(GetParam().data).verdict, GetParam().verdict) << GetParam().name;
}

using std::string_literals::operator""s;

INSTANTIATE_TEST_SUITE_P(
    Cases, PickleScanVerdicts,
    ::testing::Values(
        // plain values: [1, 2], {"a": (None,)}, a set of text, a memoised list fetched twice
        VerdictCase{"list",
                    "\x80\x04]\x94(K\x01K\x02"
                    "e."s,
                    PickleVerdict::Plain},
        VerdictCase{"dict",
                    "\x80\x04}\x94\x8c\x01"
                    "a\x94N\x85\x94s."s,
                    PickleVerdict::Plain},
        VerdictCase{"set",
                    "\x80\x04\x8f\x94(\x8c\x01"
                    "a\x8c\x01"
                    "b\x90."s,
                    PickleVerdict::Plain},
        VerdictCase{"shared",
                    "\x80\x04](]\x94h\x00"
                    "e."s,
                    PickleVerdict::Plain},
        VerdictCase{"protocol 0", "(lp0\nI1\naL5L\na."s, PickleVerdict::Plain},
        VerdictCase{"1000 levels", nested_lists(1000), PickleVerdict::Plain},
        // left to the checking reader: a global, a call, a key of another kind, a memo gap,
        // a container filled after it was fetched
        VerdictCase{"global",
                    "\x80\x04\x8c\x01"
                    "a\x8c\x01"
                    "b\x93."s,
                    PickleVerdict::Checked},
        VerdictCase{"reduce", "cbuiltins\nset\n)R."s, PickleVerdict::Checked},
        VerdictCase{"float key", "\x80\x04}G\x3f\xf0\0\0\0\0\0\0K\x01s."s, PickleVerdict::Checked},
        VerdictCase{"tuple key", "\x80\x04})K\x01s."s, PickleVerdict::Checked},
        VerdictCase{"large int key", "\x80\x04}\x8a\x09\0\0\0\0\0\0\0\0\x01K\x01s."s,
                    PickleVerdict::Checked},
        VerdictCase{"memo gap", "\x80\x04]r\xff\xff\xff\xff."s, PickleVerdict::Checked},
        VerdictCase{"filled after fetch",
                    "\x80\x04]\x94]h\x00"
                    "a0K\x01"
                    "a."s,
                    PickleVerdict::Checked},
        // number text as the writers spell it, which both of the interpreter's unpicklers
        // read alike
        VerdictCase{"number text",
                    "(I00\nI01\nI0\nI-17\nL0L\nL-123456789012345678901234L\nF-1.5e-05\n"
                    "F1e+300\nF2.0\nF-inf\nFnan\nt."s,
                    PickleVerdict::Plain},
        // number text they read apart (a NUL byte ends a C string, a leading zero is octal to
        // strtol, "-0" is its False) is left to the checking reader
        VerdictCase{"NUL in INT",
                    "]I17000\x00"
                    "540\na."s,
                    PickleVerdict::Checked},
        VerdictCase{"NUL in LONG",
                    "L12\x00"
                    "34L\n."s,
                    PickleVerdict::Checked},
        VerdictCase{"NUL in FLOAT",
                    "F1.5\x00"
                    "e300\n."s,
                    PickleVerdict::Checked},
        VerdictCase{"leading zero", "(lp0\nI010\na."s, PickleVerdict::Checked},
        VerdictCase{"minus zero", "I-0\n."s, PickleVerdict::Checked},
        VerdictCase{"plus sign", "I+1\n."s, PickleVerdict::Checked},
        VerdictCase{"spaces", "I 12\n."s, PickleVerdict::Checked},
        VerdictCase{"base prefix", "L0x10L\n."s, PickleVerdict::Checked},
        VerdictCase{"underscore", "I1_0\n."s, PickleVerdict::Checked},
        VerdictCase{"long digits with a NUL",
                    "I1234567890123456789012\x00"
                    "5\n."s,
                    PickleVerdict::Checked},
        VerdictCase{"empty INT", "I\n."s, PickleVerdict::Checked},
        VerdictCase{"float without digits", "F.\n."s, PickleVerdict::Checked},
        VerdictCase{"float word", "Finfinity\n."s, PickleVerdict::Checked},
        // damaged: the checking reader names the fault
        VerdictCase{"empty", "", PickleVerdict::Checked},
        VerdictCase{"no stop", "\x80\x04]"s, PickleVerdict::Checked},
        VerdictCase{"cut text",
                    "\x80\x04\x8c\x09"
                    "abc."s,
                    PickleVerdict::Checked},
        VerdictCase{"unknown opcode", "\x80\x04\xff."s, PickleVerdict::Checked},
        VerdictCase{"empty stack",
                    "\x80\x04"
                    "a."s,
                    PickleVerdict::Checked},
        VerdictCase{"odd items", "\x80\x04}(K\x01u."s, PickleVerdict::Checked},
        VerdictCase{"missing memo", "\x80\x04h\x05."s, PickleVerdict::Checked},
        VerdictCase{"protocol 9", "\x80\x09N."s, PickleVerdict::Checked},
        VerdictCase{"framed", "\x80\x04\x95\x03\0\0\0\0\0\0\0K\x01."s, PickleVerdict::Plain},
        VerdictCase{"read across a frame's end", "\x80\x04\x95\x02\0\0\0\0\0\0\0M\x01\x00."s,
                    PickleVerdict::Checked},
        VerdictCase{"frame inside a frame",
                    "\x80\x04\x95\x0b\0\0\0\0\0\0\0\x95\x02\0\0\0\0\0\0\0N."s,
                    PickleVerdict::Checked},
        VerdictCase{"long frame", "\x80\x04\x95\xff\0\0\0\0\0\0\0N."s, PickleVerdict::Checked},
        VerdictCase{"negative length", "\x80\x04T\xff\xff\xff\xff."s, PickleVerdict::Checked},
        // past a bound
        VerdictCase{"1001 levels", nested_lists(1001), PickleVerdict::TooDeep}),
    [](const auto& test) {
      std::string name = test.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(PickleScan, CountsOperationsItemsAndNotes) {
  // PROTO, EMPTY_LIST, MEMOIZE, MARK, BININT1, BININT1, APPENDS (two items), STOP
  const PickleScan s = scan(
      "\x80\x04]\x94(K\x01K\x02"
      "e."s);
  EXPECT_EQ(s.verdict, PickleVerdict::Plain);
  EXPECT_EQ(s.operations, 10);
  EXPECT_EQ(s.bytes, 8 + 2 + 10);  // the opcodes, the items, the note of the list
  EXPECT_EQ(s.end, 11);
  EXPECT_EQ(s.opcodes, 8);
  EXPECT_EQ(s.opcode_bytes, 8);
  EXPECT_TRUE(s.complete);
  // a damaged pickle, or one past a bound, is not followed to its end
  EXPECT_FALSE(scan("\x80\x04]\x94(K\x01K\x02").complete);
  EXPECT_FALSE(scan(nested_lists(1001)).complete);
}

TEST(PickleScan, TellsAPickleCutShortFromADamagedOne) {
  // every prefix of a pickle ends for want of bytes: the read that passes the end is noted,
  // whatever opcode, argument, line or frame it cuts through
  const std::string whole =
      "\x80\x04\x95\x19\x00\x00\x00\x00\x00\x00\x00]\x94(K\x01M\x02\x01\x8c\x03"
      "abc"
      "I12\nN\x8a\x02\x01\x02\x86"
      "e."s;
  ASSERT_TRUE(scan(whole).complete);
  EXPECT_FALSE(scan(whole).truncated);
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const PickleScan s = scan(whole.substr(0, cut));
    EXPECT_FALSE(s.complete) << cut;
    EXPECT_TRUE(s.truncated) << cut;
  }
  // damage before the end is not a cut: an opcode that is none, a stack too short, a read
  // past the end of a frame that ends before the data
  for (const std::string& damaged :
       {"\x80\x04\xff"s, "\x80\x04\x85"s, "\x80\x04N0e"s,
        "\x80\x04\x95\x02\x00\x00\x00\x00\x00\x00\x00J\x01\x02\x03\x04."s}) {
    const PickleScan s = scan(damaged);
    EXPECT_FALSE(s.complete);
    EXPECT_FALSE(s.truncated) << damaged.size();
  }
  // a bound passed is no cut either
  EXPECT_FALSE(scan(nested_lists(1001)).truncated);
}

TEST(PickleScan, EndsAtTheStopOfTheFirstPickle) {
  const std::string first = "\x80\x04N."s;
  const PickleScan s = scan(first + "\x80\x04]." + "trailing");
  EXPECT_EQ(s.verdict, PickleVerdict::Plain);
  EXPECT_EQ(s.end, static_cast<std::int64_t>(first.size()));
}

TEST(PickleScan, StopsAtTheFirstBoundPassed) {
  // one-element tuples: two opcodes and one item each, and a note
  std::string tuples = "\x80\x04](";
  for (int i = 0; i < 1000; ++i) tuples += "N\x85";
  tuples += "e.";
  const PickleScan ops = scan(tuples, 500);
  EXPECT_EQ(ops.verdict, PickleVerdict::TooManyOperations);
  EXPECT_EQ(ops.operations, 501);
  EXPECT_LT(ops.end, static_cast<std::int64_t>(tuples.size()) / 2);
  EXPECT_EQ(scan(tuples, 1 << 20, 2000).verdict, PickleVerdict::TooManyBytes);
  // past the bound once the items are counted, as the reader charges them
  // PROTO, EMPTY_LIST, MARK; NONE, TUPLE1 and its item a tuple; APPENDS and its items; STOP
  EXPECT_EQ(scan(tuples, 4005).verdict, PickleVerdict::Plain);
  EXPECT_EQ(scan(tuples, 4004).verdict, PickleVerdict::TooManyOperations);

  const PickleScan deep = scan(nested_lists(5000));
  EXPECT_EQ(deep.verdict, PickleVerdict::TooDeep);
  EXPECT_EQ(deep.depth, 1001);
}

TEST(PickleScan, CountsFilesItLeavesToTheCheckingReader) {
  // a global, then far more operations than the budget: refused all the same
  std::string data =
      "\x80\x04\x8c\x01"
      "a\x8c\x01"
      "b\x93](";
  for (int i = 0; i < 1000; ++i) data += "N\x85";
  data += "e.";
  EXPECT_EQ(scan(data, 500).verdict, PickleVerdict::TooManyOperations);
  EXPECT_EQ(scan(data).verdict, PickleVerdict::Checked);
}

TEST(PickleScan, StaysInsideDamagedData) {
  // mutations of real pickles, each in a buffer of its own size (a read past it shows under
  // the address sanitizer): every scan ends inside the data with a verdict
  const std::vector<std::string> genuine = {
      "\x80\x04\x95\x1d\0\0\0\0\0\0\0]\x94(}\x94\x8c\x01"
      "a\x94K\x01sG?\xf8\0\0\0\0\0\0N\x8f\x94(K\x02\x90"
      "e."s,
      "(lp0\n(dp1\nVa\np2\nI1\nsaF1.5\naL7L\na(I1\nI2\ntp3\na."s,
      "\x80\x02]q\x00(cbuiltins\nset\nq\x01]q\x02K\x01"
      "a\x85q\x03Rq\x04h\x00"
      "e."s,
      nested_lists(50)};
  std::mt19937 random(17);
  for (int i = 0; i < 20000; ++i) {
    std::string data = genuine[random() % genuine.size()];
    for (int edits = 1 + random() % 4; edits > 0 && !data.empty(); --edits) {
      const std::size_t at = random() % data.size();
      switch (random() % 3) {
        case 0:
          data[at] = static_cast<char>(random() % 256);
          break;
        case 1:
          data.erase(at, 1 + random() % 8);
          break;
        default:
          data.insert(at, 1, static_cast<char>(random() % 256));
      }
    }
    const std::vector<std::uint8_t> exact(data.begin(), data.end());
    const PickleScan s = scan_pickle(exact, unit_costs(), PickleBudget{1 << 20, 1 << 20, 1000});
    ASSERT_LE(s.end, static_cast<std::int64_t>(exact.size()));
    ASSERT_GE(static_cast<int>(s.verdict), 0);
    ASSERT_LE(static_cast<int>(s.verdict), 4);
  }
}

TEST(PickleScan, RefusesANegativeBudgetOrCost) {
  EXPECT_THROW(scan("N.", -1), std::invalid_argument);
  PickleCosts costs = unit_costs();
  costs.note = -1;
  const std::uint8_t data[] = {'N', '.'};
  EXPECT_THROW(scan_pickle(data, costs, PickleBudget{10, 10, 10}), std::invalid_argument);
}

}  // namespace

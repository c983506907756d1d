// What the opcodes of a pickle would build, worked out without building anything.
//
// The readers of pickle files from others bound what one file may build: operations
// (every opcode, and every item added to a container), an estimate of the memory the
// values take, and how deep they nest. Following the opcodes here costs some 25
// nanoseconds an opcode (bench/pickle_scan.cpp), so a file past a bound is refused before anything
// is built, and a file that builds only plain values (numbers, text, bytes, lists, tuples,
// dictionaries and sets, with keys of text, bytes, None, booleans or ordinary-sized
// integers) can be handed to a reader that builds it at the speed of the interpreter's
// own. Anything else (a global, a call, a key of another kind, a container filled after
// it was fetched from the memo, number text other than the writers' spelling, which the two
// readers read apart, anything damaged or that the scan does not follow) is left
// to the reader that checks each use as it builds. For those files the counts here are a
// lower bound of what that reader counts, so the scan never refuses a file it would take.
//
// The costs are the caller's (PickleCosts), so that the scan and the checking reader
// charge from one table.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qtz::common {

// What one step of reading costs, in bytes of memory: an opcode (indexed by its byte, the
// value it pushes and its stack slot), an item added to a container of each kind, and the
// reader's note of a container it built.
struct PickleCosts {
  std::array<std::int64_t, 256> opcode{};
  std::int64_t list_item = 0;
  std::int64_t dict_item = 0;
  std::int64_t set_item = 0;
  std::int64_t tuple_item = 0;
  // an item added to an object some call built (its kind unknown here: the least of the above)
  std::int64_t object_item = 0;
  std::int64_t note = 0;
  // integers of smaller magnitude are keys whose hashes differ (the interpreter's hash
  // modulus): a key of any other kind is left to the checking reader
  std::int64_t key_int_bound = 0;
};

struct PickleBudget {
  std::int64_t operations = 0;  // the most operations the file may run
  std::int64_t bytes = 0;       // the most bytes of objects it may build
  std::int64_t max_depth = 1000;
};

enum class PickleVerdict : int {
  Plain = 0,    // plain values within the budget: safe to build as they are
  Checked = 1,  // within the budget as far as the scan follows; the checking reader decides
  TooManyOperations = 2,  // more operations than the budget allows
  TooManyBytes = 3,       // more bytes of objects than the budget allows
  TooDeep = 4,            // a value nested deeper than max_depth
};

struct PickleScan {
  PickleVerdict verdict = PickleVerdict::Checked;
  std::int64_t end = 0;         // Plain: the offset just past the STOP opcode
  std::int64_t depth = 0;       // TooDeep: the depth of the value that passed the bound
  std::int64_t operations = 0;  // operations counted
  std::int64_t bytes = 0;       // bytes of objects counted
  // of which the opcodes' own charges (one operation and its cost each), and whether the scan
  // followed the pickle to its STOP opcode: a reader that runs the same opcodes may take
  // these as paid
  std::int64_t opcodes = 0;
  std::int64_t opcode_bytes = 0;
  bool complete = false;
  // the data ended before the pickle did, with nothing damaged before that end: what
  // follows these bytes is needed (the first bytes of a longer stream, say)
  bool truncated = false;
};

// Follows the pickle at the start of ``data`` up to its STOP opcode or the first bound it
// passes. Never throws for what ``data`` holds (a damaged pickle is Checked: the checking
// reader names the fault); throws std::invalid_argument for a negative budget or cost.
PickleScan scan_pickle(std::span<const std::uint8_t> data, const PickleCosts& costs,
                       const PickleBudget& budget);

}  // namespace qtz::common

#include "qtz/common/pickle_scan.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace qtz::common {
namespace {

// What the scan knows of a value: its kind, how deep it nests, and two flags.
enum class Kind : std::uint8_t {
  Key,   // text, bytes, None, a boolean or an ordinary-sized integer: a key that cannot collide
  Atom,  // any other value without items (a float, a large integer, a bytearray)
  List,
  Dict,
  Set,
  Tuple,
  FrozenSet,
  Object,  // what a global, a call or an extension gives
};

constexpr std::uint8_t kNoted = 1;    // the checking reader keeps a note of it (charged once)
constexpr std::uint8_t kFetched = 2;  // a second reference to it was made (memo or DUP)

struct Value {
  std::int32_t depth = 0;
  // its entry in the shared table, once a second reference to it exists; the entry then
  // holds its depth and flags for every reference
  std::int32_t ref = -1;
  Kind kind = Kind::Atom;
  std::uint8_t flags = 0;
};

bool has_identity(Kind kind) { return kind != Kind::Key && kind != Kind::Atom; }

enum class Keys { None, Pairs, All };

class Scanner {
 public:
  Scanner(std::span<const std::uint8_t> data, const PickleCosts& costs, const PickleBudget& budget)
      : data_(data), costs_(costs), budget_(budget) {}

  PickleScan run();

 private:
  // -- reading ------------------------------------------------------------------------------
  // Every read is checked as a streaming reader makes it: it must lie in the data and, while
  // a frame is being read, end inside that frame (a writer frames whole opcodes only); a read
  // at the end of a frame reads on past it.
  std::size_t read_limit() {
    if (frame_end_ != 0 && pos_ >= frame_end_) frame_end_ = 0;
    return frame_end_ != 0 ? frame_end_ : data_.size();
  }

  // (a read past the end of the data, not of a frame, is noted: the pickle may go on past it)
  bool need(std::uint64_t n) {
    const std::size_t limit = read_limit();
    if (n <= limit - pos_) return true;
    if (limit == data_.size()) short_ = true;
    return false;
  }

  std::uint64_t unsigned_le(std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += n;
    return value;
  }

  // the text of a line opcode's argument, without its line break; false when none ends it
  bool line(std::size_t& start, std::size_t& length) {
    const std::size_t limit = read_limit();
    const void* found = std::memchr(data_.data() + pos_, '\n', limit - pos_);
    if (found == nullptr) {
      if (limit == data_.size()) short_ = true;
      return false;
    }
    start = pos_;
    length = static_cast<const std::uint8_t*>(found) - (data_.data() + pos_);
    pos_ += length + 1;
    return true;
  }

  bool skip(std::uint64_t n) {
    if (!need(n)) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // a frame of ``size`` bytes begins here: the one before it must have been read to its end
  bool frame(std::uint64_t size) {
    read_limit();
    if (frame_end_ != 0) return false;
    if (size > data_.size() - pos_) {
      short_ = true;
      return false;
    }
    frame_end_ = pos_ + static_cast<std::size_t>(size);
    return true;
  }

  // a decimal integer of the whole text (digits only), when it has no more than 18 digits;
  // false for any other text
  bool decimal(std::size_t start, std::size_t length, std::int64_t& value) const {
    if (length == 0 || length > 18) return false;
    std::int64_t v = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t c = data_[start + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    return true;
  }

  // The kind of the integer text of an INT or LONG opcode, or Atom with plain_ cleared.
  // The interpreter's two unpicklers read the same text in different ways: the checking one
  // takes the whole line as Python's int(text, 0) does (spaces, underscores and base prefixes
  // allowed, leading zeros refused), the fast one as a C string with strtol, which stops at a
  // NUL byte, reads a leading zero as octal and gives "-0" as False. Only text as the writers
  // spell it (a minus, then 0 or digits without a leading zero; "-0" not) reads alike in
  // both; any other text is left to the checking reader.
  Kind integer_text(std::size_t start, std::size_t length) {
    std::size_t i = length > 0 && data_[start] == '-' ? 1 : 0;
    const std::size_t digits = length - i;
    bool clean = digits > 0 && (digits == 1 || data_[start + i] != '0');
    for (std::size_t k = i; clean && k < length; ++k) {
      clean = data_[start + k] >= '0' && data_[start + k] <= '9';
    }
    if (clean && i == 1 && digits == 1 && data_[start + 1] == '0') clean = false;
    if (!clean) {
      plain_ = false;
      return Kind::Atom;
    }
    std::int64_t value = 0;
    if (!decimal(start + i, digits, value)) return Kind::Atom;
    return integer_kind(i == 1 ? -value : value);
  }

  // Whether the text of a FLOAT opcode is a float as the writers spell it (repr: an optional
  // minus, digits, an optional fraction and exponent; or inf and nan), which both unpicklers
  // read alike; the fast one would stop at a NUL byte the checking one refuses.
  bool clean_float(std::size_t start, std::size_t length) const {
    std::size_t i = length > 0 && data_[start] == '-' ? 1 : 0;
    auto is = [&](const char* word) {
      const std::size_t n = std::strlen(word);
      return length - i == n && std::memcmp(data_.data() + start + i, word, n) == 0;
    };
    if (is("inf") || is("nan")) return true;
    auto digits = [&]() {
      const std::size_t first = i;
      while (i < length && data_[start + i] >= '0' && data_[start + i] <= '9') ++i;
      return i > first;
    };
    if (!digits()) return false;
    if (i < length && data_[start + i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < length && (data_[start + i] == 'e' || data_[start + i] == 'E')) {
      ++i;
      if (i < length && (data_[start + i] == '+' || data_[start + i] == '-')) ++i;
      if (!digits()) return false;
    }
    return i == length;
  }

  Kind integer_kind(std::int64_t value) const {
    const std::int64_t bound = costs_.key_int_bound;
    return value > -bound && value < bound ? Kind::Key : Kind::Atom;
  }

  // the kind of the integer in the n little-endian two's-complement bytes at pos_
  Kind long_kind(std::size_t n) {
    if (n > 8) {
      pos_ += n;
      return Kind::Atom;
    }
    std::uint64_t bits = unsigned_le(n);
    if (n > 0 && n < 8 && (bits >> (8 * n - 1)) & 1) bits |= ~std::uint64_t{0} << (8 * n);
    const auto value = static_cast<std::int64_t>(bits);
    if (value == std::numeric_limits<std::int64_t>::min()) return Kind::Atom;
    return integer_kind(value);
  }

  // -- the budget ---------------------------------------------------------------------------
  bool spend(std::int64_t operations, std::int64_t bytes) {
    operations_ += operations;
    bytes_ += bytes;
    if (operations_ > budget_.operations) {
      verdict_ = PickleVerdict::TooManyOperations;
      return false;
    }
    if (bytes_ > budget_.bytes) {
      verdict_ = PickleVerdict::TooManyBytes;
      return false;
    }
    return true;
  }

  std::int64_t item_cost(Kind kind) const {
    switch (kind) {
      case Kind::List:
        return costs_.list_item;
      case Kind::Dict:
        return costs_.dict_item;
      case Kind::Set:
      case Kind::FrozenSet:
        return costs_.set_item;
      case Kind::Tuple:
        return costs_.tuple_item;
      default:
        return costs_.object_item;
    }
  }

  // -- values and their identity ------------------------------------------------------------
  Value& truth(Value& v) { return v.ref >= 0 ? shared_[static_cast<std::size_t>(v.ref)] : v; }
  std::int32_t depth_of(Value& v) { return has_identity(v.kind) ? truth(v).depth : 0; }

  // gives the value at stack position i an entry in the shared table
  void share(std::size_t i) {
    Value& v = stack_[i];
    if (v.ref >= 0 || !has_identity(v.kind)) return;
    shared_.push_back(v);
    v.ref = static_cast<std::int32_t>(shared_.size() - 1);
  }

  std::size_t base() const { return marks_.empty() ? 0 : marks_.back(); }
  bool above_base(std::size_t n) const { return stack_.size() - base() >= n; }

  // the deepest of stack_[start, end)
  std::int32_t deepest(std::size_t start, std::size_t end) {
    std::int32_t depth = 0;
    for (std::size_t i = start; i < end; ++i) depth = std::max(depth, depth_of(stack_[i]));
    return depth;
  }

  void check_keys(std::size_t start, std::size_t end, Keys keys) {
    if (keys == Keys::None || !plain_) return;
    const std::size_t step = keys == Keys::Pairs ? 2 : 1;
    for (std::size_t i = start; i < end; i += step) {
      if (stack_[i].kind != Kind::Key) {
        plain_ = false;
        return;
      }
    }
  }

  // notes a container at a new depth: false once it passes the depth bound or the budget
  bool nest(Value& v, std::int32_t depth) {
    if (depth > budget_.max_depth) {
      verdict_ = PickleVerdict::TooDeep;
      depth_ = depth;
      return false;
    }
    v.depth = depth;
    if (!(v.flags & kNoted)) {
      v.flags |= kNoted;
      return spend(0, costs_.note);
    }
    return true;
  }

  // a container made of stack_[start, end), which it replaces (with the mark, when marked)
  bool made(Kind kind, std::size_t start, bool marked, Keys keys) {
    const std::size_t count = stack_.size() - start;
    if (kind == Kind::Dict && count % 2 != 0) return damaged();
    check_keys(start, stack_.size(), keys);
    const std::int32_t depth = deepest(start, stack_.size()) + 1;
    stack_.resize(start);
    if (marked) marks_.pop_back();
    const auto items = static_cast<std::int64_t>(kind == Kind::Dict ? count / 2 : count);
    if (!spend(items, items * item_cost(kind))) return false;
    stack_.push_back(Value{0, -1, kind, 0});
    return nest(stack_.back(), depth);
  }

  // items stack_[start, end) added to the container at stack position c; they leave the stack
  bool grow(std::size_t c, std::size_t start, bool marked, Kind expected, Keys keys) {
    const std::size_t count = stack_.size() - start;
    if (keys == Keys::Pairs && count % 2 != 0) return damaged();
    if (stack_[c].kind != expected) plain_ = false;
    check_keys(start, stack_.size(), keys);
    const std::int32_t depth = deepest(start, stack_.size()) + 1;
    stack_.resize(start);
    if (marked) marks_.pop_back();
    Value& container = truth(stack_[c]);
    const auto items = static_cast<std::int64_t>(keys == Keys::Pairs ? count / 2 : count);
    if (!spend(items, items * item_cost(container.kind))) return false;
    if (keys != Keys::None && !nest(container, container.depth)) return false;
    // a container reached by a second reference may already sit inside another value,
    // whose depth its new items then change: the checking reader walks what it built
    if (container.flags & kFetched) plain_ = false;
    // (a container not yet noted is at depth 0, below any depth its items give it)
    return depth > container.depth ? nest(container, depth) : true;
  }

  // the top of the stack becomes what a call builds, nested at depth
  bool called(std::size_t pop, std::int32_t depth) {
    plain_ = false;
    stack_.resize(stack_.size() - pop);
    stack_.back() = Value{0, -1, Kind::Object, 0};
    return nest(stack_.back(), std::max(depth, 1));
  }

  void push(Kind kind) { stack_.push_back(Value{0, -1, kind, 0}); }

  bool memo_put(std::uint64_t index) {
    if (!above_base(1)) return damaged();
    share(stack_.size() - 1);
    const Value& top = stack_.back();
    if (index < dense_.size()) {
      if (!dense_present_[index]) ++memo_count_;
      dense_[index] = top;
      dense_present_[index] = 1;
    } else if (index == dense_.size()) {
      dense_.push_back(top);
      dense_present_.push_back(1);
      ++memo_count_;
    } else {
      // no writer leaves gaps in its memo: such a file is left to the checking reader
      plain_ = false;
      if (sparse_.insert_or_assign(index, top).second) ++memo_count_;
    }
    return true;
  }

  bool memo_get(std::uint64_t index) {
    const Value* found = nullptr;
    if (index < dense_.size() && dense_present_[index]) {
      found = &dense_[index];
    } else if (auto it = sparse_.find(index); it != sparse_.end()) {
      found = &it->second;
    }
    if (found == nullptr) return damaged();
    stack_.push_back(*found);
    if (has_identity(stack_.back().kind)) truth(stack_.back()).flags |= kFetched;
    return true;
  }

  bool damaged() {
    damaged_ = true;
    return false;
  }

  PickleScan result() const {
    PickleScan scan;
    scan.verdict = damaged_ ? PickleVerdict::Checked : verdict_;
    scan.end = static_cast<std::int64_t>(pos_);
    scan.depth = depth_;
    scan.operations = operations_;
    scan.bytes = bytes_;
    scan.opcodes = opcodes_;
    scan.opcode_bytes = opcode_bytes_;
    scan.complete = stopped_ && !damaged_;
    scan.truncated = damaged_ && short_;
    return scan;
  }

  bool step(std::uint8_t op);

  std::span<const std::uint8_t> data_;
  const PickleCosts& costs_;
  const PickleBudget& budget_;
  std::size_t pos_ = 0;
  std::size_t frame_end_ = 0;  // the end of the frame being read, 0 outside frames
  std::int64_t operations_ = 0;
  std::int64_t bytes_ = 0;
  std::int64_t opcodes_ = 0;
  std::int64_t opcode_bytes_ = 0;
  std::int32_t depth_ = 0;
  PickleVerdict verdict_ = PickleVerdict::Checked;
  bool plain_ = true;
  bool damaged_ = false;
  bool short_ = false;  // a read went past the end of the data
  bool stopped_ = false;
  std::vector<Value> stack_;
  std::vector<std::size_t> marks_;
  std::vector<Value> shared_;
  std::vector<Value> dense_;
  std::vector<std::uint8_t> dense_present_;
  std::unordered_map<std::uint64_t, Value> sparse_;
  std::uint64_t memo_count_ = 0;
};

// One opcode: false when the scan ends here (a bound passed, damage, or STOP).
bool Scanner::step(std::uint8_t op) {
  std::size_t start = 0, length = 0;
  switch (op) {
    case '(':  // MARK
      marks_.push_back(stack_.size());
      return true;
    case '.':  // STOP
      if (!above_base(1)) return damaged();
      stopped_ = true;
      verdict_ = plain_ ? PickleVerdict::Plain : PickleVerdict::Checked;
      return false;
    case '0':  // POP: the top, or the mark when nothing lies above it
      if (above_base(1)) {
        stack_.pop_back();
      } else {
        if (marks_.empty()) return damaged();
        marks_.pop_back();
      }
      return true;
    case '1':  // POP_MARK
      if (marks_.empty()) return damaged();
      stack_.resize(marks_.back());
      marks_.pop_back();
      return true;
    case '2':  // DUP
      if (!above_base(1)) return damaged();
      share(stack_.size() - 1);
      stack_.push_back(stack_.back());
      if (has_identity(stack_.back().kind)) truth(stack_.back()).flags |= kFetched;
      return true;
    case 'F':  // FLOAT
      if (!line(start, length)) return damaged();
      if (!clean_float(start, length)) plain_ = false;
      push(Kind::Atom);
      return true;
    case 'I': {  // INT ("00" and "01" are the booleans)
      if (!line(start, length)) return damaged();
      const bool boolean = length == 2 && data_[start] == '0' &&
                           (data_[start + 1] == '0' || data_[start + 1] == '1');
      push(boolean ? Kind::Key : integer_text(start, length));
      return true;
    }
    case 'L':  // LONG
      if (!line(start, length)) return damaged();
      if (length > 0 && data_[start + length - 1] == 'L') --length;
      push(integer_text(start, length));
      return true;
    case 'J':  // BININT
      if (!skip(4)) return damaged();
      push(Kind::Key);
      return true;
    case 'K':  // BININT1
      if (!skip(1)) return damaged();
      push(Kind::Key);
      return true;
    case 'M':  // BININT2
      if (!skip(2)) return damaged();
      push(Kind::Key);
      return true;
    case 0x8a:  // LONG1
      if (!need(1)) return damaged();
      length = data_[pos_++];
      if (!need(length)) return damaged();
      push(long_kind(length));
      return true;
    case 0x8b: {  // LONG4
      if (!need(4)) return damaged();
      const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(unsigned_le(4)));
      if (n < 0 || !need(static_cast<std::size_t>(n))) return damaged();
      push(long_kind(static_cast<std::size_t>(n)));
      return true;
    }
    case 'G':  // BINFLOAT
      if (!skip(8)) return damaged();
      push(Kind::Atom);
      return true;
    case 'N':   // NONE
    case 0x88:  // NEWTRUE
    case 0x89:  // NEWFALSE
      push(Kind::Key);
      return true;
    case 'S':  // STRING
    case 'V':  // UNICODE
      if (!line(start, length)) return damaged();
      push(Kind::Key);
      return true;
    case 'T': {  // BINSTRING
      if (!need(4)) return damaged();
      const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(unsigned_le(4)));
      if (n < 0 || !skip(static_cast<std::uint64_t>(n))) return damaged();
      push(Kind::Key);
      return true;
    }
    case 'X':  // BINUNICODE
    case 'B':  // BINBYTES
      if (!need(4) || !skip(unsigned_le(4))) return damaged();
      push(Kind::Key);
      return true;
    case 'U':   // SHORT_BINSTRING
    case 'C':   // SHORT_BINBYTES
    case 0x8c:  // SHORT_BINUNICODE
      if (!need(1) || !skip(unsigned_le(1))) return damaged();
      push(Kind::Key);
      return true;
    case 0x8d:  // BINUNICODE8
    case 0x8e:  // BINBYTES8
      if (!need(8) || !skip(unsigned_le(8))) return damaged();
      push(Kind::Key);
      return true;
    case 0x96:  // BYTEARRAY8
      if (!need(8) || !skip(unsigned_le(8))) return damaged();
      push(Kind::Atom);
      return true;
    case ']':  // EMPTY_LIST
      push(Kind::List);
      return true;
    case '}':  // EMPTY_DICT
      push(Kind::Dict);
      return true;
    case 0x8f:  // EMPTY_SET
      push(Kind::Set);
      return true;
    case ')':  // EMPTY_TUPLE
      push(Kind::Tuple);
      return true;
    case 't':  // TUPLE
      if (marks_.empty()) return damaged();
      return made(Kind::Tuple, marks_.back(), true, Keys::None);
    case 0x85:    // TUPLE1
    case 0x86:    // TUPLE2
    case 0x87: {  // TUPLE3
      const std::size_t n = op - 0x84u;
      if (!above_base(n)) return damaged();
      return made(Kind::Tuple, stack_.size() - n, false, Keys::None);
    }
    case 'l':  // LIST
      if (marks_.empty()) return damaged();
      return made(Kind::List, marks_.back(), true, Keys::None);
    case 'd':  // DICT
      if (marks_.empty()) return damaged();
      return made(Kind::Dict, marks_.back(), true, Keys::Pairs);
    case 0x91:  // FROZENSET
      if (marks_.empty()) return damaged();
      return made(Kind::FrozenSet, marks_.back(), true, Keys::All);
    case 'a':  // APPEND
      if (!above_base(2)) return damaged();
      return grow(stack_.size() - 2, stack_.size() - 1, false, Kind::List, Keys::None);
    case 's':  // SETITEM
      if (!above_base(3)) return damaged();
      return grow(stack_.size() - 3, stack_.size() - 2, false, Kind::Dict, Keys::Pairs);
    case 'e':     // APPENDS
    case 'u':     // SETITEMS
    case 0x90: {  // ADDITEMS
      if (marks_.empty()) return damaged();
      const std::size_t mark = marks_.back();
      const std::size_t outer = marks_.size() >= 2 ? marks_[marks_.size() - 2] : 0;
      if (mark <= outer) return damaged();
      const Kind kind = op == 'e' ? Kind::List : op == 'u' ? Kind::Dict : Kind::Set;
      const Keys keys = op == 'e' ? Keys::None : op == 'u' ? Keys::Pairs : Keys::All;
      return grow(mark - 1, mark, true, kind, keys);
    }
    case 'g':    // GET
    case 'p': {  // PUT
      std::int64_t index = 0;
      if (!line(start, length) || !decimal(start, length, index)) return damaged();
      return op == 'g' ? memo_get(static_cast<std::uint64_t>(index))
                       : memo_put(static_cast<std::uint64_t>(index));
    }
    case 'h':  // BINGET
      if (!need(1)) return damaged();
      return memo_get(unsigned_le(1));
    case 'j':  // LONG_BINGET
      if (!need(4)) return damaged();
      return memo_get(unsigned_le(4));
    case 'q':  // BINPUT
      if (!need(1)) return damaged();
      return memo_put(unsigned_le(1));
    case 'r':  // LONG_BINPUT
      if (!need(4)) return damaged();
      return memo_put(unsigned_le(4));
    case 0x94:  // MEMOIZE
      return memo_put(memo_count_);
    case 0x80:  // PROTO
      if (!need(1) || data_[pos_++] > 5) return damaged();
      return true;
    case 0x95:  // FRAME
      if (!need(8) || !frame(unsigned_le(8))) return damaged();
      return true;
    // what names a global, calls code, or refers outside the file
    case 'c':  // GLOBAL
      if (!line(start, length) || !line(start, length)) return damaged();
      plain_ = false;
      push(Kind::Object);
      return true;
    case 0x93:  // STACK_GLOBAL
      if (!above_base(2)) return damaged();
      plain_ = false;
      stack_.pop_back();
      stack_.back() = Value{0, -1, Kind::Object, 0};
      return true;
    case 'R':     // REDUCE
    case 0x81: {  // NEWOBJ
      if (!above_base(2)) return damaged();
      const std::int32_t depth = depth_of(stack_.back());
      return called(1, depth);
    }
    case 0x92: {  // NEWOBJ_EX
      if (!above_base(3)) return damaged();
      const std::int32_t depth =
          std::max(depth_of(stack_.back()), depth_of(stack_[stack_.size() - 2]));
      return called(2, depth);
    }
    case 'i':    // INST
    case 'o': {  // OBJ
      if (op == 'i' && (!line(start, length) || !line(start, length))) return damaged();
      if (marks_.empty()) return damaged();
      const std::size_t mark = marks_.back();
      const std::size_t first = op == 'o' ? mark + 1 : mark;
      if (first > stack_.size()) return damaged();
      const std::int32_t depth = deepest(first, stack_.size()) + 1;
      stack_.resize(mark);
      marks_.pop_back();
      plain_ = false;
      push(Kind::Object);
      return nest(stack_.back(), depth);
    }
    case 'b':  // BUILD: the object stays on the stack
      if (!above_base(2)) return damaged();
      plain_ = false;
      stack_.pop_back();
      return true;
    case 'P':  // PERSID
      if (!line(start, length)) return damaged();
      plain_ = false;
      push(Kind::Object);
      return true;
    case 'Q':  // BINPERSID
      if (!above_base(1)) return damaged();
      plain_ = false;
      stack_.back() = Value{0, -1, Kind::Object, 0};
      return true;
    case 0x82:  // EXT1
    case 0x83:  // EXT2
    case 0x84:  // EXT4
      if (!skip(op == 0x82 ? 1 : op == 0x83 ? 2 : 4)) return damaged();
      plain_ = false;
      push(Kind::Object);
      return true;
    case 0x97:  // NEXT_BUFFER
      plain_ = false;
      push(Kind::Object);
      return true;
    case 0x98:  // READONLY_BUFFER
      if (!above_base(1)) return damaged();
      plain_ = false;
      return true;
    default:
      return damaged();
  }
}

PickleScan Scanner::run() {
  while (need(1)) {
    const std::uint8_t op = data_[pos_++];
    ++opcodes_;
    opcode_bytes_ += costs_.opcode[op];
    if (!spend(1, costs_.opcode[op]) || !step(op)) return result();
  }
  damaged();
  return result();
}

}  // namespace

PickleScan scan_pickle(std::span<const std::uint8_t> data, const PickleCosts& costs,
                       const PickleBudget& budget) {
  constexpr std::int64_t kMostCost = std::int64_t{1} << 24;
  auto bad = [](std::int64_t v) { return v < 0 || v > kMostCost; };
  if (budget.operations < 0 || budget.bytes < 0 || budget.max_depth < 0 ||
      budget.max_depth > std::numeric_limits<std::int32_t>::max() - 1) {
    throw std::invalid_argument("scan_pickle: the budget must be at least 0");
  }
  if (std::any_of(costs.opcode.begin(), costs.opcode.end(), bad) || bad(costs.list_item) ||
      bad(costs.dict_item) || bad(costs.set_item) || bad(costs.tuple_item) ||
      bad(costs.object_item) || bad(costs.note) || costs.key_int_bound < 0) {
    throw std::invalid_argument("scan_pickle: every cost must lie between 0 and 2^24");
  }
  return Scanner(data, costs, budget).run();
}

}  // namespace qtz::common

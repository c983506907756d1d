#pragma once
// One-hot blocks of categorical codes: the input feed of the recurrent alert autoencoder.
//
// A feed has one field per alert attribute. Field f holds a samples x steps table of codes (any
// integer element type, any strides) and a vocabulary width w_f; its block is a C-contiguous
// samples x steps x w_f array whose row (s, t) is all zeros except a one at column code(s, t).
//
// Codes are read as 32-bit signed integers (the conversion of a wider or unsigned code wraps
// modulo 2^32, as a cast to int32 does), and every converted code must lie in [0, w_f).
// check_one_hot verifies that for every field before any block is written: on the first field
// (in field order) with a code outside, it throws std::runtime_error naming the field, the first
// step whose codes leave the range, that step's least and greatest code over all samples, and
// the vocabulary.
//
// Threads: the one policy of qtz/common/threads.hpp. The check counts one unit per code read,
// the write one unit per output element; a call on fewer than 2^21 units stays on the calling
// thread. Neither function touches Python, so callers release the interpreter lock.

#include <cstdint>

#include "qtz/common/strided.hpp"

namespace qtz::alerts {

using qtz::ConstView;
using qtz::Index;
using qtz::OutSpan;

// Throws as described above when a code of fields[f] (f < nfields) lies outside [0, widths[f]).
// Every field must have the same number of rows (samples) and columns (steps):
// std::invalid_argument otherwise.
template <class Code>
void check_one_hot(const ConstView<Code>* fields, const Index* widths, Index nfields,
                   int n_threads = 0);

// Writes the block of every field into out[f] (samples * steps * widths[f] elements, C order),
// every element once. The codes must have passed check_one_hot. Throws std::invalid_argument,
// before anything is written, when a block does not fit its output.
template <class Code, class Out>
void write_one_hot(const ConstView<Code>* fields, const Index* widths, Index nfields,
                   const OutSpan<Out>* out, int n_threads = 0);

// check_one_hot, then write_one_hot.
template <class Code, class Out>
void one_hot(const ConstView<Code>* fields, const Index* widths, Index nfields,
             const OutSpan<Out>* out, int n_threads = 0) {
  check_one_hot(fields, widths, nfields, n_threads);
  write_one_hot(fields, widths, nfields, out, n_threads);
}

#define QTZ_ONEHOT_FOR_EACH_CODE(X) \
  X(std::int8_t)                    \
  X(std::int16_t)                   \
  X(std::int32_t)                   \
  X(std::int64_t)                   \
  X(std::uint8_t)                   \
  X(std::uint16_t)                  \
  X(std::uint32_t)                  \
  X(std::uint64_t)

#define QTZ_ONEHOT_DECLARE(C)                                                             \
  extern template void check_one_hot<C>(const ConstView<C>*, const Index*, Index, int);   \
  extern template void write_one_hot<C, float>(const ConstView<C>*, const Index*, Index,  \
                                               const OutSpan<float>*, int);               \
  extern template void write_one_hot<C, double>(const ConstView<C>*, const Index*, Index, \
                                                const OutSpan<double>*, int);
QTZ_ONEHOT_FOR_EACH_CODE(QTZ_ONEHOT_DECLARE)
#undef QTZ_ONEHOT_DECLARE

}  // namespace qtz::alerts

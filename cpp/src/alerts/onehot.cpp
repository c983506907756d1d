/*
 * Checks matrices of integer codes, one per field, and expands each into a dense block of zeros
 * and ones with one column per possible code. The check reduces a field to its least and greatest
 * code in parallel, and scans it again step by step only when that range fails, to build the error
 * text. The writer uses the codes as offsets without testing them, so the check has to pass first
 * on the same fields and widths.
 */
#include "qtz/alerts/onehot.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/common/threads.hpp"

namespace qtz::alerts {

namespace {

// Check and writer both narrow through here, so they see the same value. An unsigned 32-bit
// 4294967295 becomes -1 and is rejected as negative; a 64-bit 2^32 + 3 counts as 3 in both.
template <class Code>
inline std::int32_t code32(Code c) {
  return static_cast<std::int32_t>(c);  // modulo 2^32 for wider and unsigned codes
}

// Reads fields[0] as the reference, so callers return on an empty field list first.
template <class Code>
void check_shapes(const ConstView<Code>* fields, Index nfields) {
  for (Index f = 1; f < nfields; ++f)
    if (fields[f].rows != fields[0].rows || fields[f].cols != fields[0].cols)
      throw std::invalid_argument("every field of a one-hot feed needs the same samples and steps");
}

// The error of field f: its first step with a code outside [0, width), with the least and
// greatest code of that step over all samples.
template <class Code>
[[noreturn]] void throw_range_error(const ConstView<Code>& x, Index f, Index width) {
  // Steps form the outer loop, so the earliest failing step is reported whichever sample holds it.
  // With width 4 and codes 1 and 6 at that step, the message gives range [1,6] against vocab
  // [0,3].
  for (Index t = 0; t < x.cols; ++t) {
    std::int32_t lo = std::numeric_limits<std::int32_t>::max();
    std::int32_t hi = std::numeric_limits<std::int32_t>::min();
    for (Index s = 0; s < x.rows; ++s) {
      const std::int32_t c = code32(x(s, t));
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    if (lo < 0 || hi >= width)
      throw std::runtime_error("ERROR: interpreting input data segment " + std::to_string(f) +
                               " as discrete symbol seq.(range=[" + std::to_string(lo) + "," +
                               std::to_string(hi) + "] but vocab is [0," +
                               std::to_string(width - 1) + "])");
  }
  // Keeps the [[noreturn]] promise should the rescan find no bad step.
  throw std::logic_error("one-hot range error without a failing step");
}

}  // namespace

template <class Code>
void check_one_hot(const ConstView<Code>* fields, const Index* widths, Index nfields,
                   int n_threads) {
  if (nfields <= 0) return;
  check_shapes(fields, nfields);
  const Index samples = fields[0].rows, steps = fields[0].cols;
  if (samples <= 0 || steps <= 0) return;
  const int threads = thread_count(samples * steps * nfields, n_threads);
  for (Index f = 0; f < nfields; ++f) {
    const ConstView<Code> x = fields[f];
    // The starting values are neutral for min and max, so the first code read replaces both.
    std::int32_t fl = std::numeric_limits<std::int32_t>::max();
    std::int32_t fh = std::numeric_limits<std::int32_t>::min();
    // the least and greatest code of each chunk of samples, then of the whole field
    const Index chunk = qtz::even_chunk(samples, threads);
    // Rounds up to count a shorter last chunk: 10 samples in chunks of 4 give 3.
    const Index chunks = (samples + chunk - 1) / chunk;
    std::vector<std::int32_t> lo(static_cast<std::size_t>(chunks), fl);
    std::vector<std::int32_t> hi(static_cast<std::size_t>(chunks), fh);
    qtz::parallel_chunks(samples, threads, chunk, [&](Index begin, Index end, int) {
      std::int32_t cl = fl, ch = fh;
      for (Index s = begin; s < end; ++s) {
        const Code* row = x.row(s);
        for (Index t = 0; t < steps; ++t) {
          const std::int32_t c = code32(row[t * x.col_stride]);
          cl = std::min(cl, c);
          ch = std::max(ch, c);
        }
      }
      // Each chunk stores into its own slot, so no lock is needed; with chunk 4, begin 8 goes to
      // slot 2.
      lo[static_cast<std::size_t>(begin / chunk)] = cl;
      hi[static_cast<std::size_t>(begin / chunk)] = ch;
    });
    fl = *std::min_element(lo.begin(), lo.end());
    fh = *std::max_element(hi.begin(), hi.end());
    // A width of 0 or less fails for any code. Fields are tested in order, so the first bad one is
    // reported.
    if (fl < 0 || fh >= widths[f]) throw_range_error(x, f, widths[f]);
  }
}

template <class Code, class Out>
void write_one_hot(const ConstView<Code>* fields, const Index* widths, Index nfields,
                   const OutSpan<Out>* out, int n_threads) {
  if (nfields <= 0) return;
  check_shapes(fields, nfields);
  const Index samples = fields[0].rows, steps = fields[0].cols;
  if (samples <= 0 || steps <= 0) return;
  // All outputs are checked before the first write, so a failed check leaves every block
  // untouched.
  for (Index f = 0; f < nfields; ++f)
    check_output(out[f], samples * steps * std::max<Index>(widths[f], 0), "one-hot block");
  Index row_width = 0;
  for (Index f = 0; f < nfields; ++f) row_width += std::max<Index>(widths[f], 0);
  const int threads = thread_count(samples * steps * row_width, n_threads);
  // every thread takes one share of the samples and writes their blocks of every field
  qtz::parallel_chunks(samples, threads, qtz::even_chunk(samples, threads),
                       [&](Index begin, Index end, int) {
                         for (Index f = 0; f < nfields; ++f) {
                           const ConstView<Code> x = fields[f];
                           const Index width = widths[f];
                           const Index block = steps * width;
                           Out* const dst = out[f].data();
                           // one sample's block (steps x width) is zeroed, then its ones set while
                           // it is in cache
                           for (Index s = begin; s < end; ++s) {
                             // With 3 steps and width 4, sample 2 starts at 24, and its code 2 at
                             // step 1 sets b[6]. Samples never overlap, so threads write without
                             // locking.
                             Out* b = dst + s * block;
                             std::fill_n(b, block, Out(0));
                             const Code* row = x.row(s);
                             for (Index t = 0; t < steps; ++t)
                               b[t * width + code32(row[t * x.col_stride])] = Out(1);
                           }
                         }
                       });
}

// The template bodies live in this source file, so other files can link only against the code
// types listed here, with float or double output.
#define QTZ_ONEHOT_DEFINE(C)                                                       \
  template void check_one_hot<C>(const ConstView<C>*, const Index*, Index, int);   \
  template void write_one_hot<C, float>(const ConstView<C>*, const Index*, Index,  \
                                        const OutSpan<float>*, int);               \
  template void write_one_hot<C, double>(const ConstView<C>*, const Index*, Index, \
                                         const OutSpan<double>*, int);
QTZ_ONEHOT_FOR_EACH_CODE(QTZ_ONEHOT_DEFINE)
#undef QTZ_ONEHOT_DEFINE

}  // namespace qtz::alerts

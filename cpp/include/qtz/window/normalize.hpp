#pragma once
// Per-row standardisation of stacked window rows: every row is centred on its
// own mean and divided by its own population standard deviation (divisor: the
// row length). A spread that is zero up to rounding counts as zero and is then
// replaced by 1, so a constant row becomes all zeros instead of being blown up
// by a spread of rounding noise.

#include <cstddef>

#include "qtz/common/strided.hpp"

namespace qtz::window {

// Relative tolerance of the zero-spread rule, per value of the row: a spread of
// at most zero_spread_factor * length * machine epsilon * magnitude counts as 0.
inline constexpr double zero_spread_factor = 8.0;

// Rows r = 0 .. in.rows-1 of in.cols values each.
// Writes mean[r], std[r] (population spread, 1.0 where the spread is zero up to rounding) and,
// when out is not empty, the scaled rows ((x - mean) / std) into out (same shape as in).
// `magnitude` (may be empty) gives per row the size of the values the row was computed from;
// without it the row's largest absolute value is used. The mean is taken as x[0] plus the mean
// of x - x[0], so an exactly constant row has exactly its value as mean and a spread of
// exactly 0. Rows with NaN give NaN statistics. Runs on the threads of the core's policy
// (qtz/common/threads.hpp), at most n_threads when n_threads > 0. Throws std::invalid_argument for
// rows of no value, an output of another shape, or a mean, spread or magnitude of fewer than
// in.rows values.
void normalize_rows(const qtz::ConstView<double>& in, std::span<const double> magnitude,
                    const qtz::StridedView<double>& out, qtz::OutSpan<double> mean,
                    qtz::OutSpan<double> std, int n_threads);

}  // namespace qtz::window

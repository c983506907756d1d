#pragma once
// Per-row standardisation of stacked window rows: every row is centred on its
// own mean and divided by its own population standard deviation (divisor: the
// row length). A spread that is zero up to rounding counts as zero and is then
// replaced by 1, so a constant row becomes all zeros instead of being blown up
// by a spread of rounding noise.

#include <cstddef>

namespace qtz::window {

// Relative tolerance of the zero-spread rule, per value of the row: a spread of
// at most zero_spread_factor * length * machine epsilon * magnitude counts as 0.
inline constexpr double zero_spread_factor = 8.0;

// Rows r = 0 .. rows-1 of `length` values at in + r * in_row_stride.
// Writes mean[r], std[r] (population spread, 1.0 where the spread is zero up to
// rounding) and, when out is not null, the scaled rows at out + r * out_row_stride
// ((x - mean) / std). `magnitude` (may be null) gives per row the size of the
// values the row was computed from; without it the row's largest absolute value
// is used. The mean is taken as x[0] plus the mean of x - x[0], so an exactly
// constant row has exactly its value as mean and a spread of exactly 0.
// Rows with NaN give NaN statistics. Throws std::invalid_argument for length 0.
void normalize_rows(const double* in, std::size_t rows, std::size_t length,
                    std::ptrdiff_t in_row_stride, const double* magnitude, double* out,
                    std::ptrdiff_t out_row_stride, double* mean, double* std, int n_threads);

}  // namespace qtz::window

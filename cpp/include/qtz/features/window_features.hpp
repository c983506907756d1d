#pragma once
// Per-window feature rows: for W windows of L rows over k columns of a table,
// every column of every window gets the same list of features, laid out
// column-major: all features of window column 0, then all of column 1, ...
// A feature gives one value or, for the array features, several.
//
// The numbers follow the definitions of the package's feature function map and
// the data-frame library's aggregations (missing values skipped; std and var
// with one degree of freedom; bias-corrected skew and kurtosis with their
// 1e-14 zero rules; linear interpolation between order statistics for the
// quantiles), computed in the same order of operations: every sum is the
// blocked pairwise sum that numpy uses for a contiguous reduction.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qtz/common/strided.hpp"

namespace qtz::features {

enum class Feature : std::int32_t {
  // function-map features
  identity = 0,
  rate_of_change = 1,
  sum_of_change = 2,
  absolute_sum_of_change = 3,
  trend_slope = 4,
  abs_energy = 5,
  mean_abs_change = 6,
  mean_change = 7,
  mean_second_derivative_central = 8,
  count_above_mean = 9,
  count_below_mean = 10,
  last_location_of_maximum = 11,
  first_location_of_maximum = 12,
  corr_coefficient = 13,
  wavelet_haar = 14,
  fft_coefficient_real = 15,
  quantile_25 = 16,
  quantile_75 = 17,
  quantile_range = 18,
  // data-frame aggregations
  agg_mean = 100,
  agg_max = 101,
  agg_min = 102,
  agg_median = 103,
  agg_sum = 104,
  agg_std = 105,
  agg_var = 106,
  agg_skew = 107,
  agg_kurt = 108,
};

// True when `code` names a Feature.
bool is_feature_code(std::int32_t code);

// Number of values that feature `f` gives for a column of `length` values.
std::size_t feature_width(Feature f, std::size_t length);

// Width of one feature row: n_columns times the widths of all features.
std::size_t row_width(std::span<const Feature> features, std::size_t n_columns, std::size_t length);

// numpy's blocked pairwise sum of n values spaced `stride` elements apart
// (8 accumulators per block of at most 128 values, halves above that).
double pairwise_sum(const double* x, std::size_t n, std::ptrdiff_t stride = 1);

// Windows of a table: window w covers rows starts[w] .. starts[w] + length - 1 of the table
// columns `columns`, oldest row first. The table itself is a qtz::ConstView<double>.
struct FeatureWindows {
  qtz::IndexSpan columns;  // table columns of the windows
  qtz::IndexSpan starts;   // first row of every window
  std::size_t length = 0;  // rows per window
};

// Scratch space of one thread; reused across columns.
class Workspace {
 public:
  explicit Workspace(std::size_t length);
  std::size_t length() const { return length_; }

 private:
  friend void column_features_sorted(const double*, std::ptrdiff_t, std::size_t,
                                     std::span<const Feature>, double*, Workspace&, const double*);
  std::size_t length_;
  std::vector<double> x_, filled_, tmp_, tmp2_, tmp3_, sorted_, cos_;
};

// Features of one column of n values (spaced `stride` apart), written to out
// (feature_width summed over `features` values). `ws` must have length n.
void column_features(const double* x, std::ptrdiff_t stride, std::size_t n,
                     std::span<const Feature> features, double* out, Workspace& ws);

// The same, with the column's valid (non-NaN) values given in ascending order
// (null: sorted here), for callers that keep them up to date window by window.
void column_features_sorted(const double* x, std::ptrdiff_t stride, std::size_t n,
                            std::span<const Feature> features, double* out, Workspace& ws,
                            const double* sorted_valid);

// Feature rows of all windows: row w of out gets row_width(features, n_columns, length)
// values (out has one row per window and at least that many columns, contiguous columns). Runs on
// up to n_threads threads (0 or less: no limit of the caller, as in every kernel); the result does
// not depend on their number. Throws
// std::invalid_argument for a window or column outside the table, a zero length or an unknown
// feature.
void compute_window_features(const qtz::ConstView<double>& table, const FeatureWindows& windows,
                             std::span<const Feature> features, const qtz::StridedView<double>& out,
                             int n_threads);

// The same with the features given by their codes (as the binding layer holds
// them); throws std::invalid_argument for a code that names no feature.
void compute_window_features(const qtz::ConstView<double>& table, const FeatureWindows& windows,
                             const std::int32_t* codes, std::size_t n_codes,
                             const qtz::StridedView<double>& out, int n_threads);

// Row width for features given by their codes; throws for an unknown code.
std::size_t row_width(const std::int32_t* codes, std::size_t n_codes, std::size_t n_columns,
                      std::size_t length);

}  // namespace qtz::features

#pragma once
// The hot loop of the alert-window search: walking the ascending times of one database partition
// to the windows to score, and scoring every such window against a list of query sets by squared
// MMD (qtz/alerts/mmd.hpp), summed over the kernel widths.
//
// Window finder: given times t[0..n) and an end time e, the end index is the entry nearest e and
// the start index the entry nearest e - len (smallest |t - target|; among equally near entries the
// lowest index). A window is refused when start >= end, or, with a length tolerance tol, when
// (t[end] - t[start]) / len lies outside [1 - tol, 1 + tol]. Ascending times are searched by
// bisection; other orders by a linear scan, with the same result.

#include <cstdint>
#include <span>
#include <vector>

#include "qtz/alerts/mmd.hpp"
#include "qtz/common/strided.hpp"

namespace qtz::alerts {

// Index of the entry of t[0..n) nearest `target` (n >= 1).
Index nearest_index(const std::int64_t* t, Index n, double target, bool ascending);

struct WindowFound {
  Index first = -1;
  Index last = -1;
  bool tolerance_failed = false;  // refused by the length tolerance (not by start >= end)
};

// The window finder over t[0..n). Throws std::invalid_argument when n < 2, std::runtime_error
// ("ERROR: Alert ordering seems off. ...") when t[1] < t[0] and both are above 0.
WindowFound find_window(const std::int64_t* t, Index n, double end_time, double len, double tol,
                        bool has_tol, bool ascending);

struct WalkSettings {
  double window_len = 0.0;  // seconds
  double win_len_tol = 0.3;
  bool has_tol = true;
  double query_start = 0.0;  // ts: time of the query window's first alert
  double query_end = 0.0;    // te: time of its last alert
  Index step = 1;            // candidate positions 0, step, 2 step, ...
};

struct WalkResult {
  std::vector<Index> first;  // rows of each window to score, in walking order
  std::vector<Index> last;
  Index tolerance_count = -1;     // walk counter of the first candidate refused by the tolerance
  double tolerance_end_time = 0;  // its end time
  Index positions = 0;            // candidate positions walked
};

// Walks the candidate end positions of one partition. A candidate at time t is skipped when t is 0,
// when t - window_len lies before t[0], when t - window_len or t lies within [ts, te]; its window
// is found from scratch while none is held and afterwards incrementally over the times from the
// held window's first row to the candidate; a window found again unchanged, or of fewer than 3
// rows, is not scored.
WalkResult walk_windows(const ConstView<std::int64_t>& times, const WalkSettings& settings);

// out[w * queries.size() + q]: squared MMD between query q and rows first[w]..last[w] of db,
// summed over the kernel widths (the same value as rbf_mmd of the two sets, summed over its first
// axis, up to the order of the sums). Queries need at least 2 vectors and db's width; `out`
// holds first.size() * queries.size() values at least (std::invalid_argument otherwise, before
// anything is written).
//
// How: the database rows are taken in blocks of a few thousand (plus the rows their windows
// reach). Per block, the kernel values of each distinct query vector (queries that share vectors
// bit for bit, as the left-out queries of one window do, share their kernel rows) against every
// row of the block; per query and row their sum, formed as the common sum of all distinct vectors
// less the few the query lacks when that is shorter; and the within-window kernel values k(r, r+o)
// for the offsets o a window spans, summed over o. A window then costs one sum over its rows per
// query and width, and one over its rows for its self term. Distances are the coordinate-wise
// differences of squared_distance; exponentials are vectorised (exp_neg_scaled).
void score_windows(const ConstView<double>& db, std::span<const ConstView<double>> queries,
                   std::span<const Index> first, std::span<const Index> last,
                   std::span<const double> gammas, int n_threads, qtz::OutSpan<double> out);

// Stable ascending order of the n values keys[0], keys[stride], ... (ties keep their index order;
// -0.0 and 0.0 are equal): order[i] is the index of the i-th smallest. Returns false, leaving
// `order` unspecified, when a value is NaN (NaN has no place in an ascending order). Throws
// std::invalid_argument, before anything is written, when `order` holds fewer than n entries.
bool stable_order(const double* keys, Index n, Index stride, qtz::OutSpan<Index> order);

}  // namespace qtz::alerts

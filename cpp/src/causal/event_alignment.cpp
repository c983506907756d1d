#include "qtz/causal/event_alignment.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace qtz::causal {
namespace {

template <class T>
void assign_impl(ConstView<T> ts, T t0, T res, Index n_grid, BucketRule rule,
                 OutSpan<Index> bucket) {
  const Index n = ts.rows;
  if (n < 0 || n_grid <= 0) throw std::invalid_argument("assign_buckets: empty grid");
  qtz::check_output(bucket, n, "assign_buckets: buckets");
  const T last = static_cast<T>(t0 + static_cast<T>(n_grid - 1) * res);
  // The step is the mean spacing of the whole grid. The spacing of its first two points alone is
  // rounded at the magnitude of t0: at epoch stamps near 1.7e9 a step of 0.01 comes out as
  // 0.0099999905, and over a grid of millions of points the index of a stamp before the last
  // point would run past the grid.
  double step = static_cast<double>(res);  // integer grids: the spacing is exact
  if constexpr (std::is_floating_point_v<T>)
    step = n_grid > 1 ? static_cast<double>(last - t0) / static_cast<double>(n_grid - 1) : 1.0;
  for (Index i = 0; i < n; ++i) {
    const T t = ts(i, 0);
    if (t < t0) {
      bucket[i] = 0;
    } else if (t >= last) {
      bucket[i] = n_grid - 1;
    } else {
      const double q = static_cast<double>(t - t0) / step;
      if (std::isnan(q)) throw std::domain_error("assign_buckets: time stamp is NaN");
      // nearbyint rounds half to even in the default rounding mode
      const double r = rule == BucketRule::min_distance ? std::nearbyint(q) : std::floor(q);
      // t0 <= t < last, so the bucket lies in the grid but for the rounding of q; the last
      // bucket bounds it (also where q is past the integers a double holds exactly)
      bucket[i] = r >= static_cast<double>(n_grid - 1) ? n_grid - 1 : static_cast<Index>(r);
    }
  }
}

template <class T>
Index reconcile_impl(ConstView<T> ts, const Index* order, const Index* occupied, const Index* start,
                     Index n_occupied, T t0, T res, OutSpan<Index> winner) {
  qtz::check_output(winner, n_occupied, "reconcile_nearest: winners");
  Index dropped = 0;
  for (Index k = 0; k < n_occupied; ++k) {
    const T g = static_cast<T>(t0 + static_cast<T>(occupied[k]) * res);
    const auto dist = [g](T t) { return t > g ? t - g : g - t; };
    Index best = order[start[k]];
    for (Index j = start[k] + 1; j < start[k + 1]; ++j)
      if (dist(ts(order[j], 0)) < dist(ts(best, 0))) best = order[j];
    winner[k] = best;
    dropped += start[k + 1] - start[k] - 1;
  }
  return dropped;
}

}  // namespace

void assign_buckets(ConstView<double> ts, double t0, double res, Index n_grid, BucketRule rule,
                    OutSpan<Index> bucket) {
  assign_impl<double>(ts, t0, res, n_grid, rule, bucket);
}
void assign_buckets(ConstView<std::int64_t> ts, std::int64_t t0, std::int64_t res, Index n_grid,
                    BucketRule rule, OutSpan<Index> bucket) {
  assign_impl<std::int64_t>(ts, t0, res, n_grid, rule, bucket);
}

Index group_by_bucket(const Index* bucket, Index n, Index n_grid, OutSpan<Index> order_out,
                      OutSpan<Index> occupied_out, OutSpan<Index> start_out) {
  if (n < 0) throw std::invalid_argument("group_by_bucket: negative event count");
  qtz::check_output(order_out, n, "group_by_bucket: order");
  qtz::check_output(occupied_out, n, "group_by_bucket: occupied buckets");
  qtz::check_output(start_out, n + 1, "group_by_bucket: starts");
  Index* const order = order_out.data();
  Index* const occupied = occupied_out.data();
  Index* const start = start_out.data();
  for (Index i = 0; i < n; ++i) {
    if (bucket[i] < 0 || bucket[i] >= n_grid)
      throw std::out_of_range("group_by_bucket: bucket outside grid");
    order[i] = i;
  }
  std::stable_sort(order, order + n, [bucket](Index a, Index b) { return bucket[a] < bucket[b]; });
  Index k = 0;
  for (Index j = 0; j < n; ++j) {
    if (j == 0 || bucket[order[j]] != bucket[order[j - 1]]) {
      occupied[k] = bucket[order[j]];
      start[k] = j;
      ++k;
    }
  }
  start[k] = n;
  return k;
}

Index reconcile_nearest(ConstView<double> ts, const Index* order, const Index* occupied,
                        const Index* start, Index n_occupied, double t0, double res,
                        OutSpan<Index> winner) {
  return reconcile_impl<double>(ts, order, occupied, start, n_occupied, t0, res, winner);
}
Index reconcile_nearest(ConstView<std::int64_t> ts, const Index* order, const Index* occupied,
                        const Index* start, Index n_occupied, std::int64_t t0, std::int64_t res,
                        OutSpan<Index> winner) {
  return reconcile_impl<std::int64_t>(ts, order, occupied, start, n_occupied, t0, res, winner);
}

SlotResult emit_slots(const Index* occupied, const Index* winner, Index n_occupied, Index n_grid,
                      bool use_drop, Index drop_run, OutSpan<Index> kept_out,
                      OutSpan<Index> orig_out) {
  SlotResult r;
  if (n_occupied < 0 || n_occupied > n_grid) throw std::invalid_argument("emit_slots: sizes");
  const bool fill = kept_out.data() != nullptr && orig_out.data() != nullptr;
  if (fill) {
    // the slots are counted first, so that short outputs are refused before any is written
    const SlotResult counts =
        emit_slots(occupied, winner, n_occupied, n_grid, use_drop, drop_run, {}, {});
    qtz::check_output(kept_out, counts.kept, "emit_slots: kept buckets");
    qtz::check_output(orig_out, counts.kept, "emit_slots: winners");
  }
  Index* const kept_bucket = kept_out.data();
  Index* const orig = orig_out.data();
  if (use_drop && drop_run <= 0) {  // every slot, padded or not, is omitted
    r.skipped = n_grid;
    return r;
  }
  // padded slots of a run of `len` empty grid points that the drop rule keeps
  const auto kept_of_run = [&](Index len) {
    return use_drop ? std::min<Index>(len, drop_run - 1) : len;
  };
  Index prev = -1;  // last occupied grid point written
  for (Index k = 0; k < n_occupied; ++k) {
    const Index c = occupied[k];
    if (c <= prev || c >= n_grid) throw std::invalid_argument("emit_slots: buckets not rising");
    const Index gap = c - prev - 1;
    const Index keep = kept_of_run(gap);
    if (fill)
      for (Index j = 0; j < keep; ++j) {
        kept_bucket[r.kept + j] = prev + 1 + j;
        orig[r.kept + j] = kPaddingIndexMarker;
      }
    r.kept += keep;
    r.skipped += gap - keep;
    if (fill) {
      kept_bucket[r.kept] = c;
      orig[r.kept] = winner[k];
    }
    ++r.kept;
    prev = c;
  }
  const Index tail = n_grid - 1 - prev;
  r.trailing_pads = kept_of_run(tail);
  r.skipped += tail - r.trailing_pads;
  return r;
}

Index window_count(Index n, Index wlen, Index step, bool head, bool tail) {
  if (wlen < 1 || step < 1) throw std::invalid_argument("window length and step must be positive");
  if (n < 0) throw std::invalid_argument("negative frame count");
  const Index len = n + (head ? wlen - 1 : 0) + (tail ? wlen - 1 : 0);
  if (len < wlen) return 0;
  return (len - wlen) / step + 1;
}

void window_index(Index n, Index wlen, Index step, bool head, bool tail, OutSpan<Index> out) {
  const Index nw = window_count(n, wlen, step, head, tail);
  qtz::check_output(out, nw * wlen, "window_index");
  const Index lead = head ? wlen - 1 : 0;
  for (Index k = 0; k < nw; ++k) {
    const Index t = k * step;
    for (Index j = 0; j < wlen; ++j) {
      const Index p = t + j - lead;  // position in the input, markers outside 0 .. n - 1
      out[k * wlen + j] = (p < 0 || p >= n) ? kPaddingIndexMarker : p;
    }
  }
}

}  // namespace qtz::causal

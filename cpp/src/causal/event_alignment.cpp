#include "qtz/causal/event_alignment.hpp"

#include <cmath>
#include <stdexcept>

namespace qtz::causal {
namespace {

template <class T>
void assign_impl(const T* ts, Index n, T t0, T res, Index n_grid, BucketRule rule,
                 Index* bucket) {
  if (n < 0 || n_grid <= 0) throw std::invalid_argument("assign_buckets: empty grid");
  const T last = static_cast<T>(t0 + static_cast<T>(n_grid - 1) * res);
  const double step = n_grid > 1 ? static_cast<double>(static_cast<T>(t0 + res) - t0) : 1.0;
  for (Index i = 0; i < n; ++i) {
    const T t = ts[i];
    if (t < t0) {
      bucket[i] = 0;
    } else if (t >= last) {
      bucket[i] = n_grid - 1;
    } else {
      const double q = static_cast<double>(t - t0) / step;
      if (std::isnan(q)) throw std::domain_error("assign_buckets: time stamp is NaN");
      // nearbyint rounds half to even in the default rounding mode
      const double r = rule == BucketRule::min_distance ? std::nearbyint(q) : std::floor(q);
      Index b = static_cast<Index>(r);
      if (b < 0 || b >= n_grid) throw std::out_of_range("assign_buckets: bucket outside grid");
      bucket[i] = b;
    }
  }
}

template <class T>
Index reconcile_impl(const T* ts, const Index* bucket, Index n, T t0, T res, Index n_grid,
                     Index* winner, Index* count) {
  for (Index c = 0; c < n_grid; ++c) {
    winner[c] = kPaddingIndexMarker;
    count[c] = 0;
  }
  for (Index i = 0; i < n; ++i) {
    const Index c = bucket[i];
    if (c < 0 || c >= n_grid) throw std::out_of_range("reconcile_nearest: bucket outside grid");
    ++count[c];
    if (winner[c] == kPaddingIndexMarker) {
      winner[c] = i;
      continue;
    }
    const T g = static_cast<T>(t0 + static_cast<T>(c) * res);
    const auto dist = [g](T t) { return t > g ? t - g : g - t; };
    if (dist(ts[i]) < dist(ts[winner[c]])) winner[c] = i;
  }
  Index dropped = 0;
  for (Index c = 0; c < n_grid; ++c)
    if (count[c] > 1) dropped += count[c] - 1;
  return dropped;
}

}  // namespace

void assign_buckets(const double* ts, Index n, double t0, double res, Index n_grid,
                    BucketRule rule, Index* bucket) {
  assign_impl<double>(ts, n, t0, res, n_grid, rule, bucket);
}
void assign_buckets(const std::int64_t* ts, Index n, std::int64_t t0, std::int64_t res,
                    Index n_grid, BucketRule rule, Index* bucket) {
  assign_impl<std::int64_t>(ts, n, t0, res, n_grid, rule, bucket);
}

Index reconcile_nearest(const double* ts, const Index* bucket, Index n, double t0, double res,
                        Index n_grid, Index* winner, Index* count) {
  return reconcile_impl<double>(ts, bucket, n, t0, res, n_grid, winner, count);
}
Index reconcile_nearest(const std::int64_t* ts, const Index* bucket, Index n, std::int64_t t0,
                        std::int64_t res, Index n_grid, Index* winner, Index* count) {
  return reconcile_impl<std::int64_t>(ts, bucket, n, t0, res, n_grid, winner, count);
}

SlotResult emit_slots(const Index* winner, Index n_grid, bool use_drop, Index drop_run,
                      Index* kept_bucket, Index* orig) {
  SlotResult r;
  Index run = 0;
  for (Index c = 0; c < n_grid; ++c) {
    const Index oi = winner[c];
    run = oi == kPaddingIndexMarker ? run + 1 : 0;
    if (use_drop && run >= drop_run) {
      ++r.skipped;
      continue;
    }
    kept_bucket[r.kept] = c;
    orig[r.kept] = oi;
    ++r.kept;
  }
  return r;
}

Index window_count(Index n, Index wlen, Index step, bool head, bool tail) {
  if (wlen < 1 || step < 1) throw std::invalid_argument("window length and step must be positive");
  if (n < 0) throw std::invalid_argument("negative frame count");
  const Index len = n + (head ? wlen - 1 : 0) + (tail ? wlen - 1 : 0);
  if (len < wlen) return 0;
  return (len - wlen) / step + 1;
}

void window_index(Index n, Index wlen, Index step, bool head, bool tail, Index* out) {
  const Index nw = window_count(n, wlen, step, head, tail);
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

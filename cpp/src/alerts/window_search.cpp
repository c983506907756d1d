#include "qtz/alerts/window_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace qtz::alerts {

namespace {

inline double as_time(std::int64_t v) { return static_cast<double>(v); }

bool is_ascending(const std::int64_t* t, Index n) {
  for (Index i = 1; i < n; ++i)
    if (t[i] < t[i - 1]) return false;
  return true;
}

// mean of k_g over the ordered pairs of distinct rows of a contiguous block, per width
void block_self_terms(const double* data, Index rows, Index dim, std::span<const double> gammas,
                      double* out) {
  const std::size_t G = gammas.size();
  std::vector<double> acc(G, 0.0);
  for (Index i = 0; i < rows; ++i)
    for (Index j = i + 1; j < rows; ++j) {
      const double d2 = squared_distance(data + i * dim, data + j * dim, dim);
      for (std::size_t g = 0; g < G; ++g) acc[g] += std::exp(-gammas[g] * d2);
    }
  const double pairs = static_cast<double>(rows) * static_cast<double>(rows - 1);
  for (std::size_t g = 0; g < G; ++g) out[g] = 2.0 * acc[g] / pairs;
}

}  // namespace

Index nearest_index(const std::int64_t* t, Index n, double target, bool ascending) {
  if (!ascending) {
    Index best = 0;
    double best_d = std::fabs(as_time(t[0]) - target);
    for (Index i = 1; i < n; ++i) {
      const double d = std::fabs(as_time(t[i]) - target);
      if (d < best_d) {
        best_d = d;
        best = i;
      }
    }
    return best;
  }
  // first entry not below the target
  const std::int64_t* lo = std::lower_bound(t, t + n, target, [](std::int64_t v, double x) {
    return as_time(v) < x;
  });
  const Index above = lo - t;
  if (above == 0) return 0;
  // the entry below, at the first index of its value
  const std::int64_t below_value = t[above - 1];
  const Index below = std::lower_bound(t, t + above, below_value) - t;
  if (above == n) return below;
  const double d_below = std::fabs(as_time(below_value) - target);
  const double d_above = std::fabs(as_time(t[above]) - target);
  return d_below <= d_above ? below : above;
}

WindowFound find_window(const std::int64_t* t, Index n, double end_time, double len, double tol,
                        bool has_tol, bool ascending) {
  if (n < 2) throw std::invalid_argument("window finder: fewer than 2 times");
  if (t[1] < t[0] && as_time(t[1]) > 0.0 && as_time(t[0]) > 0.0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "ERROR: Alert ordering seems off. time1=%f time0=%f", as_time(t[1]),
                  as_time(t[0]));
    throw std::runtime_error(buf);
  }
  WindowFound found;
  const Index e = nearest_index(t, n, end_time, ascending);
  const Index s = nearest_index(t, n, end_time - len, ascending);
  if (s >= e) return found;
  if (has_tol) {
    const double ratio = as_time(t[e] - t[s]) / len;
    if (ratio > 1.0 + tol || ratio < 1.0 - tol) {
      found.tolerance_failed = true;
      return found;
    }
  }
  found.first = s;
  found.last = e;
  return found;
}

WalkResult walk_windows(const ConstView<std::int64_t>& times, const WalkSettings& st) {
  WalkResult res;
  const Index n = times.rows;
  if (n <= 0) return res;
  std::vector<std::int64_t> t(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) t[i] = times(i, 0);
  const bool ascending = is_ascending(t.data(), n);
  const double first_time = as_time(t[0]);
  const double wl = st.window_len, ts = st.query_start, te = st.query_end;
  const Index step = st.step < 1 ? 1 : st.step;
  Index t1i = -1, t2i = -1;
  Index count = 0;
  auto note_tolerance = [&](const WindowFound& f, Index c, double end) {
    if (f.tolerance_failed && res.tolerance_count < 0) {
      res.tolerance_count = c;
      res.tolerance_end_time = end;
    }
  };
  for (Index ti = 0; ti < n; ti += step, ++count) {
    const double tt = as_time(t[ti]);
    if (tt == 0.0) continue;
    const double start = tt - wl;
    if (start < first_time) continue;
    if ((ts <= start && start <= te) || (ts <= tt && tt <= te)) continue;
    if (t1i < 0) {
      const WindowFound f = find_window(t.data(), n, tt, wl, st.win_len_tol, st.has_tol, ascending);
      note_tolerance(f, count, tt);
      if (f.first < 0) {
        t1i = t2i = -1;
        continue;
      }
      t1i = f.first;
      t2i = f.last;
    } else {
      const WindowFound f =
          find_window(t.data() + t1i, ti - t1i + 1, tt, wl, st.win_len_tol, st.has_tol, ascending);
      note_tolerance(f, count, tt);
      if (f.first < 0) continue;
      const Index n1 = f.first + t1i, n2 = f.last + t1i;
      if (n1 == t1i && n2 == t2i) continue;
      t1i = n1;
      t2i = n2;
    }
    if (t2i - t1i < 2) continue;
    res.first.push_back(t1i);
    res.last.push_back(t2i);
  }
  res.positions = count;
  return res;
}

void score_windows(const ConstView<double>& db, std::span<const ConstView<double>> queries,
                   std::span<const Index> first, std::span<const Index> last,
                   std::span<const double> gammas, int n_threads, double* out) {
  const Index W = static_cast<Index>(first.size());
  const Index Q = static_cast<Index>(queries.size());
  const Index G = static_cast<Index>(gammas.size());
  if (W == 0 || Q == 0) return;
  if (G == 0) throw std::invalid_argument("score_windows: no kernel width given");
  if (static_cast<Index>(last.size()) != W) throw std::invalid_argument("score_windows: window bounds differ");
  const Index dim = db.cols;
  Index lo = db.rows, hi = -1, wmax = 0;
  for (Index w = 0; w < W; ++w) {
    if (first[w] < 0 || last[w] >= db.rows || last[w] - first[w] < 1)
      throw std::invalid_argument("score_windows: window outside the database rows");
    lo = std::min(lo, first[w]);
    hi = std::max(hi, last[w]);
    wmax = std::max(wmax, last[w] - first[w] + 1);
  }
  std::vector<PackedSet> qs(Q);
  Index qrows_max = 0;
  for (Index q = 0; q < Q; ++q) {
    if (queries[q].rows < 2) throw std::invalid_argument("score_windows: a query of fewer than 2 vectors");
    if (queries[q].cols != dim) throw std::invalid_argument("score_windows: query and database widths differ");
    qs[q] = pack(queries[q]);
    qrows_max = std::max(qrows_max, qs[q].rows);
  }
  // rows lo..hi, contiguous
  const Index nr = hi - lo + 1;
  std::vector<double> rows(static_cast<std::size_t>(nr * dim));
  for (Index r = 0; r < nr; ++r)
    for (Index c = 0; c < dim; ++c) rows[r * dim + c] = db(lo + r, c);
  const double* R = rows.data();

  // self terms of the queries
  std::vector<double> qself(Q * G);
  for (Index q = 0; q < Q; ++q) self_terms(qs[q], gammas, qself.data() + q * G);

  // self terms of the windows: from a band of kernel values k(r, r + o), o < wmax, when it fits,
  // else window by window
  std::vector<double> wself(W * G);
  const Index band_w = wmax - 1;
  const bool use_band = band_w > 0 && nr * band_w * G <= (Index(1) << 25);
  const int band_threads = thread_count(nr * band_w * G, n_threads);
  if (use_band) {
    std::vector<double> band(static_cast<std::size_t>(nr * band_w * G), 0.0);
#pragma omp parallel for schedule(static) num_threads(band_threads) if (band_threads > 1)
    for (Index r = 0; r < nr; ++r) {
      const Index omax = std::min(band_w, nr - 1 - r);
      for (Index o = 1; o <= omax; ++o) {
        const double d2 = squared_distance(R + r * dim, R + (r + o) * dim, dim);
        for (Index g = 0; g < G; ++g) band[(r * band_w + (o - 1)) * G + g] = std::exp(-gammas[g] * d2);
      }
    }
    const int wt = thread_count(W * wmax * wmax * G / 2, n_threads);
#pragma omp parallel num_threads(wt) if (wt > 1)
    {
      std::vector<double> acc(G);
#pragma omp for schedule(static)
      for (Index w = 0; w < W; ++w) {
        const Index a = first[w] - lo, b = last[w] - lo;
        std::fill(acc.begin(), acc.end(), 0.0);
        for (Index r = a; r <= b; ++r)
          for (Index o = 1; o <= b - r; ++o)
            for (Index g = 0; g < G; ++g) acc[g] += band[(r * band_w + (o - 1)) * G + g];
        const double m = static_cast<double>(b - a + 1);
        for (Index g = 0; g < G; ++g) wself[w * G + g] = 2.0 * acc[g] / (m * (m - 1.0));
      }
    }
  } else {
    const int wt = thread_count(W * wmax * wmax * G * dim / 2, n_threads);
#pragma omp parallel for schedule(dynamic, 16) num_threads(wt) if (wt > 1)
    for (Index w = 0; w < W; ++w)
      block_self_terms(R + (first[w] - lo) * dim, last[w] - first[w] + 1, dim, gammas, wself.data() + w * G);
  }

  // cross terms: per query and width the column sums sum_i k(q_i, row r), then per window the
  // sum of its rows. Queries go in blocks so that the column sums stay below 2^25 values.
  const Index per_query = nr * G;
  const Index block = std::max<Index>(1, (Index(1) << 25) / std::max<Index>(1, per_query));
  std::vector<double> cs;
  for (Index q0 = 0; q0 < Q; q0 += block) {
    const Index qn = std::min(block, Q - q0);
    cs.assign(static_cast<std::size_t>(qn * per_query), 0.0);
    const int ct = thread_count(nr * qn * qrows_max * G, n_threads);
#pragma omp parallel num_threads(ct) if (ct > 1)
    {
      std::vector<double> acc(G);
#pragma omp for schedule(static)
      for (Index r = 0; r < nr; ++r) {
        const double* e = R + r * dim;
        for (Index q = 0; q < qn; ++q) {
          const PackedSet& S = qs[q0 + q];
          std::fill(acc.begin(), acc.end(), 0.0);
          for (Index i = 0; i < S.rows; ++i) {
            const double d2 = squared_distance(S.row(i), e, dim);
            for (Index g = 0; g < G; ++g) acc[g] += std::exp(-gammas[g] * d2);
          }
          for (Index g = 0; g < G; ++g) cs[(q * G + g) * nr + r] = acc[g];
        }
      }
    }
    const int st = thread_count(W * qn * wmax * G, n_threads);
#pragma omp parallel for schedule(static) num_threads(st) if (st > 1)
    for (Index w = 0; w < W; ++w) {
      const Index a = first[w] - lo, b = last[w] - lo;
      const double m = static_cast<double>(b - a + 1);
      for (Index q = 0; q < qn; ++q) {
        const double nq = static_cast<double>(qs[q0 + q].rows);
        double total = 0.0;
        for (Index g = 0; g < G; ++g) {
          const double* col = cs.data() + (q * G + g) * nr;
          double cross = 0.0;
          for (Index r = a; r <= b; ++r) cross += col[r];
          const double v = qself[(q0 + q) * G + g] + wself[w * G + g] - 2.0 * cross / (nq * m);
          total = g == 0 ? v : total + v;
        }
        out[w * Q + q0 + q] = total;
      }
    }
  }
}

}  // namespace qtz::alerts

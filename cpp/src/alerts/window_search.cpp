#include "qtz/alerts/window_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "qtz/common/threads.hpp"

namespace qtz::alerts {

namespace {

inline double as_time(std::int64_t v) { return static_cast<double>(v); }

bool is_ascending(const std::int64_t* t, Index n) {
  for (Index i = 1; i < n; ++i)
    if (t[i] < t[i - 1]) return false;
  return true;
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
  const std::int64_t* lo =
      std::lower_bound(t, t + n, target, [](std::int64_t v, double x) { return as_time(v) < x; });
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
    std::snprintf(buf, sizeof buf, "ERROR: Alert ordering seems off. time1=%f time0=%f",
                  as_time(t[1]), as_time(t[0]));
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

// -- scoring
// ---------------------------------------------------------------------------------------

namespace {

// The query rows of a group of queries, grouped by exact value: the cross-kernel column sums of a
// query are formed from the kernel rows of its distinct vectors, either directly (weight = how
// often the vector occurs in the query) or, when the query shares all but a few vectors with the
// others (the drop-each queries), as the common sum minus the vectors it lacks.
struct QueryRows {
  Index dim = 0;
  Index U = 0;
  std::vector<double> rows;         // [U, dim], the distinct vectors
  std::vector<double> base_weight;  // [U]: weights of the common sum (all 0 when unused)
  bool any_base = false;
  std::vector<Index> term_offset;  // [Q + 1]
  std::vector<Index> term_row;
  std::vector<double> term_weight;
  std::vector<char> from_base;  // [Q]
};

QueryRows group_query_rows(const std::vector<PackedSet>& qs, Index q0, Index qn, Index dim) {
  QueryRows g;
  g.dim = dim;
  Index total = 0;
  for (Index q = q0; q < q0 + qn; ++q) total += qs[q].rows;
  struct Ref {
    const double* p;
    Index q;
  };
  std::vector<Ref> refs;
  refs.reserve(static_cast<std::size_t>(total));
  for (Index q = q0; q < q0 + qn; ++q)
    for (Index i = 0; i < qs[q].rows; ++i) refs.push_back({qs[q].row(i), q - q0});
  const std::size_t bytes = static_cast<std::size_t>(dim) * sizeof(double);
  auto less = [bytes](const Ref& a, const Ref& b) {
    const int c = bytes == 0 ? 0 : std::memcmp(a.p, b.p, bytes);
    return c != 0 ? c < 0 : a.q < b.q;
  };
  std::sort(refs.begin(), refs.end(), less);
  // distinct vectors, and per query the (vector, count) pairs
  std::vector<std::vector<std::pair<Index, Index>>> counts(static_cast<std::size_t>(qn));
  std::vector<Index> max_count;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const bool same = i > 0 && (bytes == 0 || std::memcmp(refs[i].p, refs[i - 1].p, bytes) == 0);
    if (!same) {
      g.rows.insert(g.rows.end(), refs[i].p, refs[i].p + dim);
      max_count.push_back(0);
      ++g.U;
    }
    const Index u = g.U - 1;
    auto& c = counts[refs[i].q];
    if (!c.empty() && c.back().first == u)
      ++c.back().second;
    else
      c.push_back({u, 1});
    max_count[u] = std::max(max_count[u], c.back().second);
  }
  g.base_weight.assign(static_cast<std::size_t>(g.U), 0.0);
  g.from_base.assign(static_cast<std::size_t>(qn), 0);
  g.term_offset.push_back(0);
  for (Index q = 0; q < qn; ++q) {
    const auto& c = counts[q];
    Index at_max = 0;
    for (const auto& [u, n] : c) at_max += n == max_count[u];
    const Index differing = g.U - at_max;
    if (differing < static_cast<Index>(c.size())) {
      g.from_base[q] = 1;
      g.any_base = true;
      std::size_t j = 0;
      for (Index u = 0; u < g.U; ++u) {
        Index n = 0;
        if (j < c.size() && c[j].first == u) n = c[j++].second;
        if (n != max_count[u]) {
          g.term_row.push_back(u);
          g.term_weight.push_back(static_cast<double>(n - max_count[u]));
        }
      }
    } else {
      for (const auto& [u, n] : c) {
        g.term_row.push_back(u);
        g.term_weight.push_back(static_cast<double>(n));
      }
    }
    g.term_offset.push_back(static_cast<Index>(g.term_row.size()));
  }
  if (g.any_base)
    for (Index u = 0; u < g.U; ++u) g.base_weight[u] = static_cast<double>(max_count[u]);
  return g;
}

// Working buffers of one thread, reused from block to block.
struct BlockBuffers {
  std::vector<double> rt;        // [dim, L] transposed rows of the block
  std::vector<double> d2;        // [4, L]
  std::vector<double> kern;      // [U, G, L] kernel rows of the distinct query vectors
  std::vector<double> tmp;       // [L]
  std::vector<double> colsum;    // [L, Qg * G] column sums per query and width
  std::vector<double> band;      // [B + 1, G, L] running sums over offsets of k(r, r + o)
  std::vector<double> base;      // [G, L] common column sums
  std::vector<double> acc;       // [Qg * G]
  std::vector<double> wself;     // [G]
  std::vector<double> self_acc;  // [G] sums of a window's self term
  PackedSet window;              // a window too long for the band
};

struct ScoreSetup {
  const ConstView<double>* db;
  std::span<const Index> first, last;
  std::span<const double> gammas;
  const std::vector<Index>* order;  // windows sorted by first row
  Index dim, G, band_width;         // band_width: largest offset kept (0: window by window)
};

// Scores the windows order[w_begin .. w_end) (their first rows in one block) against a group of
// queries, writing out[w * Q + q0 + q].
// AVX2 where the machine has it (without FMA: the within-window distances equal
// squared_distance's)
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void score_block(const ScoreSetup& s, const QueryRows& qr, const std::vector<PackedSet>& qs,
                 const std::vector<double>& qself, Index q0, Index qn, Index Q, Index w_begin,
                 Index w_end, BlockBuffers& buf, double* out) {
  const Index dim = s.dim, G = s.G, U = qr.U, QG = qn * G;
  const auto& order = *s.order;
  const Index bs = s.first[order[w_begin]];
  Index ee = bs;
  for (Index i = w_begin; i < w_end; ++i) ee = std::max(ee, s.last[order[i]] + 1);
  const Index L = ee - bs;
  const ConstView<double>& db = *s.db;

  buf.rt.resize(static_cast<std::size_t>(dim * L));
  for (Index r = 0; r < L; ++r)
    for (Index k = 0; k < dim; ++k) buf.rt[k * L + r] = db(bs + r, k);

  // kernel rows of the distinct query vectors
  buf.d2.resize(static_cast<std::size_t>(4 * L));
  buf.kern.resize(static_cast<std::size_t>(U * G * L));
  for (Index u0 = 0; u0 < U; u0 += 4) {
    const Index un = std::min<Index>(4, U - u0);
    const double* up[4];
    double* dp[4];
    for (Index j = 0; j < 4; ++j) {
      up[j] = qr.rows.data() + std::min(u0 + j, U - 1) * dim;
      dp[j] = buf.d2.data() + j * L;
    }
    squared_distances_4(up, buf.rt.data(), L, L, dim, dp);
    for (Index j = 0; j < un; ++j)
      for (Index g = 0; g < G; ++g)
        exp_neg_scaled(dp[j], L, s.gammas[g], buf.kern.data() + ((u0 + j) * G + g) * L);
  }

  // column sums per query and width, stored [row, query * G + width]
  buf.tmp.resize(static_cast<std::size_t>(L));
  buf.colsum.resize(static_cast<std::size_t>(L * QG));
  std::vector<double>& base = buf.base;
  if (qr.any_base) {
    base.assign(static_cast<std::size_t>(G * L), 0.0);
    for (Index u = 0; u < U; ++u) {
      const double wgt = qr.base_weight[u];
      if (wgt == 0.0) continue;
      for (Index g = 0; g < G; ++g) {
        const double* kr = buf.kern.data() + (u * G + g) * L;
        double* b = base.data() + g * L;
        for (Index r = 0; r < L; ++r) b[r] += wgt * kr[r];
      }
    }
  }
  for (Index q = 0; q < qn; ++q)
    for (Index g = 0; g < G; ++g) {
      double* t = buf.tmp.data();
      if (qr.from_base[q])
        std::copy(base.begin() + g * L, base.begin() + (g + 1) * L, t);
      else
        std::fill(t, t + L, 0.0);
      for (Index j = qr.term_offset[q]; j < qr.term_offset[q + 1]; ++j) {
        const double wgt = qr.term_weight[j];
        const double* kr = buf.kern.data() + (qr.term_row[j] * G + g) * L;
        for (Index r = 0; r < L; ++r) t[r] += wgt * kr[r];
      }
      double* cs = buf.colsum.data() + q * G + g;
      for (Index r = 0; r < L; ++r) cs[r * QG] = t[r];
    }

  // within-window kernel sums: band[(o * G + g) * L + r] = sum_{o' = 1..o} k_g(r, r + o')
  const Index B = std::min(s.band_width, L - 1);
  if (B > 0) {
    buf.band.resize(static_cast<std::size_t>((B + 1) * G * L));
    std::fill(buf.band.begin(), buf.band.begin() + G * L, 0.0);
    double* d = buf.d2.data();
    for (Index o = 1; o <= B; ++o) {
      const Index n = L - o;
      std::fill(d, d + n, 0.0);
      for (Index k = 0; k < dim; ++k) {
        const double* c = buf.rt.data() + k * L;
        for (Index r = 0; r < n; ++r) {
          const double diff = c[r] - c[r + o];
          d[r] += diff * diff;
        }
      }
      for (Index g = 0; g < G; ++g) {
        double* cur = buf.band.data() + (o * G + g) * L;
        const double* prev = buf.band.data() + ((o - 1) * G + g) * L;
        exp_neg_scaled(d, n, s.gammas[g], cur);
        for (Index r = 0; r < n; ++r) cur[r] += prev[r];
      }
    }
  }

  buf.acc.resize(static_cast<std::size_t>(QG));
  buf.wself.resize(static_cast<std::size_t>(G));
  double* ws = buf.wself.data();
  for (Index i = w_begin; i < w_end; ++i) {
    const Index w = order[i];
    const Index a = s.first[w] - bs, b = s.last[w] - bs;
    const double m = static_cast<double>(b - a + 1);
    if (b - a <= B) {
      for (Index g = 0; g < G; ++g) {
        double sum = 0.0;
        for (Index r = a; r < b; ++r) sum += buf.band[((b - r) * G + g) * L + r];
        ws[g] = 2.0 * sum / (m * (m - 1.0));
      }
    } else {
      PackedSet& win = buf.window;
      win.rows = b - a + 1;
      win.dim = dim;
      win.data.resize(static_cast<std::size_t>(win.rows * dim));
      for (Index r = 0; r < win.rows; ++r)
        for (Index k = 0; k < dim; ++k) win.data[r * dim + k] = buf.rt[k * L + a + r];
      buf.self_acc.resize(static_cast<std::size_t>(G));
      self_terms(win, s.gammas, ws, buf.self_acc.data());
    }
    double* acc = buf.acc.data();
    std::fill(acc, acc + QG, 0.0);
    for (Index r = a; r <= b; ++r) {
      const double* cs = buf.colsum.data() + r * QG;
      for (Index j = 0; j < QG; ++j) acc[j] += cs[j];
    }
    for (Index q = 0; q < qn; ++q) {
      const double nq = static_cast<double>(qs[q0 + q].rows);
      double total = 0.0;
      for (Index g = 0; g < G; ++g) {
        const double v = qself[(q0 + q) * G + g] + ws[g] - 2.0 * acc[q * G + g] / (nq * m);
        total = g == 0 ? v : total + v;
      }
      out[w * Q + q0 + q] = total;
    }
  }
}

}  // namespace

void score_windows(const ConstView<double>& db, std::span<const ConstView<double>> queries,
                   std::span<const Index> first, std::span<const Index> last,
                   std::span<const double> gammas, int n_threads, qtz::OutSpan<double> scores) {
  const Index W = static_cast<Index>(first.size());
  const Index Q = static_cast<Index>(queries.size());
  const Index G = static_cast<Index>(gammas.size());
  if (W == 0 || Q == 0) return;
  qtz::check_output(scores, W * Q, "score_windows: scores");
  double* const out = scores.data();
  if (G == 0) throw std::invalid_argument("score_windows: no kernel width given");
  if (static_cast<Index>(last.size()) != W)
    throw std::invalid_argument("score_windows: window bounds differ");
  const Index dim = db.cols;
  Index wmax = 0;
  for (Index w = 0; w < W; ++w) {
    if (first[w] < 0 || last[w] >= db.rows || last[w] - first[w] < 1)
      throw std::invalid_argument("score_windows: window outside the database rows");
    wmax = std::max(wmax, last[w] - first[w] + 1);
  }
  std::vector<PackedSet> qs(Q);
  Index qrows_total = 0;
  for (Index q = 0; q < Q; ++q) {
    if (queries[q].rows < 2)
      throw std::invalid_argument("score_windows: a query of fewer than 2 vectors");
    if (queries[q].cols != dim)
      throw std::invalid_argument("score_windows: query and database widths differ");
    qs[q] = pack(queries[q]);
    qrows_total += qs[q].rows;
  }
  std::vector<double> qself(Q * G), self_acc(G);
  for (Index q = 0; q < Q; ++q) self_terms(qs[q], gammas, qself.data() + q * G, self_acc.data());

  // windows in the order of their first rows (the walk gives them so already)
  std::vector<Index> order(static_cast<std::size_t>(W));
  for (Index w = 0; w < W; ++w) order[w] = w;
  if (!std::is_sorted(first.begin(), first.end()))
    std::stable_sort(order.begin(), order.end(),
                     [&](Index a, Index b) { return first[a] < first[b]; });

  // Sizes: blocks of about kBlock first rows (plus the rows their windows reach), queries in
  // groups, so that a thread's buffers stay near kBudget values.
  constexpr Index kBlock = 4096, kBudget = Index(1) << 23;
  const Index reach = wmax - 1;
  const Index band_width = (reach + 1) * G * (reach + 256) <= kBudget ? reach : 0;
  Index per_query_rows = std::max<Index>(1, qrows_total / Q);
  Index qgroup = std::max<Index>(1, kBudget / (G * (reach + 256) * (1 + per_query_rows)));
  qgroup = std::min(qgroup, Q);
  const Index per_row = G * (qgroup * (1 + per_query_rows) + band_width + 1) + dim + 4;
  const Index block = std::clamp<Index>(kBudget / std::max<Index>(1, per_row) - reach, 256, kBlock);

  ScoreSetup s{&db, first, last, gammas, &order, dim, G, band_width};
  // window ranges of the blocks
  std::vector<Index> starts;
  {
    Index i = 0;
    while (i < W) {
      starts.push_back(i);
      const Index limit = first[order[i]] + block;
      while (i < W && first[order[i]] < limit) ++i;
    }
    starts.push_back(W);
  }
  const Index nblocks = static_cast<Index>(starts.size()) - 1;
  const Index work = W * wmax * (qrows_total + wmax) * G;
  const int threads = static_cast<int>(std::min<Index>(
      qtz::thread_count(work, n_threads, kKernelEvaluationWeight), std::max<Index>(1, nblocks)));
  // the buffers of each thread, kept from one block to the next (they grow inside the
  // region: an allocation failure there is rethrown after it)
  std::vector<BlockBuffers> buffers(static_cast<std::size_t>(threads));
  for (Index q0 = 0; q0 < Q; q0 += qgroup) {
    const Index qn = std::min(qgroup, Q - q0);
    const QueryRows qr = group_query_rows(qs, q0, qn, dim);
    qtz::parallel_chunks(nblocks, threads, 1, [&](Index bi, Index, int worker) {
      score_block(s, qr, qs, qself, q0, qn, Q, starts[bi], starts[bi + 1],
                  buffers[static_cast<std::size_t>(worker)], out);
    });
  }
}

bool stable_order(const double* keys, Index n, Index stride, qtz::OutSpan<Index> order_out) {
  if (n <= 0) return true;
  qtz::check_output(order_out, n, "stable_order: order");
  Index* const order = order_out.data();
  // keys mapped to unsigned integers of the same order, sorted by least significant digit first
  std::vector<std::uint64_t> k(static_cast<std::size_t>(n)), k2(static_cast<std::size_t>(n));
  std::vector<Index> o2(static_cast<std::size_t>(n));
  std::uint64_t all_or = 0, all_and = ~std::uint64_t{0};
  for (Index i = 0; i < n; ++i) {
    const double v = keys[i * stride] + 0.0;  // -0.0 becomes 0.0
    if (std::isnan(v)) return false;
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    b = (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
    k[i] = b;
    all_or |= b;
    all_and &= b;
    order[i] = i;
  }
  constexpr int kBits = 8;
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kBits) - 1;
  std::vector<Index> count(static_cast<std::size_t>(kMask + 1));
  Index* src_o = order;
  Index* dst_o = o2.data();
  std::uint64_t* src_k = k.data();
  std::uint64_t* dst_k = k2.data();
  const std::uint64_t varying = all_or ^ all_and;  // bits that differ between keys
  for (int shift = 0; shift < 64; shift += kBits) {
    if (((varying >> shift) & kMask) == 0) continue;
    std::fill(count.begin(), count.end(), 0);
    for (Index i = 0; i < n; ++i) ++count[(src_k[i] >> shift) & kMask];
    Index sum = 0;
    for (auto& c : count) {
      const Index c0 = c;
      c = sum;
      sum += c0;
    }
    for (Index i = 0; i < n; ++i) {
      const Index at = count[(src_k[i] >> shift) & kMask]++;
      dst_k[at] = src_k[i];
      dst_o[at] = src_o[i];
    }
    std::swap(src_k, dst_k);
    std::swap(src_o, dst_o);
  }
  if (src_o != order) std::copy(src_o, src_o + n, order);
  return true;
}

}  // namespace qtz::alerts

// Work of an estimate kept to be taken again (a speed device: reuse_searches(false) makes
// everything afresh, with the same result): the grid losses of every prefix of the series a
// fit starts from, worked out in one pass ahead of the fits, and the local searches and
// state refinements the searches under the floor would make again.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "holt_winters_fit.hpp"

namespace qtz::engine::hw_fit {

namespace {

std::atomic<bool> reuse_on{true};
std::atomic<std::uint64_t> reused_count{0};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const State& a, const State& b) {
  return same_bits(a.level, b.level) && same_bits(a.trend, b.trend) && a.pos == b.pos &&
         a.seasonal.size() == b.seasonal.size() &&
         (a.seasonal.empty() || std::memcmp(a.seasonal.data(), b.seasonal.data(),
                                            a.seasonal.size() * sizeof(double)) == 0);
}

bool same_bits(const Vec& a, const Vec& b) {
  return a.size() == b.size() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(),
                                       static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

bool same_bits(const Params& a, const Params& b) {
  return same_bits(a.alpha, b.alpha) && same_bits(a.beta, b.beta) && same_bits(a.gamma, b.gamma) &&
         same_bits(a.phi, b.phi);
}

}  // namespace

bool reuse_searches(bool on) { return reuse_on.exchange(on, std::memory_order_relaxed); }

std::uint64_t reused_searches() { return reused_count.load(std::memory_order_relaxed); }

bool SearchLog::Search::repeats(const Problem& pr, const Vec& from, double from_f, double step,
                                double threshold_percent, int evaluations) const {
  return data == pr.data() && n == pr.y->size() && mult == pr.mult && damped == pr.damped &&
         trend == pr.trend && m == pr.m && metric == pr.metric &&
         (!pr.positive || (above && same_bits(floor, pr.floor) && !(pr.bar > pr.floor))) &&
         same_bits(start_f, from_f) && same_bits(step_frac, step) &&
         same_bits(threshold, threshold_percent) && evaluations_per_dim == evaluations &&
         same_bits(start, from) && same_bits(init, pr.init);
}

bool SearchLog::Refinement::repeats(const Problem& pr, const Params& with, const State& st,
                                    double tol) const {
  return data == pr.data() && n == pr.y->size() && mult == pr.mult && same_bits(p, with) &&
         same_bits(tolerance, tol) && same_bits(in, st);
}

bool SearchLog::find(const Problem& pr, const Vec& from, double from_f, double step,
                     double threshold_percent, int evaluations, Vec& x, double& f) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Search& s : searches_)
    if (s.repeats(pr, from, from_f, step, threshold_percent, evaluations)) {
      x = s.x;
      f = s.f;
      reused_count.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  return false;
}

std::optional<bool> SearchLog::find(const Problem& pr, const Params& p, State& st,
                                    double tol) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Refinement& r : refinements_)
    if (r.repeats(pr, p, st, tol)) {
      if (r.improved) st = r.out;
      reused_count.fetch_add(1, std::memory_order_relaxed);
      return r.improved;
    }
  return std::nullopt;
}

void SearchLog::add(Search s) {
  std::lock_guard<std::mutex> hold(mutex_);
  searches_.push_back(std::move(s));
}

void SearchLog::add(Refinement r) {
  std::lock_guard<std::mutex> hold(mutex_);
  refinements_.push_back(std::move(r));
}

bool reusing_searches() { return reuse_on.load(std::memory_order_relaxed); }

// The grid losses of each initial state over the first `lengths` samples of pr's series
// (ascending, at most its length), one interleaved pass over the longest for all of them:
// the values grid_starts would find for those prefixes, without a pass for each.
GridMemo grid_memo(const Problem& pr, const std::vector<const State*>& inits,
                   const std::vector<std::size_t>& lengths) {
  GridMemo memo;
  if (!pr.batched() || lengths.empty() || lengths.back() > pr.y->size()) return memo;
  const Grid grid = make_grid(pr);
  const std::size_t d = grid.d, L = lengths.size(), count = grid.count;
  const std::vector<double>& xs = grid.x;
  memo.axes = grid.axes;
  const bool abs_err = pr.metric == ErrorMetric::MAE;
  Problem plain = pr;  // the losses without the floor
  plain.positive = false;
  // Passes of 8 lanes, or of 24 where wide_additive.
  const bool wide = wide_additive(pr.mult);
  const std::size_t K = wide ? 24 : 8;
  std::vector<std::vector<GridMemo::Entry>> got(inits.size(), std::vector<GridMemo::Entry>(L));
  for (std::size_t s = 0; s < inits.size(); ++s)
    for (std::size_t c = 0; c < L; ++c) {
      GridMemo::Entry& e = got[s][c];
      e.init = *inits[s];
      e.n = lengths[c];
      e.f.resize(count);
      e.end_level.resize(count);
      e.end_trend.resize(count);
      e.end_seasonal.resize(count * inits[s]->seasonal.size());
      e.params.resize(count);
    }
  // The passes of all states, on the calling thread (on threads they saved nothing on the
  // series measured: the fits at the forecast origins that follow run on threads instead).
  const std::size_t passes = (count + K - 1) / K;
  struct Scratch {
    std::vector<double> cut_acc, sea;
    std::vector<std::size_t> cut_used;
    std::vector<State> cut_end;
  } w;
  w.cut_acc.resize(L * K);
  w.cut_used.resize(L);
  w.cut_end.resize(L * K);
  for (std::size_t s = 0; s < inits.size(); ++s)
    for (std::size_t pass = 0; pass < passes; ++pass) {
      const std::size_t i = pass * K;
      const State* states[24];
      std::fill(std::begin(states), std::end(states), inits[s]);
      Params p[24];
      for (std::size_t k = 0; k < K; ++k)
        p[k] = pr.to_params(xs.data() + std::min(i + k, count - 1) * d);
      double acc[24];
      const LaneCuts cuts{lengths.data(), L, w.cut_acc.data(), w.cut_used.data(), w.cut_end.data()};
      if (wide)
        run_lanes<24>(pr.mult, abs_err, pr.y->data(), lengths.back(), p, states, w.sea, acc,
                      nullptr, nullptr, &cuts);
      else
        run_lanes<8>(pr.mult, abs_err, pr.y->data(), lengths.back(), p, states, w.sea, acc, nullptr,
                     nullptr, &cuts);
      for (std::size_t c = 0; c < L; ++c) {
        GridMemo::Entry& e = got[s][c];
        for (std::size_t k = 0; k < K && i + k < count; ++k) {
          e.f[i + k] =
              plain.lane_loss(w.cut_acc[c * K + k], w.cut_used[c], nullptr, p[k], lengths[c]);
          const State& after = w.cut_end[c * K + k];
          e.end_level[i + k] = after.level;
          e.end_trend[i + k] = after.trend;
          std::copy(after.seasonal.begin(), after.seasonal.end(),
                    e.end_seasonal.begin() +
                        static_cast<std::ptrdiff_t>((i + k) * after.seasonal.size()));
          e.params[i + k] = p[k];
        }
        e.end_pos = w.cut_end[c * K].pos;
      }
    }
  for (std::vector<GridMemo::Entry>& entries : got)
    for (GridMemo::Entry& entry : entries) memo.entries.push_back(std::move(entry));
  return memo;
}

// refine_state_afresh, or the result of the same refinement made before (pr.log).
bool refine_state(const Problem& pr, const Params& p, State& st, double tolerance) {
  if (!pr.log) return refine_state_afresh(pr, p, st, tolerance);
  if (const std::optional<bool> done = pr.log->find(pr, p, st, tolerance)) return *done;
  SearchLog::Refinement r{pr.data(), pr.y->size(), pr.mult, p, st, tolerance, false, State{}};
  r.improved = refine_state_afresh(pr, p, st, tolerance);
  if (r.improved) r.out = st;
  const bool improved = r.improved;
  pr.log->add(std::move(r));
  return improved;
}

}  // namespace qtz::engine::hw_fit

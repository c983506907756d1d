// ARIMA: the searches of the orders of a model.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>

#include "arima_fit.hpp"
#include "qtz/common/optimize.hpp"
#include "qtz/engine/arima_core.hpp"

namespace qtz::engine::arima {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

namespace {

using fit_detail::css_fit;
using fit_detail::css_stage;
using fit_detail::CssStage;
using fit_detail::exact_stage;
using fit_detail::prepare;
using fit_detail::Prepared;

// Whether candidates without a constant take part where the constant is allowed: only
// for a series whose mean after the regressors (`plain`: their least-squares fit
// without the constant) is plausibly zero. A level far from zero is no zero-mean
// process, however its likelihood compares; and where no candidate with the constant
// has observations enough (`constant_fits` false), the model without it is no
// alternative to compare with, so it is kept only for a mean within the stricter bound.
bool without_constant_allowed(const std::vector<double>& w, const Prepared& plain,
                              const SearchBounds& b, bool constant_fits) {
  if (!b.allow_constant) return true;
  return fit_detail::centred_on_zero(
      plain.ok ? plain.x : w,
      constant_fits ? fit_detail::kLevelStandardErrors : fit_detail::kShortLevelStandardErrors);
}

// Levenberg-Marquardt iterations of a candidate's conditional fit while a quick search
// screens
constexpr int kQuickScreenIterations = 1;
// and of the best one's fit (the full search fits it to convergence).
constexpr int kQuickPolishIterations = 8;

// `f`, refused (ok false) when its ARMA part's long-run gain exceeds the bound's: a fit
// whose forecasts bend away like one more difference's (SearchBounds::max_gain).
ArmaFit within_gain(ArmaFit f, const SearchBounds& b) {
  if (f.ok && std::isfinite(b.max_gain)) {
    const int m = f.seasonal.any() ? f.seasonal.m : 0;
    if (!(long_run_gain(expand_ar(f.phi, f.sphi, m), expand_ma(f.theta, f.stheta, m)) <=
          b.max_gain))
      f.ok = false;
  }
  return f;
}

// The result of a conditional-only search: the candidate of lowest conditional AICc in
// `done`, fitted further by `polish(key)` (kept as screened when that
// fit is refused), with the coefficients of the least-squares fit whose residual the
// CSS stage modelled (`prepared_of(constant)`).
template <class Key, class Polish, class PreparedOf>
ArmaFit best_conditional(const std::map<Key, ArmaFit>& done, const SearchBounds& b, Polish polish,
                         PreparedOf prepared_of) {
  const Key* lead = nullptr;
  double aicc = kInf;
  for (const auto& [key, f] : done)
    if (f.ok && f.aicc < aicc - 1e-9) {
      lead = &key;
      aicc = f.aicc;
    }
  if (!lead) return ArmaFit{};
  ArmaFit chosen = within_gain(polish(*lead), b);
  if (!chosen.ok) chosen = done.at(*lead);
  const Prepared& pr = prepared_of(chosen.constant);
  chosen.beta.assign(pr.coef.data(), pr.coef.data() + pr.coef.size());
  if (!chosen.seasonal.any()) chosen.seasonal = SeasonalOrder{};
  return chosen;
}

// Exact likelihood for the screened candidates (`done`: the conditional fits by key),
// best conditional AICc first: the leaders within `refine_within` of the best (at most
// `refine_count`), and further ones only while none of them gives an admissible fit.
// `exact(key)` fits one candidate by exact likelihood; the best exact AICc wins.
template <class Key, class Exact>
ArmaFit refine_leaders(const std::map<Key, ArmaFit>& done, const SearchBounds& b, Exact exact) {
  std::vector<std::pair<double, Key>> order;
  for (const auto& [key, f] : done)
    if (f.ok) order.emplace_back(f.aicc, key);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& c) {
    return a.first < c.first || (a.first == c.first && a.second < c.second);
  });
  ArmaFit chosen;
  chosen.aicc = kInf;
  int refined = 0;
  for (const auto& [aicc, key] : order) {
    const bool lead = refined < b.refine_count && aicc <= order.front().first + b.refine_within;
    if (!lead && chosen.ok) break;
    ArmaFit f = within_gain(exact(key), b);
    ++refined;
    if (f.ok && f.aicc < chosen.aicc - 1e-9) chosen = f;
  }
  return chosen;
}

// The seasonal search: stepwise over (p, q, P, Q, constant), every candidate screened
// by its conditional AICc on the same observations (from t = p_max + m P_max), then
// the leaders fitted by exact likelihood as in the non-seasonal screened search.
ArmaFit search_seasonal(const std::vector<double>& w, const Eigen::MatrixXd& Z,
                        const SearchBounds& b, int extra_params) {
  using Key = std::tuple<int, int, int, int, bool>;
  const int k = static_cast<int>(Z.cols());
  const int m = b.m;
  // the expanded state must fit: p + mP <= kMaxStateDim, q + mQ + 1 <= kMaxStateDim
  const int P_max =
      std::clamp(std::min(b.P_max, (kMaxStateDim - b.p_max) / m), 0, kMaxSeasonalOrder);
  const int Q_max =
      std::clamp(std::min(b.Q_max, (kMaxStateDim - 1 - b.q_max) / m), 0, kMaxSeasonalOrder);
  const std::size_t first = static_cast<std::size_t>(std::max(b.p_max, 0) + m * P_max);
  std::map<bool, Prepared> prepared;
  std::map<Key, ArmaFit> done;
  std::map<Key, Eigen::VectorXd> starts;
  const int screen_iterations = b.conditional_only ? kQuickScreenIterations : 0;
  ArmaFit best;
  best.aicc = kInf;
  prepared.emplace(false, prepare(w, Z, false));
  const bool plain_allowed = without_constant_allowed(
      w, prepared.at(false), b,
      w.size() > first + 8 && w.size() >= min_observations(b.p_min, b.q_min, k + 1 + extra_params));
  auto admissible = [&](int p, int q, int P, int Q, bool c) {
    return p >= b.p_min && p <= b.p_max && q >= b.q_min && q <= b.q_max && P >= 0 && P <= P_max &&
           Q >= 0 && Q <= Q_max && (b.allow_constant || !c) && (c || plain_allowed) &&
           w.size() > first + 8 &&
           w.size() >= min_observations(p + m * P, q + m * Q, k + (c ? 1 : 0) + extra_params);
  };
  auto consider = [&](int p, int q, int P, int Q, bool c) -> bool {
    Key key{p, q, P, Q, c};
    if (!admissible(p, q, P, Q, c) || done.count(key)) return false;
    auto it = prepared.find(c);
    if (it == prepared.end()) it = prepared.emplace(c, prepare(w, Z, c)).first;
    ArmaFit f;
    if (it->second.ok) {
      const SeasonalOrder so{P, Q, m};
      const CssStage cs = css_stage(it->second.x, p, q, first, so, screen_iterations);
      starts[key] = cs.coords;
      f = within_gain(css_fit(cs, p, q, c, k + (c ? 1 : 0), extra_params, so), b);
    }
    done.emplace(key, f);
    if (f.ok && f.aicc < best.aicc - 1e-9) {
      best = f;
      return true;
    }
    return false;
  };
  auto clampp = [&](int v) { return std::clamp(v, b.p_min, b.p_max); };
  auto clampq = [&](int v) { return std::clamp(v, b.q_min, b.q_max); };
  const bool c0 = b.allow_constant;
  const int starts_at[4][4] = {{2, 2, 1, 1}, {0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0, 1}};
  for (const auto& st : starts_at)
    consider(clampp(st[0]), clampq(st[1]), std::min(st[2], P_max), std::min(st[3], Q_max), c0);
  if (!best.ok) {
    for (int p = b.p_min; p <= b.p_max && !best.ok; ++p)
      for (int q = b.q_min; q <= b.q_max && !best.ok; ++q) consider(p, q, 0, 0, c0);
  }
  for (int iter = 0; iter < 100 && best.ok; ++iter) {
    const int p = best.p, q = best.q, P = best.seasonal.P, Q = best.seasonal.Q;
    const bool c = best.constant;
    bool improved = false;
    const int moves[16][4] = {{0, 0, -1, 0},  {0, 0, 1, 0},   {0, 0, 0, -1}, {0, 0, 0, 1},
                              {0, 0, 1, 1},   {0, 0, -1, -1}, {0, 0, 1, -1}, {0, 0, -1, 1},
                              {-1, 0, 0, 0},  {1, 0, 0, 0},   {0, -1, 0, 0}, {0, 1, 0, 0},
                              {-1, -1, 0, 0}, {1, 1, 0, 0},   {-1, 1, 0, 0}, {1, -1, 0, 0}};
    for (const auto& mv : moves) {
      // the quick search moves one order at a time
      if (b.conditional_only &&
          std::abs(mv[0]) + std::abs(mv[1]) + std::abs(mv[2]) + std::abs(mv[3]) > 1)
        continue;
      improved = consider(p + mv[0], q + mv[1], P + mv[2], Q + mv[3], c) || improved;
    }
    if (b.allow_constant) improved = consider(p, q, P, Q, !c) || improved;
    if (!improved) break;
  }
  if (b.conditional_only)
    return best_conditional(
        done, b,
        [&](const Key& key) {
          const auto [p, q, P, Q, c] = key;
          const SeasonalOrder so{P, Q, m};
          const CssStage cs = css_stage(prepared.at(c).x, p, q, first, so, kQuickPolishIterations);
          return css_fit(cs, p, q, c, k + (c ? 1 : 0), extra_params, so);
        },
        [&](bool c) -> const Prepared& { return prepared.at(c); });
  ArmaFit chosen = refine_leaders(done, b, [&](const Key& key) {
    const auto [p, q, P, Q, c] = key;
    const Prepared& pr = prepared.at(c);
    return exact_stage(pr, p, q, c, extra_params, starts.at(key), SeasonalOrder{P, Q, m});
  });
  if (chosen.ok && !chosen.seasonal.any()) chosen.seasonal = SeasonalOrder{};
  return chosen;
}

}  // namespace

ArmaFit search_arma(const std::vector<double>& w, const Eigen::MatrixXd& Z, const SearchBounds& b,
                    int extra_params) {
  if (b.m >= 2 && (b.P_max > 0 || b.Q_max > 0)) return search_seasonal(w, Z, b, extra_params);
  using Key = std::tuple<int, int, bool>;
  const int k = static_cast<int>(Z.cols());
  const bool screen = w.size() > b.exact_search_max_n || b.conditional_only;
  // Screening compares every candidate's conditional likelihood on the same
  // observations: the sums start after the largest AR order searched.
  const std::size_t first = static_cast<std::size_t>(std::max(b.p_max, 0));
  std::map<bool, Prepared> prepared;
  std::map<Key, ArmaFit> done;
  std::map<Key, Eigen::VectorXd> starts;  // CSS coordinates of the screened candidates
  const int screen_iterations = b.conditional_only ? kQuickScreenIterations : 0;
  ArmaFit best;
  best.aicc = kInf;
  bool plain_allowed = true;
  if (b.allow_constant) {
    Prepared plain = prepare(w, Z, false);
    plain_allowed = without_constant_allowed(
        w, plain, b, w.size() >= min_observations(b.p_min, b.q_min, k + 1 + extra_params));
    if (screen) prepared.emplace(false, std::move(plain));
  }
  auto admissible = [&](int p, int q, bool c) {
    return p >= b.p_min && p <= b.p_max && q >= b.q_min && q <= b.q_max &&
           (b.allow_constant || !c) && (c || plain_allowed) &&
           w.size() >= min_observations(p, q, k + (c ? 1 : 0) + extra_params);
  };
  auto evaluate_candidate = [&](int p, int q, bool c) -> ArmaFit {
    if (!screen) return fit_arma(w, Z, p, q, c, extra_params);
    auto it = prepared.find(c);
    if (it == prepared.end()) it = prepared.emplace(c, prepare(w, Z, c)).first;
    if (!it->second.ok) return ArmaFit{};
    const CssStage cs = css_stage(it->second.x, p, q, first, {}, screen_iterations);
    starts[Key{p, q, c}] = cs.coords;
    return css_fit(cs, p, q, c, k + (c ? 1 : 0), extra_params);
  };
  auto consider = [&](int p, int q, bool c) -> bool {
    Key key{p, q, c};
    if (!admissible(p, q, c) || done.count(key)) return false;
    ArmaFit f = within_gain(evaluate_candidate(p, q, c), b);
    done.emplace(key, f);
    if (f.ok && f.aicc < best.aicc - 1e-9) {
      best = f;
      return true;
    }
    return false;
  };
  std::vector<bool> consts =
      b.allow_constant ? std::vector<bool>{true, false} : std::vector<bool>{false};
  const long total =
      long(b.p_max - b.p_min + 1) * long(b.q_max - b.q_min + 1) * long(consts.size());
  if (total <= 12) {
    for (int p = b.p_min; p <= b.p_max; ++p)
      for (int q = b.q_min; q <= b.q_max; ++q)
        for (bool c : consts) consider(p, q, c);
  } else {
    auto clampp = [&](int v) { return std::clamp(v, b.p_min, b.p_max); };
    auto clampq = [&](int v) { return std::clamp(v, b.q_min, b.q_max); };
    const bool c0 = b.allow_constant;
    for (auto [p, q] : {std::pair{2, 2}, std::pair{0, 0}, std::pair{1, 0}, std::pair{0, 1}})
      consider(clampp(p), clampq(q), c0);
    if (!best.ok) {
      // small series: walk up from the smallest orders
      for (int p = b.p_min; p <= b.p_max && !best.ok; ++p)
        for (int q = b.q_min; q <= b.q_max && !best.ok; ++q)
          for (bool c : consts) consider(p, q, c);
    }
    for (int iter = 0; iter < 100 && best.ok; ++iter) {
      const int p = best.p, q = best.q;
      const bool c = best.constant;
      bool improved = false;
      const int moves[8][2] = {{-1, 0},  {1, 0}, {0, -1}, {0, 1},
                               {-1, -1}, {1, 1}, {-1, 1}, {1, -1}};
      for (auto& mv : moves) improved = consider(p + mv[0], q + mv[1], c) || improved;
      if (b.allow_constant) improved = consider(p, q, !c) || improved;
      if (!improved) break;
    }
  }
  if (!screen) return best;
  if (b.conditional_only)
    return best_conditional(
        done, b,
        [&](const Key& key) {
          const auto [p, q, c] = key;
          const CssStage cs = css_stage(prepared.at(c).x, p, q, first, {}, kQuickPolishIterations);
          return css_fit(cs, p, q, c, k + (c ? 1 : 0), extra_params);
        },
        [&](bool c) -> const Prepared& { return prepared.at(c); });
  return refine_leaders(done, b, [&](const Key& key) {
    const auto [p, q, c] = key;
    const Prepared& pr = prepared.at(c);
    return exact_stage(pr, p, q, c, extra_params, starts.at(key));
  });
}

}  // namespace qtz::engine::arima

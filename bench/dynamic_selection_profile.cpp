// Where the dynamic selection's time goes, per candidate, on series read from a file.
//
//   bench_dynamic_selection_profile FILE [REPS]
// FILE: one series a line: "label season v1 v2 ..." (no missing values; for instance
// the real series of bench/_common.py's load_real_series, written out). The last season
// (annual series: 8 values) is held out as in bench/bench_real_series.py; each line
// prints the best of REPS (default 3) thread CPU times in milliseconds of the whole
// selection (training, then forecasts of the held-out stretch) and of each candidate
// alone, configured and trained the way the selection trains it (its lean rule; the
// first n - H values in one update, then H single steps).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qtz/engine/arima.hpp"
#include "qtz/engine/bats.hpp"
#include "qtz/engine/dynamic_selection.hpp"
#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/season_selector.hpp"

using namespace qtz::engine;

namespace {

double best_ms(int reps, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    f();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    best = std::min(best,
                    1e3 * double(t1.tv_sec - t0.tv_sec) + 1e-6 * double(t1.tv_nsec - t0.tv_nsec));
  }
  return best;
}

std::vector<std::int64_t> stamps(std::size_t n) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
  return ts;
}

// Trains as the selection does: n - H in one update, then H single steps.
void run_candidate(ForecastingModel& m, const std::vector<double>& y) {
  const std::size_t n = y.size();
  const std::size_t H = selection_hold_out(n, 1);
  const auto ts = stamps(n);
  m.update(ts.data(), y.data(), n - H);
  for (std::size_t i = n - H; i < n; ++i) {
    volatile double f = m.forecast_ahead(1);
    (void)f;
    m.update(ts[i], y[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FILE [REPS]\n";
    return 2;
  }
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::ifstream in(argv[1]);
  std::string line;
  std::printf("%-28s %3s %4s %9s %9s %9s %9s  %s\n", "series", "m", "n", "auto", "hw", "bats",
              "arima", "selected");
  double tot[4] = {0, 0, 0, 0};
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string label;
    int m = 0;
    ls >> label >> m;
    std::vector<double> y;
    for (double v; ls >> v;) y.push_back(v);
    const std::size_t h = m > 1 ? static_cast<std::size_t>(m) : 8;
    if (y.size() <= h + 8) continue;
    y.resize(y.size() - h);
    const auto ts = stamps(y.size());
    int selected = -1;
    const double t_auto = best_ms(reps, [&] {
      auto d = make_dynamic_selection(DynamicSelectionConfig{1, 0, 0});
      d->update(ts.data(), y.data(), y.size());
      for (std::size_t k = 1; k <= h; ++k) {
        volatile double f = d->forecast_ahead(static_cast<std::int64_t>(k));
        (void)f;
      }
      selected = static_cast<DynamicSelection&>(*d).selected();
    });
    const double t_hw = best_ms(reps, [&] {
      HoltWintersConfig c;
      c.samples_per_season = selection_season(y, y.size() - selection_hold_out(y.size(), 1), 0);
      c.quick_fit = true;
      auto mdl = make_holt_winters(c);
      run_candidate(*mdl, y);
    });
    const double t_bats = best_ms(reps, [&] {
      BatsConfig c;
      c.quick = true;
      c.season = selection_season(y, y.size() - selection_hold_out(y.size(), 1), 0);
      auto mdl = make_bats(c);
      run_candidate(*mdl, y);
    });
    const double t_arima = best_ms(reps, [&] {
      ArimaConfig c;
      c.min_training_data = 0;
      c.force_model = true;
      c.quick_search = true;
      auto mdl = make_arima(c);
      run_candidate(*mdl, y);
    });
    tot[0] += t_auto;
    tot[1] += t_hw;
    tot[2] += t_bats;
    tot[3] += t_arima;
    std::printf("%-28s %3d %4zu %9.3f %9.3f %9.3f %9.3f  %d\n", label.c_str(), m, y.size(), t_auto,
                t_hw, t_bats, t_arima, selected);
  }
  std::printf("%-28s %3s %4s %9.3f %9.3f %9.3f %9.3f\n", "total", "", "", tot[0], tot[1], tot[2],
              tot[3]);
  return 0;
}

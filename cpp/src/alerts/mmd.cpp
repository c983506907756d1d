#include "qtz/alerts/mmd.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace qtz::alerts {

int machine_cores() {
  const unsigned hc = std::thread::hardware_concurrency();
  int cores = hc == 0 ? 1 : static_cast<int>(hc);
#ifdef _OPENMP
  cores = std::min(cores, std::max(1, omp_get_num_procs()));
#endif
  return std::max(1, cores);
}

int thread_count(Index work, int requested) {
#ifdef _OPENMP
  const int cores = machine_cores();
  int wanted = requested <= 0 ? cores : std::min(requested, cores);
  // about one thread per 2^16 kernel evaluations, so that small calls stay on this thread
  const Index by_work = std::max<Index>(1, work >> 16);
  return static_cast<int>(std::max<Index>(1, std::min<Index>(wanted, by_work)));
#else
  (void)work;
  (void)requested;
  return 1;
#endif
}

PackedSet pack(const ConstView<double>& v) {
  PackedSet s;
  s.rows = v.rows;
  s.dim = v.cols;
  s.data.resize(static_cast<std::size_t>(std::max<Index>(0, v.rows * v.cols)));
  for (Index r = 0; r < v.rows; ++r)
    for (Index c = 0; c < v.cols; ++c) s.data[r * v.cols + c] = v(r, c);
  return s;
}

void self_terms(const PackedSet& s, std::span<const double> gammas, double* out) {
  const Index n = s.rows;
  const std::size_t G = gammas.size();
  std::vector<double> acc(G, 0.0);
  for (Index i = 0; i < n; ++i)
    for (Index j = i + 1; j < n; ++j) {
      const double d2 = squared_distance(s.row(i), s.row(j), s.dim);
      for (std::size_t g = 0; g < G; ++g) acc[g] += std::exp(-gammas[g] * d2);
    }
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1);
  for (std::size_t g = 0; g < G; ++g) out[g] = 2.0 * acc[g] / pairs;
}

namespace {

void check_sets(std::span<const ConstView<double>> sets, const char* name, Index& dim) {
  for (std::size_t a = 0; a < sets.size(); ++a) {
    const auto& v = sets[a];
    if (v.rows < 2)
      throw std::invalid_argument(std::string("rbf_mmd: set ") + std::to_string(a) + " of " + name +
                                  " has fewer than 2 vectors");
    if (dim < 0) dim = v.cols;
    if (v.cols != dim)
      throw std::invalid_argument(std::string("rbf_mmd: set ") + std::to_string(a) + " of " + name +
                                  " has dimension " + std::to_string(v.cols) + ", expected " +
                                  std::to_string(dim));
  }
}

}  // namespace

void rbf_mmd(std::span<const ConstView<double>> x, std::span<const ConstView<double>> y,
             std::span<const double> gammas, const RbfMmdSettings& settings, double* out,
             double* x_self) {
  if (gammas.empty()) throw std::invalid_argument("rbf_mmd: no kernel width given");
  Index dim = -1;
  check_sets(x, "X", dim);
  check_sets(y, "Y", dim);
  const Index nx = static_cast<Index>(x.size());
  const Index ny = static_cast<Index>(y.size());
  const std::size_t G = gammas.size();
  if (nx == 0 || ny == 0) return;

  std::vector<PackedSet> px(nx), py(ny);
  for (Index a = 0; a < nx; ++a) px[a] = pack(x[a]);
  for (Index b = 0; b < ny; ++b) py[b] = pack(y[b]);

  // self terms, once per set
  std::vector<double> sx(nx * G), sy(ny * G);
  Index self_work = 0;
  for (const auto& s : px) self_work += s.rows * s.rows / 2;
  for (const auto& s : py) self_work += s.rows * s.rows / 2;
  const int self_threads = thread_count(self_work * static_cast<Index>(G), settings.n_threads);
#pragma omp parallel for schedule(dynamic, 4) num_threads(self_threads) if (self_threads > 1)
  for (Index i = 0; i < nx + ny; ++i) {
    if (i < nx)
      self_terms(px[i], gammas, sx.data() + i * G);
    else
      self_terms(py[i - nx], gammas, sy.data() + (i - nx) * G);
  }

  Index cross_work = 0;
  Index rows_x = 0, rows_y = 0;
  for (const auto& s : px) rows_x += s.rows;
  for (const auto& s : py) rows_y += s.rows;
  cross_work = rows_x * rows_y * static_cast<Index>(G);
  const int threads = thread_count(cross_work, settings.n_threads);
  const Index pairs = nx * ny;
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    std::vector<double> acc(G);
#pragma omp for schedule(dynamic, 8)
    for (Index p = 0; p < pairs; ++p) {
      const Index a = p / ny, b = p % ny;
      const PackedSet& A = px[a];
      const PackedSet& B = py[b];
      std::fill(acc.begin(), acc.end(), 0.0);
      for (Index i = 0; i < A.rows; ++i) {
        const double* xi = A.row(i);
        for (Index j = 0; j < B.rows; ++j) {
          const double d2 = squared_distance(xi, B.row(j), dim);
          for (std::size_t g = 0; g < G; ++g) acc[g] += std::exp(-gammas[g] * d2);
        }
      }
      const double nm = static_cast<double>(A.rows) * static_cast<double>(B.rows);
      for (std::size_t g = 0; g < G; ++g) {
        double v = sx[a * G + g] + sy[b * G + g] - 2.0 * acc[g] / nm;
        if (!settings.squared) v = std::sqrt(std::max(v, 0.0));
        out[(static_cast<Index>(g) * nx + a) * ny + b] = v;
      }
    }
  }
  if (x_self != nullptr)
    for (std::size_t g = 0; g < G; ++g)
      for (Index a = 0; a < nx; ++a) x_self[static_cast<Index>(g) * nx + a] = sx[a * G + g];
}

}  // namespace qtz::alerts

/*
 * Runs bfgs_bounded on two small functions with known minima, one inside the box and one on its
 * face, and compares the returned point with the exact answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "qtz/common/optimize.hpp"

using qtz::common::bfgs_bounded;
using qtz::common::Bounds;

TEST(BfgsBounded, FindsTheRosenbrockMinimum) {
  auto rosen = [](const Eigen::VectorXd& x) {
    return 100 * std::pow(x(1) - x(0) * x(0), 2) + std::pow(1 - x(0), 2);
  };
  qtz::common::QuasiNewtonSettings s;
  s.max_iterations = 500;
  s.gradient_tolerance = 1e-7;
  auto r = bfgs_bounded(rosen, Eigen::Vector2d(-1.2, 1.0), Bounds::uniform(2, -5, 5), s);
  EXPECT_TRUE(r.converged);
  EXPECT_NEAR(r.x(0), 1.0, 1e-3);
  // Looser than for x(0): along the valley y = x^2, an error e in x near 1 becomes about 2e in y.
  EXPECT_NEAR(r.x(1), 1.0, 2e-3);
}

TEST(BfgsBounded, StopsOnAnActiveBoundAndSkipsNonFinitePoints) {
  // minimum of (x - 3)^2 + (y + 1)^2 over [0, 2] x [-5, 5] is (2, -1)
  auto f = [](const Eigen::VectorXd& x) {
    if (x(1) > 4) return std::nan("");
    return std::pow(x(0) - 3, 2) + std::pow(x(1) + 1, 2);
  };
  Bounds b{Eigen::Vector2d(0, -5), Eigen::Vector2d(2, 5)};
  auto r = bfgs_bounded(f, Eigen::Vector2d(0.5, 3.9), b);
  // The slope in x at the bound is 2 * (2 - 3) = -2, so x is pressed onto 2 itself and the
  // tolerance can be tight.
  EXPECT_NEAR(r.x(0), 2.0, 1e-9);
  EXPECT_NEAR(r.x(1), -1.0, 1e-4);
  EXPECT_THROW(bfgs_bounded(f, Eigen::Vector3d(0, 0, 0), b), std::invalid_argument);
}

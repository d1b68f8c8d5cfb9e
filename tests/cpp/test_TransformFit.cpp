/*
 * Checks the likelihood of power-type and log-sinh transforms fitted to samples in which some
 * cells are known only to lie beyond a threshold. rain() turns seeded gamma draws into observed
 * values plus two counts of censored cells, and cases() pairs such samples with a transform
 * family. The tests then hold the profile likelihood against finite differences, against the full
 * likelihood at the location and scale it returns, and against the optimum that fit() reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "layer/TransformFit.h"

namespace {

using zav::CensoredCells;
using zav::TransformFamily;
using zav::TransformLikelihood;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Gamma-distributed rain with a quarter of the cells at or below `left`.
CensoredCells rain(double left, double right = kInf, unsigned seed = 1) {
  std::mt19937 engine(seed);
  std::gamma_distribution<double> gamma(0.8, 4.0);
  CensoredCells cells;
  cells.left = left;
  cells.right = right;
  for (int i = 0; i < 200; ++i) {
    // The first 50 of the 200 cells are set to `left` itself, so they count as left-censored
    // whatever the seed; gamma draws at or below `left` add to them.
    const double x = i < 50 ? left : gamma(engine);
    if (x <= left) {
      ++cells.numLeft;
    } else if (x >= right) {
      // Censored cells leave only a count, not a value. With the default infinite `right` this
      // branch is not reached.
      ++cells.numRight;
    } else {
      cells.observed.push_back(x);
    }
  }
  return cells;
}

struct Case {
  TransformFamily family;
  CensoredCells cells;
};

std::vector<Case> cases() {
  return {{TransformFamily::BOXCOX, rain(0.1, 12.0)},
          {TransformFamily::YEOJOHNSON, rain(0.0, 12.0)},
          {TransformFamily::LOGSINH, rain(0.0, 12.0)},
          {TransformFamily::LOGSINH, rain(0.0)}};
}

TEST(TransformFit, ProfileGradientMatchesFiniteDifferences) {
  std::mt19937 engine(7);
  for (const Case& c : cases()) {
    const TransformLikelihood like(c.family, c.cells);
    for (int trial = 0; trial < 5; ++trial) {
      double theta[2];
      for (int k = 0; k < like.dimension(); ++k) {
        // Staying 0.5 inside each bound keeps theta[k] + h and theta[k] - h within the box.
        std::uniform_real_distribution<double> u(like.lower(k) + 0.5, like.upper(k) - 0.5);
        theta[k] = u(engine);
      }
      double gradient[2];
      const double value = like.profile(theta, gradient, nullptr, nullptr);
      ASSERT_TRUE(std::isfinite(value));
      for (int k = 0; k < like.dimension(); ++k) {
        const double h = 1e-5;
        double up[2] = {theta[0], theta[1]}, down[2] = {theta[0], theta[1]};
        up[k] += h;
        down[k] -= h;
        const double fd = (like.profile(up, nullptr, nullptr, nullptr) -
                           like.profile(down, nullptr, nullptr, nullptr)) / (2 * h);
        // The second term keeps the tolerance above rounding noise where the slope is near zero,
        // since fd is a small difference of two large values.
        EXPECT_NEAR(gradient[k], fd, 1e-5 * std::fabs(fd) + 1e-6 * std::fabs(value));
      }
    }
  }
}

TEST(TransformFit, ProfileIsTheLikelihoodAtItsLocationAndScale) {
  for (const Case& c : cases()) {
    const TransformLikelihood like(c.family, c.cells);
    const double theta[2] = {0.5 * (like.lower(0) + like.upper(0)), 0.0};
    double loc, scale, p[2] = {0.0, 0.0};
    const double value = like.profile(theta, nullptr, &loc, &scale);
    like.params(theta, p);
    EXPECT_NEAR(like.logLikelihood(p, loc, scale), value, 1e-9 * std::fabs(value));
    for (double d : {-1e-3, 1e-3}) {
      // A step of 0.1% of the scale either way must lower the likelihood, which shows that the
      // returned pair is a maximum and not just a point with the same value.
      EXPECT_LT(like.logLikelihood(p, loc + d * scale, scale), value);
      EXPECT_LT(like.logLikelihood(p, loc, scale * (1 + d)), value);
    }
  }
}

// The fit's optimum is at least the profile anywhere in the box.
TEST(TransformFit, OptimumIsAtLeastTheProfileAtRandomPoints) {
  std::mt19937 engine(11);
  for (const Case& c : cases()) {
    const TransformLikelihood like(c.family, c.cells);
    const zav::TransformEstimate best = like.fit();
    ASSERT_TRUE(std::isfinite(best.logLikelihood));
    for (int trial = 0; trial < 200; ++trial) {
      double theta[2];
      for (int k = 0; k < like.dimension(); ++k) {
        std::uniform_real_distribution<double> u(like.lower(k), like.upper(k));
        theta[k] = u(engine);
      }
      EXPECT_LE(like.profile(theta, nullptr, nullptr, nullptr), best.logLikelihood + 1e-9);
    }
  }
}

TEST(TransformFit, UnknownFamiliesAndTooFewCellsAreRefused) {
  EXPECT_THROW(zav::transformFamily("log"), std::invalid_argument);
  EXPECT_EQ(zav::transformFamily("logsinh"), TransformFamily::LOGSINH);
  CensoredCells one;
  one.observed = {1.0};
  EXPECT_THROW(TransformLikelihood(TransformFamily::BOXCOX, one), std::invalid_argument);
}

}  // namespace

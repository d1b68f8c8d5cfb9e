/*
 * Checks the probability of censored cells, the likelihood of each period and the predictive draws
 * against values worked out by hand. Each test builds small mean and covariance arrays for which a
 * closed form exists, then passes them as raw pointers that stay valid only while the local
 * vectors live.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "layer/Flags.h"
#include "layer/LogLikelihood.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The normal distribution function through erfc, which keeps its relative precision in the left
// tail where 1 + erf would cancel.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(LogLikelihood, IndependentCensoredCellsMultiplyTheirProbabilities) {
  // Under a diagonal covariance the lattice's estimate is exact: each
  // conditional bound is the same at every point.
  Eigen::MatrixXd cov = Eigen::Vector3d(1.0, 4.0, 0.25).asDiagonal();
  Eigen::VectorXd lower(3), upper(3);
  lower << -kInf, 0.5, -kInf;
  upper << 0.3, kInf, -0.2;
  const zav::LatticePoints points(2, 64, 1);
  // Bounds are divided by the standard deviations 1, 2 and 0.5: 0.3 / 1 = 0.3, 0.5 / 2 = 0.25 and
  // -0.2 / 0.5 = -0.4. The second variable is bounded from below, hence the complement.
  const double expected = std::log(Phi(0.3)) + std::log(1.0 - Phi(0.25)) + std::log(Phi(-0.4));
  EXPECT_NEAR(zav::logMvnProbability(cov, lower, upper, points), expected, 1e-12);
}

TEST(LogLikelihood, APeriodOfObservedCellsIsTheNormalDensityAndMissingCellsAddNothing) {
  // Two variables, correlation 0.5: the first period observed, the second
  // with its second cell missing, the third all missing.
  const std::vector<double> mu = {0.0, 1.0};
  const std::vector<double> cov = {1.0, 0.5, 0.5, 1.0};
  const zav::SampleArrays samples(mu.data(), cov.data(), 1, 2);
  const std::vector<double> values = {0.2, -0.4, 0.0, /* second variable */ 1.5, 0.0, 0.0};
  const std::vector<int> flags = {zav::OBSERVED, zav::OBSERVED, zav::MISSING,
                                  zav::OBSERVED, zav::MISSING, zav::MISSING};
  const double left[] = {-kInf, -kInf}, right[] = {kInf, kInf};
  std::vector<double> out(3);
  zav::periodLogLikelihoods(samples, zav::ConstRowMap(values.data(), 2, 3),
                            zav::ConstIntRowMap(flags.data(), 2, 3), left, right, 16, 1, out.data());
  // Deviations from the means: 0.2 - 0 and 1.5 - 1 = 0.5. The determinant is 1 - 0.5 * 0.5 = 0.75.
  const double x = 0.2, y = 0.5, det = 0.75;
  const double quad = (x * x - 2 * 0.5 * x * y + y * y) / det;
  EXPECT_NEAR(out[0], -0.5 * quad - 0.5 * std::log(det) - std::log(2 * M_PI), 1e-12);
  // Only the first cell is observed, so its own variance 1 counts and the correlation drops out:
  // (-0.4 - 0)^2 = 0.16.
  EXPECT_NEAR(out[1], -0.5 * 0.16 - 0.5 * std::log(2 * M_PI), 1e-12);
  EXPECT_EQ(out[2], 0.0);
}

TEST(LogLikelihood, PredictiveDrawsStayInTheCensoredRangeAndPredictandsFollowThem) {
  const int S = 200;
  std::vector<double> mu(2 * S, 0.0), cov(4 * S);
  for (int s = 0; s < S; ++s) {
    // Each sample's 2 x 2 matrix takes four entries, with the diagonal at offsets 0 and 3.
    cov[4 * s] = cov[4 * s + 3] = 1.0;
    cov[4 * s + 1] = cov[4 * s + 2] = 0.8;
  }
  const zav::SampleArrays samples(mu.data(), cov.data(), S, 2);
  Eigen::MatrixXd uniforms = Eigen::MatrixXd::Constant(S, 2, 0.5);
  Eigen::MatrixXd normals = Eigen::MatrixXd::Zero(S, 2);
  // Spreads the uniforms evenly from 0.0025 to 0.9975, so the draws sweep the censored range
  // without touching 0 or 1.
  for (int s = 0; s < S; ++s) uniforms(s, 0) = (s + 0.5) / S;
  // Eigen stores by column unless told otherwise; these copies have the row order that the raw
  // pointers below are read in.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> u = uniforms, z = normals;
  const double values[] = {-1.0, 0.0};
  const int flags[] = {zav::LEFTCENSORED, zav::MISSING};
  const double left[] = {-1.0, -kInf}, right[] = {kInf, kInf};
  std::vector<double> out(2 * S);
  zav::predictiveDraws(samples, values, flags, left, right, zav::ConstRowMap(u.data(), S, 2),
                       zav::ConstRowMap(z.data(), S, 2), out.data());
  for (int s = 0; s < S; ++s) {
    EXPECT_LE(out[2 * s], -1.0);
    // With zero noise the predictand is its conditional mean 0.8 x.
    EXPECT_NEAR(out[2 * s + 1], 0.8 * out[2 * s], 1e-12);
  }
}

}  // namespace

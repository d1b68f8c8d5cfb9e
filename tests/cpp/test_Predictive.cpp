/*
 * Checks climatology draws and log density sums, some against values worked by hand and some
 * against the wrapper's own densities. The functions under test read the samples through a view of
 * means and full square covariances, whereas the wrapper returns packed triangles and includes
 * samples that it later skips. The comparison therefore unpacks and shifts the wrapper's arrays
 * first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "layer/Predictive.h"
#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"

namespace {

using zav::ZavG;

TEST(Predictive, ClimatologyOfOneVariableIsMeanPlusRootVarianceTimesNoise) {
  // Two samples of one variable, so cov holds plain variances with roots 2 and 0.5. The draws are
  // 2.0 and -2.75, which binary floating point holds exactly, so the test can ask for equality.
  const std::vector<double> mu = {1.0, -2.0}, cov = {4.0, 0.25}, noise = {0.5, -1.5};
  std::vector<double> out(2);
  zav::climatology(zav::SampleArrays(mu.data(), cov.data(), 2, 1), zav::ConstRowMap(noise.data(), 2, 1),
                   out.data());
  EXPECT_EQ(out[0], 1.0 + 2.0 * 0.5);
  EXPECT_EQ(out[1], -2.0 + 0.5 * -1.5);
}

TEST(Predictive, ClimatologyRefusesACovarianceThatIsNotPositiveDefinite) {
  // The diagonal is positive but the determinant is 1 - 4 = -3, so no Cholesky factor exists.
  const std::vector<double> mu = {0.0, 0.0}, cov = {1.0, 2.0, 2.0, 1.0}, noise = {0.0, 0.0};
  std::vector<double> out(2);
  EXPECT_THROW(zav::climatology(zav::SampleArrays(mu.data(), cov.data(), 1, 2),
                                zav::ConstRowMap(noise.data(), 1, 2), out.data()),
               std::domain_error);
}

// The densities given every other variable are those of the wrapper, for
// every kind of scored cell.
TEST(Predictive, DensitiesGivenAllOthersAreTheWrappers) {
  // Gives K = 70 kept samples, F = 60 used ones and 6 packed entries per covariance.
  const int n = 3, T = 40, B = 10, L = 80, K = L - B, F = K - B, packed = n * (n + 1) / 2;
  std::mt19937 engine(2);
  std::normal_distribution<double> normal;
  std::vector<double> obs(n * T);
  std::vector<int> cm(n * T, ZavG::OBSERVED);
  for (int k = 0; k < T; ++k) {
    const double common = normal(engine);
    for (int i = 0; i < n; ++i) obs[i * T + k] = common + 0.5 * normal(engine);
  }
  // Only variable 2 is scored as censored, so only its limits matter; the others are out of reach
  // of the data.
  std::vector<double> left = {-1e300, -1e300, -0.3}, right = {1e300, 1e300, 0.6};
  std::ostringstream lines;
  zav::ZavWrapper wrapper(n, B, L, 3, &lines);
  std::vector<double> mu(K * n), cov(K * packed);
  wrapper.sampleParams(obs.data(), cm.data(), T, left.data(), right.data(), mu.data(), cov.data());
  std::vector<double> full(K * n * n);
  for (int s = 0; s < K; ++s) {
    // m walks the upper triangle row by row, (0,0), (0,1), (0,2), (1,1), (1,2), (2,2), and each
    // entry is written to both halves. Entry 4, for instance, fills (1,2) and (2,1).
    int m = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) full[(s * n + i) * n + j] = full[(s * n + j) * n + i] = cov[s * packed + m++];
  }
  // Skips the first 10 kept samples, 30 means and 90 covariance entries, because the wrapper's
  // densities rest on the last 60 only.
  const zav::SampleArrays used(mu.data() + B * n, full.data() + B * n * n, F, n);
  zav::DensityRequest request;
  request.target = 2;
  request.given = {0, 1};
  for (int flag : {ZavG::OBSERVED, ZavG::LEFTCENSORED, ZavG::RIGHTCENSORED}) {
    std::vector<int> flags = {ZavG::OBSERVED, ZavG::OBSERVED, flag};
    std::vector<double> expected(T), got(T);
    wrapper.calcDensitiesOnePredictand(obs.data(), flags.data(), T, left.data(), right.data(), 2,
                                       expected.data());
    // The wrapper takes one flag per variable, this function one per case, so the flag is repeated
    // T times.
    std::vector<int> targetFlags(T, flag);
    zav::logDensitySums(used, request, zav::ConstRowMap(obs.data(), n, T), targetFlags.data(), left[2],
                        right[2], got.data());
    // The sum over samples becomes the wrapper's mean by subtracting log(60). The small absolute
    // term in the tolerance covers expected values near zero.
    for (int k = 0; k < T; ++k)
      EXPECT_NEAR(got[k] - std::log(static_cast<double>(F)), expected[k], 1e-12 * std::fabs(expected[k]) + 1e-13)
          << "flag " << flag << " case " << k;
  }
}

TEST(Predictive, MarginalDensityOfOneVariableIsItsNormal) {
  const std::vector<double> mu = {0.5, 3.0}, cov = {4.0, 1.0, 1.0, 2.0}, values = {9.0, 1.5};
  zav::DensityRequest request;
  // With no given variables the density is the marginal one, so the second variable's mean, value
  // and covariance must have no effect.
  request.target = 0;
  const int flag = ZavG::OBSERVED;
  double got;
  zav::logDensitySums(zav::SampleArrays(mu.data(), cov.data(), 1, 2), request,
                      zav::ConstRowMap(values.data(), 2, 1), &flag, 0.0, 0.0, &got);
  // The variance 4 has root 2, so z = 8.5 / 2 = 4.25. With one sample the sum is a single density.
  const double z = (9.0 - 0.5) / 2.0;
  EXPECT_NEAR(got, -0.5 * z * z - std::log(2.0) - 0.5 * std::log(2.0 * M_PI), 1e-14);
}

TEST(Predictive, DensityRequestsOutOfRangeAreRefused) {
  const std::vector<double> mu = {0.0, 0.0}, cov = {1.0, 0.0, 0.0, 1.0}, values = {0.0, 0.0};
  const int flag = ZavG::OBSERVED;
  double out;
  const zav::SampleArrays samples(mu.data(), cov.data(), 1, 2);
  // In turn: a target beyond variables 0 and 1, a target that is also given, a variable given
  // twice, and a negative index.
  for (zav::DensityRequest request : {zav::DensityRequest{2, {}}, zav::DensityRequest{0, {0}},
                                      zav::DensityRequest{0, {1, 1}}, zav::DensityRequest{0, {-1}}})
    EXPECT_THROW(zav::logDensitySums(samples, request, zav::ConstRowMap(values.data(), 2, 1), &flag, 0.0,
                                     0.0, &out),
                 std::invalid_argument);
}

}  // namespace

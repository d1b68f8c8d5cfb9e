/*
 * Compares Chain with ZavWrapper and with Chain's own separate calls, using exact equality on
 * doubles. Agreement depends on equal settings, equal seeds and the same order of calls, because
 * sampling and forecasting draw from continuing random streams. A small seeded table with censored
 * and missing cells feeds the tests through table(), while settings() fixes the seeds so that two
 * chains start alike. The remaining test covers refused settings, wrong shapes and calls made in
 * the wrong order.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "layer/Chain.h"
#include "layer/Predictive.h"
#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"

namespace {

using zav::Chain;
using zav::ChainSettings;
using zav::ZavG;
using zav::ZavWrapper;
using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMatrixXi = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr int kVars = 3;

// Three correlated variables over T periods: variable 0 left-censored at
// -0.5, every fifth cell of variable 2 missing.
struct Table {
  RowMatrixXd values;
  RowMatrixXi flags;
  Eigen::VectorXd left, right;
};

Table table(int T, unsigned seed) {
  // Limits of 1e300 in size lie far beyond any generated value, so variables 1 and 2 are never
  // censored.
  Table t{RowMatrixXd(kVars, T), RowMatrixXi::Constant(kVars, T, ZavG::OBSERVED),
          Eigen::VectorXd::Constant(kVars, -1e300), Eigen::VectorXd::Constant(kVars, 1e300)};
  t.left(0) = -0.5;
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  for (int k = 0; k < T; ++k) {
    const double common = normal(engine);
    // Sharing one draw per period gives each variable variance 0.49 + 0.49 = 0.98 and each pair
    // covariance 0.49, hence correlation 0.5. The added i shifts the means to 0, 1 and 2.
    for (int i = 0; i < kVars; ++i) t.values(i, k) = 0.7 * common + 0.7 * normal(engine) + i;
    // A censored cell stores the limit itself, not the value drawn, so value and flag agree.
    if (t.values(0, k) <= -0.5) {
      t.values(0, k) = -0.5;
      t.flags(0, k) = ZavG::LEFTCENSORED;
    }
    // Only the flag marks the cell as missing; the drawn number stays in values.
    if (k % 5 == 0) t.flags(2, k) = ZavG::MISSING;
  }
  return t;
}

// The defaults keep 150 - 20 = 130 samples. Callers declare the stream before the chain, so it
// outlives the chain that was given its address.
ChainSettings settings(std::ostream* out, int burnIn = 20, int chainLength = 150) {
  ChainSettings s;
  s.numVars = kVars;
  s.burnIn = burnIn;
  s.chainLength = chainLength;
  s.randomSeed = 17;
  s.hasOrderSeed = true;
  s.orderSeed = 5;
  s.out = out;
  return s;
}

TEST(Chain, GivesTheWrappersSamplesAndForecastsForTheSameSeeds) {
  std::ostringstream lines;
  const Table t = table(50, 3);
  // The forecast leaves out 20 of the 130 kept samples, which gives 110 rows. A symmetric 3 x 3
  // covariance packs into 3 * 4 / 2 = 6 numbers.
  const int K = 130, F = 110, packed = kVars * (kVars + 1) / 2;
  ZavWrapper wrapper(kVars, 20, 150, 17, &lines);
  wrapper.setOrderSeed(5);
  std::vector<double> mu(K * kVars), cov(K * packed);
  // The matrix is row-major, so this flat copy holds all 50 periods of variable 0, then those of
  // variables 1 and 2.
  std::vector<double> values(t.values.data(), t.values.data() + t.values.size());
  std::vector<int> flags(t.flags.data(), t.flags.data() + t.flags.size());
  std::vector<double> left(t.left.data(), t.left.data() + kVars), right(t.right.data(), t.right.data() + kVars);
  wrapper.sampleParams(values.data(), flags.data(), 50, left.data(), right.data(), mu.data(), cov.data());

  Chain chain(settings(&lines));
  chain.sample(t.values, t.flags, t.left, t.right);
  ASSERT_EQ(chain.keptSamples(), K);
  for (int s = 0; s < K; ++s) {
    for (int i = 0; i < kVars; ++i) EXPECT_EQ(chain.mu()[s](i), mu[s * kVars + i]);
    // m walks the upper triangle row by row: (0,0), (0,1), (0,2), (1,1), (1,2), (2,2) are entries
    // 0 to 5 of each sample.
    int m = 0;
    for (int i = 0; i < kVars; ++i)
      for (int j = i; j < kVars; ++j) EXPECT_EQ(chain.cov()[s](i, j), cov[s * packed + m++]);
  }

  // Two forecasts in a row: the random streams continue alike.
  std::vector<double> predictors = {-0.5, 1.2, 0.0};
  std::vector<int> pflags = {ZavG::LEFTCENSORED, ZavG::OBSERVED, ZavG::MISSING};
  for (int call = 0; call < 2; ++call) {
    std::vector<double> expected(F * kVars);
    wrapper.forecast(predictors.data(), pflags.data(), left.data(), right.data(), expected.data());
    const Eigen::MatrixXd got = chain.forecast(Eigen::Map<Eigen::VectorXd>(predictors.data(), kVars),
                                               Eigen::Map<Eigen::VectorXi>(pflags.data(), kVars),
                                               t.left, t.right, K);
    ASSERT_EQ(got.rows(), F);
    for (int r = 0; r < F; ++r)
      for (int i = 0; i < kVars; ++i) EXPECT_EQ(got(r, i), expected[r * kVars + i]);
  }
}

TEST(Chain, RefusesSettingsAndInputsOutOfRange) {
  std::ostringstream lines;
  ChainSettings bad = settings(&lines);
  bad.numVars = 0;
  EXPECT_THROW(Chain{bad}, std::invalid_argument);
  bad = settings(&lines, -1, 10);
  EXPECT_THROW(Chain{bad}, std::invalid_argument);
  // A chain of 10 iterations would end inside its burn-in of 20.
  bad = settings(&lines, 20, 10);
  EXPECT_THROW(Chain{bad}, std::invalid_argument);

  Chain chain(settings(&lines));
  const Table t = table(30, 4);
  const Eigen::VectorXd predictors = Eigen::VectorXd::Zero(kVars);
  const Eigen::VectorXi pflags = Eigen::VectorXi::Constant(kVars, ZavG::MISSING);
  // This must run before sample() below, while the chain has no samples to forecast from.
  EXPECT_THROW(chain.forecast(predictors, pflags, t.left, t.right, 10), std::logic_error);
  EXPECT_THROW(chain.sample(t.values.topRows(2), t.flags.topRows(2), t.left, t.right),
               std::invalid_argument);
  chain.sample(t.values, t.flags, t.left, t.right);
  EXPECT_THROW(chain.forecast(predictors, pflags, t.left, t.right, chain.keptSamples() + 1),
               std::invalid_argument);
  // Asking for 20 samples is allowed, but it equals the burn-in, so 20 - 20 = 0 rows come back.
  EXPECT_EQ(chain.forecast(predictors, pflags, t.left, t.right, 20).rows(), 0);
}

TEST(Chain, FoldDoesWhatItsSeparateCallsDo) {
  std::ostringstream lines;
  const Table t = table(50, 6);
  Chain separate(settings(&lines)), folded(settings(&lines));
  // The count is already known before anything is sampled, so the output buffers can be sized from
  // it: K = 130 and F = 110.
  const int K = folded.keptSamples(), B = 20, F = K - B;
  Eigen::VectorXd predictors(kVars), caseValues(kVars);
  predictors << -0.5, 1.2, 0.0;
  caseValues << -0.5, 1.2, 2.4;
  Eigen::VectorXi pflags(kVars), caseFlags(kVars);
  pflags << ZavG::LEFTCENSORED, ZavG::OBSERVED, ZavG::MISSING;
  caseFlags << ZavG::LEFTCENSORED, ZavG::OBSERVED, ZavG::OBSERVED;
  std::mt19937 engine(1);
  std::normal_distribution<double> normal;
  RowMatrixXd noise(F, kVars);
  for (int i = 0; i < noise.size(); ++i) noise.data()[i] = normal(engine);
  std::vector<zav::DensityRequest> densities(2);
  densities[0].target = 2;
  densities[0].given = {0, 1};
  densities[1].target = 2;
  densities[1].given = {1};

  // Here each covariance is stored in full, 9 numbers per sample, unlike the packed 6 of the
  // wrapper.
  std::vector<double> mu(K * kVars), cov(K * kVars * kVars), forecast(F * kVars), clim(F * kVars), sums(2);
  zav::FoldOutput out{mu.data(), cov.data(), forecast.data(), clim.data(), sums.data()};
  EXPECT_EQ(folded.fold(t.values, t.flags, t.left, t.right, predictors, pflags,
                        zav::ConstRowMap(noise.data(), F, kVars), densities, caseValues, caseFlags, out),
            -1);

  // Sampling has to precede forecasting here, since exact equality with the fold needs the same
  // stream position.
  separate.sample(t.values, t.flags, t.left, t.right);
  const Eigen::MatrixXd members = separate.forecast(predictors, pflags, t.left, t.right, K);
  for (int r = 0; r < F; ++r)
    for (int i = 0; i < kVars; ++i) EXPECT_EQ(forecast[r * kVars + i], members(r, i));
  std::vector<double> mu2(K * kVars), cov2(K * kVars * kVars);
  separate.copySamples(mu2.data(), cov2.data());
  EXPECT_EQ(mu, mu2);
  EXPECT_EQ(cov, cov2);

  // Skips the first 20 samples, 60 numbers in mu and 180 in cov, so that the remaining 110 line up
  // with the noise rows.
  const zav::SampleArrays used(mu.data() + B * kVars, cov.data() + B * kVars * kVars, F, kVars);
  std::vector<double> clim2(F * kVars);
  zav::climatology(used, zav::ConstRowMap(noise.data(), F, kVars), clim2.data());
  EXPECT_EQ(clim, clim2);
  for (int d = 0; d < 2; ++d) {
    double expected;
    // One flag is enough: there is a single case, and it describes the target, variable 2, whose
    // limits are passed as well.
    const int flag = ZavG::OBSERVED;
    zav::logDensitySums(used, densities[d], zav::ConstRowMap(caseValues.data(), kVars, 1), &flag,
                        t.left(2), t.right(2), &expected);
    EXPECT_EQ(sums[d], expected);
  }
}

}  // namespace

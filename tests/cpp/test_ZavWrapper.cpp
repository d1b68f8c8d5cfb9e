/*
 * Checks the array-in, array-out interface of the wrapper around the Bayesian sampler: layout
 * conversions, sampling, forecasts, climatology and log densities. Inputs are flat tables with one
 * row per variable. Outputs go to arrays prefilled with a sentinel and extended by a guard, so
 * both skipped elements and writes past the end show up. Tests that need a fitted model must
 * sample first; the kept means and packed covariances are then rebuilt as matrices, from which
 * climatology and densities are recomputed independently. Console output is captured throughout,
 * and several tests compare it with the exact text expected.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "engine/DistributionFactory.h"
#include "engine/Errors.h"
#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"
#include "probes.h"

namespace {

using zav::DistributionFactory;
using zav::MatrixXd;
using zav::MatrixXi;
using zav::VectorMatD;
using zav::VectorVecD;
using zav::VectorXd;
using zav::ZavG;
using zav::ZavWrapper;
using zavtest::stdoutOf;
using zavtest::stdoutOfThrow;

// Comparisons with this value are exact, which works because an untouched element still holds the
// very same double. A genuine result equal to it would be taken for unwritten, so it must stay far
// from anything the tests produce.
constexpr double kFill = -9999.0;
constexpr int kGuard = 8;  // elements past the end of every output array

// An output array of `size` elements followed by a guard, all holding the fill value.
std::vector<double> outputArray(int size) { return std::vector<double>(size + kGuard, kFill); }

// Looks only at the first size elements; guardIntact covers the rest. A full write gives size, and
// a refused call gives 0.
int countWritten(const std::vector<double>& a, int size) {
  int written = 0;
  for (int i = 0; i < size; ++i) written += a[i] != kFill;
  return written;
}

// Scans from index size to the end of the array. Passing 0 therefore checks the payload as well as
// the guard, which is how the tests assert that a call wrote nothing at all.
bool guardIntact(const std::vector<double>& a, int size) {
  for (std::size_t i = size; i < a.size(); ++i)
    if (a[i] != kFill) return false;
  return true;
}

// Builds the wrapper inside the capture so that anything the constructor prints stays out of the
// test log. The wrapper is declared outside because the lambda can only hand it back by
// assignment.
ZavWrapper quietWrapper(int n, int burnIn, int chainLength, int seed) {
  ZavWrapper w;
  stdoutOf([&] { w = ZavWrapper(n, burnIn, chainLength, seed); });
  return w;
}

// Correlated table of n variables over T periods, flat and row-major, with a
// few censored cells in variable 0.
struct FlatTable {
  // Variable i in period k sits at obs[i * T + k], and cm uses the same indexing. The limits left
  // and right have one entry per variable, not per cell.
  int n, T;
  std::vector<double> obs;
  std::vector<int> cm;
  std::vector<double> left, right;
};

// The same seed gives the same table, because the shared term and then the n individual terms are
// drawn in a fixed order for each period. Censoring happens after all draws, so it does not shift
// the random stream.
FlatTable flatTable(int n, int T, unsigned seed, bool censored = true) {
  FlatTable t{n, T, std::vector<double>(n * T), std::vector<int>(n * T, ZavG::OBSERVED),
              std::vector<double>(n), std::vector<double>(n)};
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  for (int k = 0; k < T; ++k) {
    double common = normal(engine);
    // The shared part contributes variance 0.64 and the individual part 0.36, so each variable has
    // variance 1 and any two have covariance 0.64. Means rise by 0.3 per variable, which makes
    // swapped rows noticeable.
    for (int i = 0; i < n; ++i) t.obs[i * T + k] = 0.8 * common + 0.6 * normal(engine) + 0.3 * i;
  }
  for (int i = 0; i < n; ++i) {
    t.left[i] = -1.0 + 0.3 * i;
    t.right[i] = 1.2 + 0.3 * i;
  }
  if (censored) {
    for (int k = 0; k < T; ++k) {
      // Index k alone addresses row 0, so only variable 0 is censored. A censored cell stores its
      // limit and the flag tells the side: a draw of -1.7 becomes -1.0 with the left flag, one of
      // 1.5 becomes 1.2 with the right flag.
      double& x = t.obs[k];
      if (x < t.left[0]) {
        x = t.left[0];
        t.cm[k] = ZavG::LEFTCENSORED;
      } else if (x > t.right[0]) {
        x = t.right[0];
        t.cm[k] = ZavG::RIGHTCENSORED;
      }
    }
  }
  return t;
}

// Number of elements in the upper triangle including the diagonal: 6 for n = 3 and 1 for n = 1.
int packedSize(int n) { return n * (n + 1) / 2; }

struct Unpacked {
  VectorVecD mu;
  VectorMatD v;
};

// The kept samples rebuilt from the mean and packed covariance arrays.
Unpacked unpack(const std::vector<double>& mu, const std::vector<double>& cov, int n, int K) {
  Unpacked u;
  const int P = packedSize(n);
  for (int k = 0; k < K; ++k) {
    VectorXd m(n);
    for (int j = 0; j < n; ++j) m(j) = mu[k * n + j];
    MatrixXd v(n, n);
    // Each sample owns P consecutive elements. For n = 3 they are read as (0,0), (0,1), (0,2),
    // (1,1), (1,2), (2,2) and mirrored below the diagonal, so sample 1 starts at element 6.
    int pos = k * P;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) v(i, j) = v(j, i) = cov[pos++];
    u.mu.push_back(m);
    u.v.push_back(v);
  }
  return u;
}

struct Sampled {
  ZavWrapper wrapper;
  FlatTable table;
  std::vector<double> mu, cov;
  Unpacked kept;
};

// Returns a wrapper whose model has already been sampled, together with the table and the samples
// it reported. The seed drives both the chain and the table. The chain keeps chainLength - burnIn
// rows, which sizes both output arrays.
Sampled sampledWrapper(int n, int burnIn, int chainLength, int seed, int T = 40) {
  Sampled s{quietWrapper(n, burnIn, chainLength, seed), flatTable(n, T, seed), {}, {}, {}};
  const int K = chainLength - burnIn;
  s.mu = outputArray(K * n);
  s.cov = outputArray(K * packedSize(n));
  stdoutOf([&] {
    EXPECT_EQ(s.wrapper.sampleParams(s.table.obs.data(), s.table.cm.data(), T, s.table.left.data(),
                                     s.table.right.data(), s.mu.data(), s.cov.data()),
              0);
  });
  s.kept = unpack(s.mu, s.cov, n, K);
  return s;
}

// ------------------------------------------------------------ flat layouts

TEST(ZavWrapperLayout, RowMajorArraysBecomeMatrices) {
  // The same six numbers are read in both shapes. A column-by-column reading of the 2 by 3 case
  // would give 1, 3, 5 in the first row and fail.
  double d[] = {1, 2, 3, 4, 5, 6};
  int i[] = {1, 2, 3, 4, 5, 6};
  MatrixXd expected23(2, 3);
  expected23 << 1, 2, 3,  //
      4, 5, 6;
  MatrixXd expected32(3, 2);
  expected32 << 1, 2,  //
      3, 4,            //
      5, 6;
  EXPECT_EQ(zav::row_major_to_matrixXd(d, 2, 3), expected23);
  EXPECT_EQ(zav::row_major_to_matrixXd(d, 3, 2), expected32);
  EXPECT_EQ(zav::row_major_to_matrixXi(i, 2, 3), expected23.cast<int>());
  EXPECT_EQ(zav::row_major_to_matrixXi(i, 3, 2), expected32.cast<int>());
  EXPECT_EQ(zav::row_major_to_matrixXd(d, 2, 0).cols(), 0);
}

TEST(ZavWrapperLayout, PerVariableArraysBecomeColumns) {
  ZavWrapper w = quietWrapper(3, 0, 2, 1);
  // One element more than the wrapper has variables: the length comes from n = 3, so the fourth
  // value must not appear in the column.
  double d[] = {4.5, 5.5, 6.5, 7.5};
  int f[] = {1, 3, 4, 2};
  MatrixXd ed(3, 1);
  ed << 4.5, 5.5, 6.5;
  MatrixXi ei(3, 1);
  ei << 1, 3, 4;
  EXPECT_EQ(w.copyArrayToEigenMatrix(d), ed);
  EXPECT_EQ(w.copyArrayToEigenMatrix(f), ei);
  // With no variables the result keeps its single column but has no rows.
  ZavWrapper none = quietWrapper(0, 0, 2, 1);
  const MatrixXd empty = none.copyArrayToEigenMatrix(d);
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 1);
}

TEST(ZavWrapperLayout, MeanSamplesAreWrittenRowByRow) {
  // A chain of 2 without burn-in keeps two samples, so the copy expects exactly two vectors of
  // length 3.
  ZavWrapper w = quietWrapper(3, 0, 2, 1);
  VectorVecD mu = {(VectorXd(3) << 1, 2, 3).finished(), (VectorXd(3) << 4, 5, 6).finished()};
  std::vector<double> target = outputArray(6);
  EXPECT_EQ(stdoutOf([&] { w.copyMuParamsIntoArray(mu, target.data()); }), "");
  EXPECT_EQ(std::vector<double>(target.begin(), target.begin() + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(guardIntact(target, 6));

  // No kept samples: nothing to write and nothing wrong.
  ZavWrapper none = quietWrapper(3, 4, 4, 1);
  std::vector<double> untouched = outputArray(0);
  EXPECT_EQ(stdoutOf([&] { none.copyMuParamsIntoArray(VectorVecD(), untouched.data()); }), "");
  EXPECT_TRUE(guardIntact(untouched, 0));
}

TEST(ZavWrapperLayout, MeanSamplesOfTheWrongShapeAreRefused) {
  ZavWrapper w = quietWrapper(3, 0, 2, 1);
  const VectorXd three = VectorXd::Ones(3);
  const struct {
    const char* name;
    VectorVecD source;
  } cases[] = {
      {"too few samples", {three}},
      {"too many samples", {three, three, three}},
      {"no samples", {}},
      {"short vectors", {VectorXd::Ones(2), VectorXd::Ones(2)}},
      {"a later vector too long", {three, VectorXd::Ones(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> target = outputArray(6);
    const std::string out = stdoutOfThrow<std::runtime_error>(
        [&] { w.copyMuParamsIntoArray(c.source, target.data()); }, zav::message::kWrapperDims);
    // The refusal both prints the message on a line of its own and throws.
    EXPECT_EQ(out, std::string(zav::message::kWrapperDims) + "\n");
    EXPECT_EQ(countWritten(target, 6), 0);
    EXPECT_TRUE(guardIntact(target, 6));
  }
}

TEST(ZavWrapperLayout, CovarianceSamplesArePackedUpperTriangleRowByRow) {
  ZavWrapper w = quietWrapper(3, 0, 2, 1);
  // Not symmetric, so the triangle read is visible.
  VectorMatD v;
  for (int k = 0; k < 2; ++k) {
    MatrixXd m(3, 3);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m(i, j) = 100 * k + 10 * i + j;
    v.push_back(m);
  }
  std::vector<double> target = outputArray(12);
  w.copyCovarianceParamsIntoArray(v, target.data());
  EXPECT_EQ(std::vector<double>(target.begin(), target.begin() + 12),
            (std::vector<double>{0, 1, 2, 11, 12, 22, 100, 101, 102, 111, 112, 122}));
  EXPECT_TRUE(guardIntact(target, 12));

  ZavWrapper one = quietWrapper(1, 0, 3, 1);
  VectorMatD variances = {MatrixXd::Constant(1, 1, 2.5), MatrixXd::Constant(1, 1, 0.5),
                          MatrixXd::Constant(1, 1, 7.0)};
  std::vector<double> packed = outputArray(3);
  one.copyCovarianceParamsIntoArray(variances, packed.data());
  EXPECT_EQ(std::vector<double>(packed.begin(), packed.begin() + 3), (std::vector<double>{2.5, 0.5, 7.0}));
  EXPECT_TRUE(guardIntact(packed, 3));

  // An empty list is accepted here although this wrapper keeps two samples, whereas the mean copy
  // refuses the same mismatch.
  std::vector<double> untouched = outputArray(0);
  w.copyCovarianceParamsIntoArray(VectorMatD(), untouched.data());
  EXPECT_TRUE(guardIntact(untouched, 0));
}

// ------------------------------------------------- sampling and forecasting

TEST(ZavWrapperOperations, SamplingAndForecastWriteExactlyTheirRows) {
  const struct {
    // Forecasts skip another burnIn of the kept rows, leaving F = K - burnIn. The cases give K and
    // F of 80 and 60, 10 and 0, 5 and 1, 6 and 6, so the second one checks that an empty forecast
    // touches nothing.
    int n, burnIn, chainLength;
  } cases[] = {{2, 20, 100}, {3, 10, 20}, {3, 4, 9}, {1, 0, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " burn-in " << c.burnIn << " chain " << c.chainLength);
    const int n = c.n, K = c.chainLength - c.burnIn, F = K - c.burnIn, P = packedSize(n), T = 30;
    ZavWrapper w = quietWrapper(n, c.burnIn, c.chainLength, 17);
    FlatTable t = flatTable(n, T, 3);
    std::vector<double> predictors(n, 0.25);
    // Only variable 0 is known, at 0.25; the others are left for the forecast to fill in. With n =
    // 1 nothing is missing and each member simply repeats the predictor.
    std::vector<int> pflags(n, ZavG::MISSING);
    pflags[0] = ZavG::OBSERVED;
    std::vector<double> mu = outputArray(K * n), cov = outputArray(K * P), forecasts = outputArray(F * n),
                        clim = outputArray(F * n);
    int rc = -1;
    const std::string out = stdoutOf([&] {
      rc = w.sampleParamsAndForecast(t.obs.data(), t.cm.data(), T, predictors.data(), pflags.data(),
                                     t.left.data(), t.right.data(), mu.data(), cov.data(), forecasts.data());
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\tSampling using 30 time periods\n");
    EXPECT_EQ(countWritten(mu, K * n), K * n);
    EXPECT_EQ(countWritten(cov, K * P), K * P);
    EXPECT_EQ(countWritten(forecasts, F * n), F * n);
    EXPECT_TRUE(guardIntact(mu, K * n));
    EXPECT_TRUE(guardIntact(cov, K * P));
    EXPECT_TRUE(guardIntact(forecasts, F * n));
    for (int r = 0; r < F; ++r) {
      EXPECT_EQ(forecasts[r * n], 0.25) << "observed predictor of member " << r;
      for (int j = 1; j < n; ++j) EXPECT_TRUE(std::isfinite(forecasts[r * n + j]));
    }
    // The first packed element of each row is the variance of variable 0, so it must be positive.
    for (int k = 0; k < K; ++k) EXPECT_GT(cov[k * P], 0.0);

    EXPECT_EQ(w.genClimatology(clim.data()), 0);
    EXPECT_EQ(countWritten(clim, F * n), F * n);
    EXPECT_TRUE(guardIntact(clim, F * n));

    std::vector<double> again = outputArray(F * n);
    // Forecasting again needs no new sampling: it uses the model left by the combined call above.
    EXPECT_EQ(w.forecast(predictors.data(), pflags.data(), t.left.data(), t.right.data(), again.data()), 0);
    EXPECT_EQ(countWritten(again, F * n), F * n);
    EXPECT_TRUE(guardIntact(again, F * n));

    // After a forecast the next sampling runs the whole chain again: every
    // kept row is new.
    std::vector<double> mu2 = outputArray(K * n), cov2 = outputArray(K * P);
    stdoutOf([&] {
      w.sampleParams(t.obs.data(), t.cm.data(), T, t.left.data(), t.right.data(), mu2.data(), cov2.data());
    });
    EXPECT_TRUE(guardIntact(mu2, K * n));
    for (int k = 0; k < K; ++k) EXPECT_NE(mu2[k * n], mu[k * n]) << "kept row " << k;
  }
}

TEST(ZavWrapperOperations, CopiesShareTheModelAndClimatologyRepeatsFromSeedFive) {
  const int n = 3, burnIn = 5, chainLength = 25, K = 20, F = 15;
  ZavWrapper original = quietWrapper(n, burnIn, chainLength, 8);
  FlatTable t = flatTable(n, 40, 8);
  // Sample through a copy, read the climatology through the original.
  ZavWrapper copy = original;
  std::vector<double> mu = outputArray(K * n), cov = outputArray(K * packedSize(n));
  stdoutOf([&] {
    copy.sampleParams(t.obs.data(), t.cm.data(), 40, t.left.data(), t.right.data(), mu.data(), cov.data());
  });
  const Unpacked kept = unpack(mu, cov, n, K);

  std::vector<double> clim = outputArray(F * n), clim2 = outputArray(F * n);
  EXPECT_EQ(stdoutOf([&] { original.genClimatology(clim.data()); }), "");
  // Both calls must agree exactly, so the generator has to start afresh on each call instead of
  // carrying on from the previous one.
  original.genClimatology(clim2.data());
  EXPECT_EQ(clim, clim2);
  EXPECT_TRUE(guardIntact(clim, F * n));

  // One generator serves all rows, so draws must be taken in row order. Row i comes from kept
  // sample i, counted from the first kept sample.
  DistributionFactory five(5);
  for (int i = 0; i < F; ++i) {
    VectorXd m = kept.mu[i];
    MatrixXd v = kept.v[i];
    const VectorXd draw = five.randMultivariateNormal(m, v);
    for (int j = 0; j < n; ++j)
      EXPECT_NEAR(clim[i * n + j], draw(j), 1e-10 * (1 + std::fabs(draw(j)))) << i << "," << j;
  }
}

// ---------------------------------------------------------------- densities

// log of the mean over kept samples B..K-1 of the predictand's conditional
// density (or censored probability), from plain inverses.
double expectedLogDensity(const Unpacked& kept, int B, int K, const std::vector<double>& obs, int nobs,
                          int caseIndex, int pos, int flag, double left, double right) {
  const int n = static_cast<int>(kept.mu[0].size());
  DistributionFactory f;
  double sum = 0.0;
  for (int s = B; s < K; ++s) {
    const MatrixXd& v = kept.v[s];
    const VectorXd& mu = kept.mu[s];
    // The predictand is conditioned on all other variables, whose indices are collected here in
    // ascending order. With n = 1 the list is empty and the conditional mean is just the sample
    // mean.
    std::vector<int> rest;
    for (int k = 0; k < n; ++k)
      if (k != pos) rest.push_back(k);
    MatrixXd s22(n - 1, n - 1);
    VectorXd s12(n - 1), d(n - 1);
    for (int r = 0; r < n - 1; ++r) {
      s12(r) = v(pos, rest[r]);
      d(r) = obs[rest[r] * nobs + caseIndex] - mu(rest[r]);
      for (int c = 0; c < n - 1; ++c) s22(r, c) = v(rest[r], rest[c]);
    }
    const double condMean = n > 1 ? mu(pos) + s12.dot(s22.inverse() * d) : mu(pos);
    // The conditional variance is the reciprocal of the predictand's diagonal element in the
    // inverse covariance. For two variables with unit variance and covariance 0.64 it is 1 -
    // 0.4096 = 0.5904. For n = 1 it reduces to the variance itself.
    const double condSd = std::sqrt(1.0 / v.inverse()(pos, pos));
    const double x = obs[pos * nobs + caseIndex];
    // A censored predictand contributes the probability of lying beyond its limit, so its stored
    // value is not used; only the observed case evaluates the density at x.
    if (flag == ZavG::LEFTCENSORED)
      sum += f.normalCdf((left - condMean) / condSd);
    else if (flag == ZavG::RIGHTCENSORED)
      sum += 1.0 - f.normalCdf((right - condMean) / condSd);
    else
      sum += std::exp(-0.5 * ((x - condMean) / condSd) * ((x - condMean) / condSd)) /
             (condSd * std::sqrt(2.0 * std::acos(-1.0)));
  }
  // Densities are averaged first and the logarithm is taken last; averaging logarithms would give
  // a different number.
  return std::log(sum / (K - B));
}

TEST(ZavWrapperDensities, MatchADirectComputationFromTheKeptSamples) {
  const int burnIn = 6, chainLength = 30, K = 24;
  for (int n : {1, 3}) {
    Sampled s = sampledWrapper(n, burnIn, chainLength, 41);
    const int nobs = 5;
    // Generated without censoring and with its own limits below, so the predictand's flag alone
    // decides which formula applies. Here 18 samples, 6 to 23, enter each average.
    const FlatTable cases = flatTable(n, nobs, 99, false);
    std::vector<double> left(n), right(n);
    for (int i = 0; i < n; ++i) {
      left[i] = -0.4 + 0.1 * i;
      right[i] = 0.9 + 0.1 * i;
    }
    for (int pos = 0; pos < n; ++pos)
      for (int flag : {ZavG::OBSERVED, ZavG::LEFTCENSORED, ZavG::RIGHTCENSORED}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " pos " << pos << " flag " << flag);
        std::vector<int> flags(n, ZavG::OBSERVED);
        flags[pos] = flag;
        std::vector<double> logd = outputArray(nobs);
        // A separate copy of the observations goes into the call, so comparing it with the source
        // afterwards reveals any change made in place.
        std::vector<double> obs = cases.obs;
        EXPECT_EQ(s.wrapper.calcDensitiesOnePredictand(obs.data(), flags.data(), nobs, left.data(),
                                                       right.data(), pos, logd.data()),
                  0);
        EXPECT_TRUE(guardIntact(logd, nobs));
        for (int i = 0; i < nobs; ++i) {
          const double expected =
              expectedLogDensity(s.kept, burnIn, K, obs, nobs, i, pos, flag, left[pos], right[pos]);
          EXPECT_NEAR(logd[i], expected, 1e-12 * std::max(1.0, std::fabs(expected))) << "case " << i;
        }
        // Same call, same values; the model is not changed by it.
        std::vector<double> again = outputArray(nobs);
        s.wrapper.calcDensitiesOnePredictand(obs.data(), flags.data(), nobs, left.data(), right.data(), pos,
                                             again.data());
        EXPECT_EQ(again, logd);
        EXPECT_EQ(obs, cases.obs);
      }
  }
}

TEST(ZavWrapperDensities, RefusedRequestsWriteNothing) {
  const int n = 3, nobs = 4;
  Sampled s = sampledWrapper(n, 2, 12, 5);
  FlatTable cases = flatTable(n, nobs, 6, false);
  const struct {
    const char* name;
    std::vector<int> flags;
    // Flag 3 marks the missing variable. It is placed at the predictand, after it and before it,
    // so a check limited to one of these positions would fail.
    int pos;
  } missing[] = {{"missing predictand", {1, 3, 1}, 1},
                 {"missing predictor", {1, 1, 3}, 0},
                 {"missing predictor before predictand", {3, 2, 1}, 2}};
  for (const auto& c : missing) {
    SCOPED_TRACE(c.name);
    std::vector<int> flags = c.flags;
    std::vector<double> logd = outputArray(nobs);
    const std::string out = stdoutOfThrow<std::invalid_argument>(
        [&] {
          s.wrapper.calcDensitiesOnePredictand(cases.obs.data(), flags.data(), nobs, cases.left.data(),
                                               cases.right.data(), c.pos, logd.data());
        },
        zav::message::kDensityMissing);
    EXPECT_EQ(out, std::string(zav::message::kDensityMissing) + "\n");
    EXPECT_TRUE(guardIntact(logd, 0));
  }
  // Covers a negative index, the first index past the end and one far beyond. Unlike the
  // missing-value refusal, this one prints nothing.
  for (int pos : {-1, n, 100}) {
    SCOPED_TRACE(pos);
    std::vector<int> flags(n, ZavG::OBSERVED);
    std::vector<double> logd = outputArray(nobs);
    const std::string out = stdoutOf([&] {
      EXPECT_THROW(s.wrapper.calcDensitiesOnePredictand(cases.obs.data(), flags.data(), nobs,
                                                        cases.left.data(), cases.right.data(), pos, logd.data()),
                   std::out_of_range);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(guardIntact(logd, 0));
  }
  // No cases: nothing written.
  std::vector<int> flags(n, ZavG::OBSERVED);
  // With zero cases the array consists of the guard alone, so even a single write would be
  // noticed.
  std::vector<double> logd = outputArray(0);
  EXPECT_EQ(s.wrapper.calcDensitiesOnePredictand(cases.obs.data(), flags.data(), 0, cases.left.data(),
                                                 cases.right.data(), 0, logd.data()),
            0);
  EXPECT_TRUE(guardIntact(logd, 0));
}

TEST(ZavWrapperDensities, NoSampleAfterTheBurnInGivesNaN) {
  const int n = 2, nobs = 3;
  // The average would run over samples 10 to 9, which is empty. The call still succeeds and marks
  // every case as NaN instead of leaving the array untouched.
  Sampled s = sampledWrapper(n, 10, 20, 12);  // K = B = 10
  FlatTable cases = flatTable(n, nobs, 13, false);
  std::vector<int> flags(n, ZavG::OBSERVED);
  std::vector<double> logd = outputArray(nobs);
  EXPECT_EQ(s.wrapper.calcDensitiesOnePredictand(cases.obs.data(), flags.data(), nobs, cases.left.data(),
                                                 cases.right.data(), 1, logd.data()),
            0);
  for (int i = 0; i < nobs; ++i) EXPECT_TRUE(std::isnan(logd[i])) << i;
  EXPECT_TRUE(guardIntact(logd, nobs));
}

}  // namespace

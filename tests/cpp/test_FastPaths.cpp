// The chain's fast paths against their literal counterparts: the random
// source against the standard library's generators, value for value, and
// whole chains against the literal computation of every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "engine/DistributionFactory.h"
#include "engine/ZavG.h"
#include "probes.h"

// Counts the heap allocations of the calling thread while `counting` is set,
// by standing in for malloc in front of the C library's (glibc only, and not
// under a sanitizer, which brings a malloc of its own). Eigen allocates
// through malloc.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZAV_COUNT_MALLOC 1
extern "C" void* __libc_malloc(std::size_t size);
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace
extern "C" void* malloc(std::size_t size) {
  if (counting) ++allocations;
  return __libc_malloc(size);
}
#endif

namespace {

using zav::DistributionFactory;
using zav::MatrixXd;
using zav::MatrixXi;
using zav::VectorXd;
using zav::ZavG;
using zav::ZavGProbe;

// ------------------------------------------------------------ random source

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The draws of the factory against std::mt19937, std::normal_distribution
// and std::uniform_real_distribution called in the same order, in the
// chain's pattern: per iteration a block of n (T - 1) normals for the
// Wishart draw, n for the mean, then per imputed cell a uniform (censored)
// or a normal with the cell's mean and standard deviation (missing). Blocks
// of odd length carry the cached second normal into the next call.
TEST(FastRandomSource, DrawsAreTheStandardLibrarysOverTenMillionValues) {
  const int seeds[] = {5, 0, 20240601, -1};
  const long long drawsPerSeed = 2'600'000;
  for (const int seed : seeds) {
    SCOPED_TRACE(seed);
    DistributionFactory fast(seed);
    std::mt19937 engine(static_cast<std::uint32_t>(seed));
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(1e-10, 0.999999999);
    std::minstd_rand pattern(static_cast<std::uint32_t>(seed) + 1u);
    std::vector<double> block;
    long long draws = 0;
    while (draws < drawsPerSeed) {
      const int n = 1 + static_cast<int>(pattern() % 12);
      const int T = 2 + static_cast<int>(pattern() % 60);
      for (const int count : {n * (T - 1), n}) {
        block.resize(static_cast<std::size_t>(count));
        fast.fillNormal(block.data(), count);
        for (int i = 0; i < count; ++i) {
          const double expected = normal(engine);
          ASSERT_TRUE(sameBits(block[i], expected)) << block[i] << " != " << expected << " at draw " << draws + i;
        }
        draws += count;
      }
      const int cells = static_cast<int>(pattern() % 40);
      for (int c = 0; c < cells; ++c, ++draws) {
        if (pattern() % 3 == 0) {
          const double mean = 0.1 * c, sd = 0.5 + 0.01 * c;
          const double got = fast.randNormal(mean, sd);
          const double expected = normal(engine) * sd + mean;
          ASSERT_TRUE(sameBits(got, expected)) << got << " != " << expected << " at draw " << draws;
        } else {
          const double got = fast.randUniform();
          const double expected = uniform(engine);
          ASSERT_TRUE(sameBits(got, expected)) << got << " != " << expected << " at draw " << draws;
        }
      }
    }
    // Both engines stand at the same place of the stream.
    EXPECT_TRUE(zav::atSamePosition(zav::DistributionFactoryProbe::engine(fast), engine));
  }
}

// ------------------------------------------------------------------- chains

struct Table {
  MatrixXd data;
  MatrixXi flags;
  MatrixXd left, right;
};

// n x T correlated normal table (correlation 0.4) with cells at or below the
// 15 % quantile left-censored there, at or above the 85 % quantile
// right-censored there, and about 10 % of the others missing: some 40 % of
// the cells are imputed.
Table censoredTable(int n, int T, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  MatrixXd cov = MatrixXd::Constant(n, n, 0.4);
  cov.diagonal().setOnes();
  const MatrixXd factor = Eigen::LLT<MatrixXd>(cov).matrixL();
  Table t{MatrixXd(n, T), MatrixXi::Constant(n, T, ZavG::OBSERVED), MatrixXd::Constant(n, 1, -1.0364),
          MatrixXd::Constant(n, 1, 1.0364)};
  for (int k = 0; k < T; ++k) {
    VectorXd z(n);
    for (int i = 0; i < n; ++i) z(i) = normal(engine);
    t.data.col(k) = factor * z;
  }
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < T; ++k) {
      if (t.data(i, k) <= t.left(i, 0)) {
        t.flags(i, k) = ZavG::LEFTCENSORED;
        t.data(i, k) = t.left(i, 0);
      } else if (t.data(i, k) >= t.right(i, 0)) {
        t.flags(i, k) = ZavG::RIGHTCENSORED;
        t.data(i, k) = t.right(i, 0);
      } else if (uniform(engine) < 0.1) {
        t.flags(i, k) = ZavG::MISSING;
        t.data(i, k) = 1e6;  // never read
      }
    }
  return t;
}

std::unique_ptr<ZavG> loadedModel(const Table& t, int seed, const std::vector<int>& order) {
  const int n = static_cast<int>(t.data.rows());
  ZavG* raw = nullptr;
  zavtest::stdoutOf([&] { raw = new ZavG(n, 0, 1, seed); });
  std::unique_ptr<ZavG> m(raw);
  ZavGProbe::load(*m, t.data, t.flags, t.left, t.right);
  ZavGProbe::checkInputs(*m);
  ZavGProbe::replaceMissingWithMean(*m);
  ZavGProbe::setOrder(*m, order);
  return m;
}

// A chain over a fixed visit order through the model's steps and through the
// literal computation of every step (LU inverses, the Wishart product left to
// right, a block inverse per imputed cell) consumes the same random numbers
// in the same order, so it differs only by rounding. Every iteration's draws
// and the last table stay within 1e-10 of the literal ones, relative to the
// scale of their variables; rounding differences of about 1e-15 are not
// amplified by the chain.
TEST(FastChain, StaysWithinRoundingOfTheLiteralComputationForAThousandIterations) {
  const struct {
    int n, T;
  } cases[] = {{1, 30}, {3, 40}, {10, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n);
    const Table t = censoredTable(c.n, c.T, 40 + c.n);
    std::vector<int> order(c.n);
    for (int i = 0; i < c.n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7 + c.n));
    std::unique_ptr<ZavG> fast = loadedModel(t, 2024 + c.n, order);
    std::unique_ptr<ZavG> literal = loadedModel(t, 2024 + c.n, order);
    const int imputed = static_cast<int>((t.flags.array() != ZavG::OBSERVED).count());
    ASSERT_GT(imputed, c.n * c.T / 4);

    constexpr double kTol = 1e-10;
    for (int it = 0; it < 1000; ++it) {
      ZavGProbe::sampleV(*fast);
      ZavGProbe::sampleMu(*fast);
      ZavGProbe::sweep(*fast);
      ZavGProbe::sampleVLiteral(*literal);
      ZavGProbe::sampleMuLiteral(*literal);
      ZavGProbe::sweepPerCell(*literal);

      const MatrixXd& v = ZavGProbe::currentV(*fast);
      const MatrixXd& vRef = ZavGProbe::currentV(*literal);
      const VectorXd& mu = ZavGProbe::currentMu(*fast);
      const VectorXd& muRef = ZavGProbe::currentMu(*literal);
      const VectorXd sd = vRef.diagonal().cwiseSqrt();
      for (int i = 0; i < c.n; ++i) {
        ASSERT_NEAR(mu(i), muRef(i), kTol * (std::fabs(muRef(i)) + sd(i))) << "iteration " << it;
        for (int j = 0; j < c.n; ++j)
          ASSERT_NEAR(v(i, j), vRef(i, j), kTol * sd(i) * sd(j)) << "iteration " << it << " (" << i << "," << j << ")";
      }
      if (it % 100 == 99 || it == 999) {
        const MatrixXd& z = ZavGProbe::z(*fast);
        const MatrixXd& zRef = ZavGProbe::z(*literal);
        for (int i = 0; i < c.n; ++i)
          for (int k = 0; k < c.T; ++k)
            ASSERT_NEAR(z(i, k), zRef(i, k), kTol * (std::fabs(zRef(i, k)) + sd(i)))
                << "iteration " << it << " cell " << i << "," << k;
      }
    }
    // The same numbers were consumed.
    EXPECT_TRUE(ZavGProbe::factory(*fast).randNormal() == ZavGProbe::factory(*literal).randNormal());
    EXPECT_TRUE(ZavGProbe::factory(*fast).randUniform() == ZavGProbe::factory(*literal).randUniform());
  }
}

// With some 40 % of 30 variables imputed, every time period has imputed
// cells in any broad combination of the variables, and the chain drifts
// towards a covariance that is singular in one of them. Exact factorisations
// would follow the drift until no Wishart draw is positive definite (within a
// few hundred iterations); the chain must keep going, as it always has.
TEST(FastChain, ChainDriftingTowardsASingularCovarianceKeepsGoing) {
  const Table t = censoredTable(30, 120, 5);
  ZavG* raw = nullptr;
  zavtest::stdoutOf([&] { raw = new ZavG(30, 0, 800, 17); });
  std::unique_ptr<ZavG> m(raw);
  const std::string out = zavtest::stdoutOf([&] { m->sample(t.data, t.flags, t.left, t.right); });
  EXPECT_EQ(out, "\tSampling using 120 time periods\n");
  for (const MatrixXd& v : m->getV()) ASSERT_TRUE(v.allFinite());
}

// The work space is sized by the first iteration of a call: a longer chain
// makes no more allocations than a shorter one, in sample() as in predict().
TEST(FastChain, IterationsAllocateNothing) {
#ifndef ZAV_COUNT_MALLOC
  GTEST_SKIP() << "allocations are counted only on glibc without a sanitizer";
#else
  const Table t = censoredTable(10, 60, 3);
  MatrixXd predictors = MatrixXd::Zero(10, 1);
  MatrixXi predictorFlags = MatrixXi::Constant(10, 1, ZavG::MISSING);
  predictorFlags(0, 0) = ZavG::OBSERVED;
  predictorFlags(1, 0) = ZavG::LEFTCENSORED;
  predictors(1, 0) = t.left(1, 0);
  long counts[2][2];
  for (int c = 0; c < 2; ++c) {
    const int chainLength = c == 0 ? 20 : 80;
    ZavG* raw = nullptr;
    zavtest::stdoutOf([&] { raw = new ZavG(10, 0, chainLength, 11); });
    std::unique_ptr<ZavG> m(raw);
    zavtest::stdoutOf([&] {
      allocations = 0;
      counting = true;
      m->sample(t.data, t.flags, t.left, t.right);
      counting = false;
    });
    counts[c][0] = allocations;
    allocations = 0;
    counting = true;
    const MatrixXd members = m->predict(predictors, predictorFlags, t.left, t.right);
    counting = false;
    counts[c][1] = allocations;
    ASSERT_TRUE(members.allFinite());
  }
  // The counter does see allocations: sample() copies its inputs.
  ASSERT_GT(counts[0][0], 0);
  EXPECT_EQ(counts[1][0], counts[0][0]) << "sample()";
  EXPECT_EQ(counts[1][1], counts[0][1]) << "predict()";
#endif
}

}  // namespace

/*
 * Tests the random draws and normal distribution functions of DistributionFactory. Draws are
 * checked either against a separate recomputation from raw std::mt19937 outputs, or against a twin
 * factory with the same seed whose plain normals are put through the expected formula. Both sides
 * must consume the same numbers in the same order, so many tests end by comparing one more draw or
 * the engine state. DistributionFactoryProbe gives access to the engine and to erfinv. The Wishart
 * tests also compare the text printed when a draw is given up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "engine/DistributionFactory.h"
#include "engine/Errors.h"
#include "probes.h"

namespace {

using zav::DistributionFactory;
using zav::DistributionFactoryProbe;
using zavtest::stdoutOfThrow;

// Independent recomputation of the draws from raw MT19937 outputs.

// (u1 + u2 2^32) 2^-64, kept below 1.
double canonical(std::mt19937& e) {
  // Two separate statements fix which output is the low part; within one expression the order of
  // the calls would be unspecified.
  const double u1 = static_cast<double>(e());
  const double u2 = static_cast<double>(e());
  double c = (u1 + u2 * 4294967296.0) * 0x1p-64;
  // Two outputs near their maximum can round up to exactly 1.0 in the sum, so the result is
  // replaced by the largest double below 1.
  if (c >= 1.0) c = 0.9999999999999999;
  return c;
}

// Maps [0, 1) to the range from 1e-10 up to 0.999999999; a canonical value of 0 gives 1e-10.
double uniformFrom(std::mt19937& e) { return canonical(e) * (0.999999999 - 1e-10) + 1e-10; }

// Polar method with the second value of each pair cached.
struct PolarNormal {
  explicit PolarNormal(std::uint32_t seed) : engine(seed) {}
  // Returns y * m first and keeps x * m for the following call. Swapping the two would give valid
  // normals in the wrong order.
  double next() {
    if (haveSaved) {
      haveSaved = false;
      return saved;
    }
    double x, y, r2;
    // Rejects points outside the unit circle, and the origin, where the logarithm and the division
    // would fail. Each try costs four engine outputs, so the number used per pair varies.
    do {
      x = 2.0 * canonical(engine) - 1.0;
      y = 2.0 * canonical(engine) - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    const double m = std::sqrt(-2.0 * std::log(r2) / r2);
    saved = x * m;
    haveSaved = true;
    return y * m;
  }
  std::mt19937 engine;
  // saved holds a usable value only while haveSaved is true.
  bool haveSaved = false;
  double saved = 0.0;
};

// Ten attempts leave nine retry lines, because the tenth failure prints the closing line instead
// of announcing another try.
const std::string kWishartFailedOutput =
    "V not positive definite - retrying attempt #1\n"
    "V not positive definite - retrying attempt #2\n"
    "V not positive definite - retrying attempt #3\n"
    "V not positive definite - retrying attempt #4\n"
    "V not positive definite - retrying attempt #5\n"
    "V not positive definite - retrying attempt #6\n"
    "V not positive definite - retrying attempt #7\n"
    "V not positive definite - retrying attempt #8\n"
    "V not positive definite - retrying attempt #9\n"
    "could not find a positive definite V. Exiting\n";

// ------------------------------------------------------------------ seeding

TEST(DistributionFactorySeeding, EngineIsPlainMt19937WithTheSeedAsUnsigned) {
  // Negative seeds wrap modulo 2^32: -7 becomes 4294967296 - 7 = 4294967289.
  const struct {
    int seed;
    std::uint32_t engineSeed;
  } cases[] = {{5, 5u}, {0, 0u}, {12345, 12345u}, {-1, 4294967295u}, {-7, 4294967289u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    DistributionFactory f(c.seed);
    std::mt19937 reference(c.engineSeed);
    // The generator renews its state every 624 outputs, so 2000 of them pass through several
    // renewals.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(DistributionFactoryProbe::engine(f)(), reference()) << i;
  }
}

TEST(DistributionFactorySeeding, SeedFiveKnownOutputsAndDefaultConstructor) {
  DistributionFactory seeded(5);
  zav::Mt19937& e = DistributionFactoryProbe::engine(seeded);
  EXPECT_EQ(e(), 953453411u);
  EXPECT_EQ(e(), 236996814u);
  EXPECT_EQ(e(), 3739766767u);
  EXPECT_EQ(e(), 3570525885u);

  DistributionFactory byDefault;
  DistributionFactory five(5);
  // The second output is the high part: 236996814 / 2^32 is about 0.0551801, and the first output
  // changes only digits far below the tolerance.
  EXPECT_NEAR(five.randUniform(), 0.0551801, 5e-8);
  // A fresh factory is needed, since five has already used up a draw.
  DistributionFactory again(5);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(byDefault.randUniform(), again.randUniform());
    ASSERT_EQ(byDefault.randNormal(), again.randNormal());
  }
}

// ---------------------------------------------------------- uniform, normal

TEST(DistributionFactoryDraws, RandUniformIsTheDocumentedFormulaOfTwoOutputs) {
  for (int seed : {5, 42, -1}) {
    SCOPED_TRACE(seed);
    DistributionFactory f(seed);
    std::mt19937 raw(static_cast<std::uint32_t>(seed));
    for (int i = 0; i < 20000; ++i) {
      const double u = f.randUniform();
      ASSERT_EQ(u, uniformFrom(raw)) << i;
      ASSERT_GE(u, 1e-10);
      // The upper bound is strict, as canonical() stays below 1.
      ASSERT_LT(u, 0.999999999);
    }
    // Exactly two engine outputs per draw.
    ASSERT_TRUE(zav::atSamePosition(DistributionFactoryProbe::engine(f), raw));
  }
}

TEST(DistributionFactoryDraws, RandNormalIsThePolarMethodOnRawOutputs) {
  for (int seed : {5, 2024}) {
    SCOPED_TRACE(seed);
    DistributionFactory f(seed);
    PolarNormal reference(static_cast<std::uint32_t>(seed));
    // The odd count leaves one cached value pending for the check after the loop.
    for (int i = 0; i < 5001; ++i) {
      ASSERT_EQ(f.randNormal(), reference.next()) << i;
      ASSERT_TRUE(zav::atSamePosition(DistributionFactoryProbe::engine(f), reference.engine)) << i;
    }
    // After an odd number of calls the next one hands back the cached partner
    // and leaves the engine where it was.
    const zav::Mt19937 before = DistributionFactoryProbe::engine(f);
    // The reference also holds a cached value here, so neither side touches its engine.
    EXPECT_EQ(f.randNormal(), reference.next());
    EXPECT_TRUE(DistributionFactoryProbe::engine(f) == before);
  }
}

TEST(DistributionFactoryDraws, RandNormalWithMeanAndSdSharesTheStream) {
  DistributionFactory f(9);
  DistributionFactory twin(9);
  // With four pairs per round, the parameters are applied both to freshly computed normals and to
  // cached ones.
  const double params[][2] = {{3.0, 2.0}, {-1.5, 0.25}, {0.0, 1.0}, {10.0, 7.5}};
  for (int round = 0; round < 3; ++round)
    for (const auto& p : params) ASSERT_EQ(f.randNormal(p[0], p[1]), twin.randNormal() * p[1] + p[0]);
  // Mixing both forms keeps one cache: the streams stay aligned.
  EXPECT_EQ(f.randNormal(), twin.randNormal());
}

// ------------------------------------------------------ univariate functions

TEST(DistributionFactoryNormalFunctions, KnownValues) {
  DistributionFactory f;
  EXPECT_EQ(f.normalPdf(0.0), 0.3989422804014327);
  EXPECT_NEAR(f.normalPdf(1.0), 0.24197072451914337, 1e-16);
  EXPECT_EQ(f.normalPdf(2.5), f.normalPdf(-2.5));
  EXPECT_EQ(f.normalCdf(0.0), 0.5);
  EXPECT_NEAR(f.normalCdf(1.959963984540054), 0.975, 1e-15);
  EXPECT_NEAR(f.normalCdf(-1.0), 0.15865525393145707, 1e-15);
  EXPECT_EQ(f.normalQuantile(0.5), 0.0);
  EXPECT_NEAR(f.normalQuantile(0.975), 1.959963984540054, 1e-12);
  EXPECT_NEAR(f.normalQuantile(0.025), -f.normalQuantile(0.975), 1e-12);
  EXPECT_NEAR(f.normalQuantile(0.001), -3.090232306167813, 1e-11);
  // The end points 0 and 1 are valid arguments with infinite results; only values outside [0, 1]
  // throw.
  EXPECT_EQ(f.normalQuantile(1.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(f.normalQuantile(0.0), -std::numeric_limits<double>::infinity());
  // The quantile inverts the distribution function across all three regions.
  for (double p : {1e-6, 0.01, 0.15, 0.3, 0.5, 0.8, 0.849, 0.85, 0.851, 0.99, 1 - 1e-6})
    EXPECT_NEAR(f.normalCdf(f.normalQuantile(p)), p, 1e-13 + 1e-12 * p) << p;
  EXPECT_THROW(f.normalQuantile(1.1), std::invalid_argument);
  EXPECT_THROW(f.normalQuantile(-0.1), std::invalid_argument);
}

TEST(DistributionFactoryNormalFunctions, Erfinv) {
  DistributionFactory f;
  auto erfinv = [&](double y) { return DistributionFactoryProbe::erfinv(f, y); };
  EXPECT_NEAR(erfinv(0.5), 0.4769362762044699, 1e-14);
  EXPECT_EQ(erfinv(0.0), 0.0);
  EXPECT_EQ(erfinv(1.0), std::numeric_limits<double>::infinity());
  EXPECT_EQ(erfinv(-1.0), -std::numeric_limits<double>::infinity());
  // 0.7 takes the tail formula, -0.7 the central one: both refine to the same magnitude.
  const double up = erfinv(0.7);
  const double down = erfinv(-0.7);
  EXPECT_NEAR(up, 0.7328690779592167, 1e-14);
  EXPECT_NEAR(down, -0.7328690779592167, 1e-14);
  EXPECT_NEAR(up, -down, 1e-15);
  // NaN is passed through rather than refused as out of range.
  EXPECT_TRUE(std::isnan(erfinv(std::numeric_limits<double>::quiet_NaN())));
  // 1.0000000000000002 is the next double above 1, so the range check must allow no slack.
  for (double bad : {1.5, -1.0000001, 1.0000000000000002, -2.0}) {
    // Caught by hand because the message is compared too, which EXPECT_THROW does not do.
    try {
      erfinv(bad);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "erfinv(y) argument out of range");
    }
  }
  // Goes back through std::erf, with 0.69 and 0.71 lying close on either side of the switch
  // between formulas at 0.7.
  for (double y : {-0.999, -0.9, -0.69, -0.2, 0.3, 0.69, 0.71, 0.95, 0.9999})
    EXPECT_NEAR(std::erf(erfinv(y)), y, 1e-15) << y;
}

// ------------------------------------------------- multivariate normal draws

TEST(DistributionFactoryMultivariate, OneByOneIsMuPlusSqrtCTimesNextNormal) {
  DistributionFactory f(17);
  DistributionFactory twin(17);
  for (double c : {4.0, 0.09, 2.5}) {
    Eigen::VectorXd mu(1);
    mu << -3.0;
    Eigen::MatrixXd cov(1, 1);
    cov << c;
    const Eigen::VectorXd draw = f.randMultivariateNormal(mu, cov);
    ASSERT_EQ(draw.size(), 1);
    // For c = 4 the draw is -3 + 2z, with z the twin's next normal. One normal is used per call,
    // so the twins stay in step over all three variances.
    EXPECT_DOUBLE_EQ(draw(0), -3.0 + std::sqrt(c) * twin.randNormal());
  }
}

TEST(DistributionFactoryMultivariate, GeneralCaseIsMuPlusCholeskyTimesNNormals) {
  for (int n : {2, 3, 5}) {
    SCOPED_TRACE(n);
    DistributionFactory f(100 + n);
    DistributionFactory twin(100 + n);
    Eigen::VectorXd mu = zavtest::randomVector(n, 1);
    Eigen::MatrixXd cov = zavtest::randomSpd(n, 2);
    // The expected draw is built from these copies, so a call that altered its arguments would not
    // alter the reference as well.
    const Eigen::VectorXd muBefore = mu;
    const Eigen::MatrixXd covBefore = cov;
    for (int call = 0; call < 3; ++call) {
      const Eigen::VectorXd draw = f.randMultivariateNormal(mu, cov);
      Eigen::VectorXd z(n);
      for (int i = 0; i < n; ++i) z(i) = twin.randNormal();
      // The lower factor satisfies l * l^T = cov, which is what gives l * z the wanted covariance.
      const Eigen::MatrixXd l = Eigen::LLT<Eigen::MatrixXd>(covBefore).matrixL();
      const Eigen::VectorXd expected = muBefore + l * z;
      for (int i = 0; i < n; ++i) EXPECT_NEAR(draw(i), expected(i), 1e-12 * (1 + std::fabs(expected(i))));
    }
    EXPECT_EQ(mu, muBefore);
    EXPECT_EQ(cov, covBefore);
    // Exactly n values per call, odd n included: the streams are still aligned.
    EXPECT_EQ(f.randNormal(), twin.randNormal());
    EXPECT_EQ(f.randNormal(), twin.randNormal());
  }
}

// ------------------------------------------------------------ Wishart draws

TEST(DistributionFactoryWishart, OneByOneIsScaleTimesSumOfSquares) {
  DistributionFactory f(23);
  DistributionFactory twin(23);
  // After k = 1 a cached normal is pending, so the draw with k = 4 must start from it rather than
  // from a new pair.
  for (int k : {1, 4, 9}) {
    Eigen::MatrixXd scale(1, 1);
    scale << 0.7;
    const Eigen::MatrixXd draw = f.randWishart(scale, k);
    double sum = 0.0;
    for (int j = 0; j < k; ++j) {
      const double z = twin.randNormal();
      sum += z * z;
    }
    ASSERT_EQ(draw.rows(), 1);
    ASSERT_EQ(draw.cols(), 1);
    // The Cholesky factor of a 1 x 1 scale is sqrt(0.7), so squaring brings back 0.7. The
    // tolerance grows with the sum because rounding does.
    EXPECT_NEAR(draw(0, 0), 0.7 * sum, 1e-13 * sum) << k;
  }
  EXPECT_EQ(f.randNormal(), twin.randNormal());
}

TEST(DistributionFactoryWishart, GeneralCaseFillsARowByRow) {
  const int n = 3;
  const int k = 5;
  DistributionFactory f(31);
  DistributionFactory twin(31);
  Eigen::MatrixXd scale = zavtest::randomSpd(n, 7);
  const Eigen::MatrixXd scaleBefore = scale;
  const Eigen::MatrixXd draw = f.randWishart(scale, k);

  // The fill order is part of the contract: row 0 takes the first five normals, row 1 the next
  // five. Filling by columns would give another matrix from the same numbers.
  Eigen::MatrixXd a(n, k);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) a(i, j) = twin.randNormal();
  const Eigen::MatrixXd l = Eigen::LLT<Eigen::MatrixXd>(scaleBefore).matrixL();
  // Equals (l * a) * (l * a)^T, a symmetric 3 x 3 matrix; with k = 5 of at least n = 3 it can have
  // full rank.
  const Eigen::MatrixXd expected = ((l * a) * a.transpose()) * l.transpose();
  ASSERT_EQ(draw.rows(), n);
  ASSERT_EQ(draw.cols(), n);
  EXPECT_TRUE(draw.isApprox(expected, 1e-13)) << draw << "\n\n" << expected;
  EXPECT_EQ(scale, scaleBefore);
  // The draw used 3 * 5 = 15 normals, an odd number, so this also compares the cached partner.
  EXPECT_EQ(f.randNormal(), twin.randNormal());
}

TEST(DistributionFactoryWishart, ZeroDegreesOfFreedomGivesUpAfterTenAttempts) {
  DistributionFactory f(3);
  // The scale itself is a usable one; with k = 0 there are no columns to sum, so the product is
  // zero and cannot be positive definite.
  Eigen::MatrixXd scale = zavtest::randomSpd(2, 3);
  const std::string out = stdoutOfThrow<std::runtime_error>(
      [&] { f.randWishart(scale, 0); }, zav::message::kWishartFailed);
  EXPECT_EQ(out, kWishartFailedOutput);
  // No random value was consumed.
  DistributionFactory fresh(3);
  EXPECT_TRUE(DistributionFactoryProbe::engine(f) == DistributionFactoryProbe::engine(fresh));
  // Comparing engines does not cover the cached normal, so a draw is compared as well.
  EXPECT_EQ(f.randNormal(), fresh.randNormal());
  // The limit is per call: a later good call succeeds.
  Eigen::MatrixXd good = Eigen::MatrixXd::Identity(2, 2);
  EXPECT_NO_THROW(f.randWishart(good, 4));
}

TEST(DistributionFactoryWishart, NonFiniteScaleIsRefusedLikeANonPositiveDraw) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf}) {
    SCOPED_TRACE(bad);
    // Size 1 and size 2 are both run, so the scalar case has to give up with the same message and
    // output as the matrix case.
    for (int n : {1, 2}) {
      DistributionFactory f(4);
      Eigen::MatrixXd scale = Eigen::MatrixXd::Identity(n, n);
      // One bad entry in an identity matrix is enough, and k = 3 is ample for both sizes, so the
      // failure comes from the scale alone.
      scale(0, 0) = bad;
      const std::string out = stdoutOfThrow<std::runtime_error>(
          [&] { f.randWishart(scale, 3); }, zav::message::kWishartFailed);
      EXPECT_EQ(out, kWishartFailedOutput);
    }
  }
}

TEST(DistributionFactoryWishart, EmptyScaleGivesEmptyDraw) {
  DistributionFactory f(8);
  Eigen::MatrixXd scale(0, 0);
  Eigen::MatrixXd draw;
  // Empty output shows that a 0 x 0 draw is accepted at once, without any retry message.
  EXPECT_EQ(zavtest::stdoutOf([&] { draw = f.randWishart(scale, 4); }), "");
  EXPECT_EQ(draw.rows(), 0);
  EXPECT_EQ(draw.cols(), 0);
}

}  // namespace

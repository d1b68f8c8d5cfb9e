#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "engine/Output.h"
#include "engine/VisitOrder.h"
#include "engine/ZavG.h"
#include "probes.h"

namespace {

using zav::MatrixXd;
using zav::MatrixXi;
using zav::OutputSink;
using zav::VisitOrder;
using zav::ZavG;
using zav::ZavGProbe;

std::vector<int> identity(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

bool isPermutation(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v == identity(static_cast<int>(v.size()));
}

TEST(VisitOrder, SeededOrdersFollowTheSeedAndContinue) {
  VisitOrder a, b, other;
  a.seed(7);
  b.seed(7);
  other.seed(8);
  std::vector<int> x = identity(6), y = identity(6), z = identity(6);
  bool differs = false;
  for (int sweep = 0; sweep < 50; ++sweep) {
    a.shuffle(x);
    // Shorter orders in between draw nothing.
    std::vector<int> one = {0}, none;
    b.shuffle(one);
    b.shuffle(none);
    b.shuffle(y);
    other.shuffle(z);
    ASSERT_EQ(x, y) << sweep;
    ASSERT_TRUE(isPermutation(x));
    differs = differs || x != z;
  }
  EXPECT_TRUE(differs);
}

// Every permutation of 4 equally often, whether the order comes from the
// device or from a seed: a biased shuffle (an off-by-one in Fisher-Yates, a
// modulo draw) fails this.
TEST(VisitOrder, ShufflesAreUniform) {
  const int kDraws = 48000;
  for (bool seeded : {true, false}) {
    SCOPED_TRACE(seeded ? "seeded" : "device");
    VisitOrder order;
    if (seeded) order.seed(12345);
    std::map<std::vector<int>, int> counts;
    for (int i = 0; i < kDraws; ++i) {
      std::vector<int> v = identity(4);
      order.shuffle(v);
      ++counts[v];
    }
    ASSERT_EQ(counts.size(), 24u);
    const double expected = kDraws / 24.0;
    double chi2 = 0.0;
    for (const auto& c : counts) chi2 += (c.second - expected) * (c.second - expected) / expected;
    // Chi-square with 23 degrees of freedom exceeds 70 with probability 1.2e-6.
    EXPECT_LT(chi2, 70.0);
  }
}

// n x T table with every flag in every variable; censored cells hold their
// threshold.
struct Table {
  MatrixXd data;
  MatrixXi flags;
  MatrixXd left, right;
};

Table mixedTable(int n, int T, bool missingOnly = false) {
  const int M = ZavG::MISSING;
  const int pattern[] = {ZavG::OBSERVED, missingOnly ? M : ZavG::LEFTCENSORED, ZavG::OBSERVED, M,
                         missingOnly ? M : ZavG::RIGHTCENSORED, ZavG::OBSERVED, ZavG::OBSERVED};
  std::mt19937 engine(17);
  std::normal_distribution<double> normal;
  Table t{MatrixXd(n, T), MatrixXi(n, T), MatrixXd::Constant(n, 1, -0.6), MatrixXd::Constant(n, 1, 0.7)};
  for (int k = 0; k < T; ++k) {
    const double common = normal(engine);
    for (int i = 0; i < n; ++i) {
      const int flag = pattern[(2 * i + k) % 7];
      t.flags(i, k) = flag;
      const double value = 0.6 * common + 0.8 * normal(engine);
      t.data(i, k) = flag == ZavG::LEFTCENSORED ? -0.6 : flag == ZavG::RIGHTCENSORED ? 0.7 : value;
    }
  }
  return t;
}

struct Fits {
  zav::VectorVecD mu1, mu2;
  zav::VectorMatD v2;
  MatrixXd forecasts;
  zav::Mt19937 engine{0};  // the model's random engine after the two fits
};

// Two fits and a forecast on a fresh model, with or without an order seed.
Fits fitTwiceAndForecast(const Table& t, bool seeded, std::uint32_t orderSeed) {
  OutputSink quiet(OutputSink::DISCARD);
  ZavG m(4, 5, 30, 31, quiet.stream());
  if (seeded) m.setOrderSeed(orderSeed);
  Fits r;
  m.sample(t.data, t.flags, t.left, t.right);
  r.mu1 = m.getMu();
  m.sample(t.data, t.flags, t.left, t.right);
  r.mu2 = m.getMu();
  r.v2 = m.getV();
  r.engine = zav::DistributionFactoryProbe::engine(ZavGProbe::factory(m));
  MatrixXd x(4, 1);
  x << 0.3, 0.0, -0.6, 0.7;
  MatrixXi flags(4, 1);
  flags << ZavG::OBSERVED, ZavG::MISSING, ZavG::LEFTCENSORED, ZavG::RIGHTCENSORED;
  m.setChainLength(25);
  r.forecasts = m.predict(x, flags, t.left, t.right);
  return r;
}

TEST(VisitOrder, AnOrderSeedFixesTheWholeChainOfAnyTable) {
  const Table t = mixedTable(4, 28);
  const Fits a = fitTwiceAndForecast(t, true, 5), b = fitTwiceAndForecast(t, true, 5);
  const Fits other = fitTwiceAndForecast(t, true, 6);
  EXPECT_EQ(a.mu1, b.mu1);
  EXPECT_EQ(a.mu2, b.mu2);
  EXPECT_EQ(a.v2, b.v2);
  EXPECT_TRUE(a.forecasts == b.forecasts);
  EXPECT_NE(a.mu1, a.mu2);  // the second fit continues the streams
  EXPECT_NE(a.mu1, other.mu1);
  EXPECT_FALSE(a.forecasts == other.forecasts);

  // The order source is not the model's stream. With only missing cells to
  // impute every order makes the same normal draws in number, so the engine
  // ends where it does with the device's orders.
  const Table missing = mixedTable(4, 28, true);
  const zav::Mt19937 seeded = fitTwiceAndForecast(missing, true, 5).engine;
  EXPECT_TRUE(seeded == fitTwiceAndForecast(missing, true, 6).engine);
  EXPECT_TRUE(seeded == fitTwiceAndForecast(missing, false, 0).engine);
}

}  // namespace

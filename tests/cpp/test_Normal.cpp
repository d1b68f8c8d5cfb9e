#include <gtest/gtest.h>

#include <cmath>

#include "engine/DistributionFactory.h"
#include "engine/Normal.h"

namespace {

TEST(Normal, FactoryMembersGiveTheFreeFunctionsValues) {
  zav::DistributionFactory factory(3);
  for (double x : {-7.5, -1.0, 0.0, 0.3, 2.0, 9.0}) {
    EXPECT_EQ(factory.normalPdf(x), zav::normalPdf(x));
    EXPECT_EQ(factory.normalCdf(x), zav::normalCdf(x));
  }
  for (double p : {1e-9, 0.025, 0.5, 0.7, 0.975}) EXPECT_EQ(factory.normalQuantile(p), zav::normalQuantile(p));
  EXPECT_NEAR(zav::normalQuantile(0.975), 1.959964, 1e-6);
}

// Where erfc still holds Phi to full relative precision (above about -37),
// the series far in the left tail agrees with it.
TEST(Normal, LogCdfFarInTheLeftTailAgreesWithErfc) {
  for (double z : {-20.5, -25.0, -30.0, -36.0}) {
    const double direct = std::log(0.5 * std::erfc(-z / std::sqrt(2.0)));
    EXPECT_NEAR(zav::logNormalCdf(z), direct, 1e-13 * std::fabs(direct)) << z;
  }
  EXPECT_TRUE(std::isfinite(zav::logNormalCdf(-1e3)));
  EXPECT_EQ(zav::logNormalCdf(-INFINITY), -INFINITY);
  EXPECT_EQ(zav::logNormalCdf(0.0), std::log(0.5));
  // Right tail: log(1 - Phi(-z)) to relative precision, not rounded to 0.
  EXPECT_NEAR(zav::logNormalCdf(8.0), -0.5 * std::erfc(8.0 / std::sqrt(2.0)), 1e-28);
}

TEST(Normal, HazardIsDensityOverDistribution) {
  for (double z : {-15.0, -3.0, 0.0, 2.5})
    EXPECT_NEAR(zav::normalHazardLeft(z), zav::normalPdf(z) / (0.5 * std::erfc(-z / std::sqrt(2.0))),
                1e-12 * zav::normalHazardLeft(z));
  // Far left, phi / Phi tends to -z.
  EXPECT_NEAR(zav::normalHazardLeft(-1e4) / 1e4, 1.0, 1e-8);
}

}  // namespace

/*
 * Checks that a unit of folds run together gives, value for value, what each fold's chains give
 * when run one by one. It also covers a fold that fails, a hook that stops the unit and input of
 * the wrong shape. unit() draws the data, input() and Buffers::output() hand it over as raw
 * pointers, and alone() repeats one chain from the same seeds and noise. Both paths index the same
 * flat arrays, so a change of layout must be made in unit(), Buffers and alone() together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "engine/Progress.h"
#include "layer/Chain.h"
#include "layer/Flags.h"
#include "layer/Folds.h"

namespace {

using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMatrixXi = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

constexpr int kVars = 3, kChains = 2, kBurnIn = 10, kLength = 80;
// Burn-in is taken off twice: 80 - 10 = 70 kept samples, which size mu and cov, then 70 - 10 = 60
// members, which size forecast, climatology and noise.
constexpr int kKept = kLength - kBurnIn, kMembers = kKept - kBurnIn;

// A unit of three folds: tables of 30, 28 and 29 periods, variable 0
// left-censored at -0.5, a few cells of variable 2 missing; fold `allMissing`
// (if any) has every cell of variable 1 missing, which its first chain refuses.
struct Unit {
  std::vector<int> periods;
  // Values and flags lie fold after fold, each a row-major block of kVars rows by that fold's
  // periods. The thresholds, predictors and case values take kVars entries per fold. The noise
  // runs by fold, chain, member and variable.
  std::vector<double> values, left, right, predictors, caseValues, noise;
  std::vector<int> flags, predictorFlags, caseFlags, randomSeeds;
  std::vector<std::uint32_t> orderSeeds;
  std::vector<std::vector<zav::DensityRequest>> densities;
  int folds() const { return static_cast<int>(periods.size()); }
};

// The default -1 matches no fold. Only flags depend on allMissing, not the draws, so unit(1) holds
// the same numbers as unit().
Unit unit(int allMissing = -1) {
  Unit u;
  u.periods = {30, 28, 29};
  std::mt19937 engine(3);
  std::normal_distribution<double> normal;
  for (int f = 0; f < u.folds(); ++f) {
    const int T = u.periods[f];
    std::vector<double> v(kVars * T);
    std::vector<int> g(kVars * T, zav::OBSERVED);
    for (int k = 0; k < T; ++k) {
      const double common = normal(engine);
      for (int i = 0; i < kVars; ++i) v[i * T + k] = 0.7 * common + 0.7 * normal(engine) + i;
      // Variable 0 is row 0, so its cell is v[k]. The comma puts both assignments under the if: a
      // censored cell is stored at its threshold and flagged in one step.
      if (v[k] <= -0.5) v[k] = -0.5, g[k] = zav::LEFTCENSORED;
      // Hits periods 3, 10, 17 and 24 in each of the three folds.
      if (k % 7 == 3) g[2 * T + k] = zav::MISSING;
      if (f == allMissing) g[T + k] = zav::MISSING;
    }
    u.values.insert(u.values.end(), v.begin(), v.end());
    u.flags.insert(u.flags.end(), g.begin(), g.end());
    // Thresholds of 1e300 in size lie far beyond the drawn values, so in effect only variable 0
    // has a limit, on its left.
    u.left.insert(u.left.end(), {-0.5, -1e300, -1e300});
    u.right.insert(u.right.end(), {1e300, 1e300, 1e300});
    u.predictors.insert(u.predictors.end(), {0.1 * f, 1.0, 0.0});
    u.predictorFlags.insert(u.predictorFlags.end(), {zav::OBSERVED, zav::OBSERVED, zav::MISSING});
    u.caseValues.insert(u.caseValues.end(), {0.1 * f, 1.0, 2.0 + f});
    u.caseFlags.insert(u.caseFlags.end(), {zav::OBSERVED, zav::OBSERVED, zav::OBSERVED});
    for (int c = 0; c < kChains; ++c) {
      // Gives 0, 1, 100, 101, 200, 201, and the order seeds 1, 2, 8, 9, 15, 16: no two chains
      // share a seed, so swapped chains would show up as different results.
      u.randomSeeds.push_back(100 * f + c);
      u.orderSeeds.push_back(7 * f + c + 1);
      for (int k = 0; k < kMembers * kVars; ++k) u.noise.push_back(normal(engine));
    }
    // Fold 1 asks for one density and the others for two, so the folds fill different numbers of
    // slots in the sums.
    std::vector<zav::DensityRequest> d(f == 1 ? 1 : 2);
    d[0].target = 2;
    d[0].given = {0, 1};
    if (d.size() > 1) d[1].target = 2, d[1].given = {1};
    u.densities.push_back(d);
  }
  return u;
}

// The result points into u's vectors and owns none of those arrays. The Unit must outlive it, and
// its vectors must not grow in the meantime.
zav::FoldUnitInput input(const Unit& u) {
  zav::FoldUnitInput in;
  in.folds = u.folds();
  in.periods = u.periods.data();
  in.values = u.values.data();
  in.flags = u.flags.data();
  in.left = u.left.data();
  in.right = u.right.data();
  in.predictors = u.predictors.data();
  in.predictorFlags = u.predictorFlags.data();
  in.caseValues = u.caseValues.data();
  in.caseFlags = u.caseFlags.data();
  in.randomSeeds = u.randomSeeds.data();
  in.orderSeeds = u.orderSeeds.data();
  in.noise = u.noise.data();
  in.densities = u.densities;
  return in;
}

// Results start as NaN, and invalid as -2, so a slot that was not written can be told from a
// computed one. The member order matters: climatology is sized from forecast and cov from mu, so
// each must be declared after the vector it reads.
struct Buffers {
  std::vector<double> forecast, climatology, sums, mu, cov;
  std::vector<int> invalid;
  explicit Buffers(int folds)
      : forecast(folds * kChains * kMembers * kVars, NAN),
        climatology(forecast.size(), NAN),
        sums(folds * kChains * 2, NAN),
        mu(folds * kChains * kKept * kVars, NAN),
        cov(mu.size() * kVars, NAN),
        invalid(folds * kChains, -2) {}
  // Without keep, out.mu and out.cov stay at their defaults and this object's mu and cov are not
  // handed over. The Buffers must outlive the returned pointers.
  zav::FoldUnitOutput output(bool keep) {
    zav::FoldUnitOutput out;
    out.forecast = forecast.data();
    out.climatology = climatology.data();
    out.logDensitySums = sums.data();
    // Matches the two slots per chain that the constructor reserves in sums.
    out.maxDensities = 2;
    out.invalid = invalid.data();
    if (keep) out.mu = mu.data(), out.cov = cov.data();
    return out;
  }
};

zav::FoldUnitSettings unitSettings(std::ostream* out) {
  zav::FoldUnitSettings s;
  s.numVars = kVars;
  s.burnIn = kBurnIn;
  s.chainLength = kLength;
  s.chains = kChains;
  s.out = out;
  return s;
}

// Fold f's chain c made and run by itself.
void alone(const Unit& u, int f, int c, std::ostream* lines, Buffers& b) {
  zav::ChainSettings s;
  s.numVars = kVars;
  s.burnIn = kBurnIn;
  s.chainLength = kLength;
  // Seeds are stored per chain in fold order, so fold 2's chain 1 reads entry 2 * 2 + 1 = 5, as
  // pushed by unit().
  s.randomSeed = u.randomSeeds[f * kChains + c];
  s.hasOrderSeed = true;
  s.orderSeed = u.orderSeeds[f * kChains + c];
  s.out = lines;
  zav::Chain chain(s);
  // Folds differ in length, so the start of a table is a sum over the earlier ones: fold 2 begins
  // at 3 * 30 + 3 * 28 = 174.
  int offset = 0;
  for (int g = 0; g < f; ++g) offset += kVars * u.periods[g];
  const int T = u.periods[f], fc = f * kChains + c;
  // fc counts chains across folds. For fc = 5, mu starts at 5 * 70 * 3 = 1050 and cov at 5 * 70 *
  // 9 = 3150.
  zav::FoldOutput out{b.mu.data() + fc * kKept * kVars, b.cov.data() + fc * kKept * kVars * kVars,
                      b.forecast.data() + fc * kMembers * kVars,
                      b.climatology.data() + fc * kMembers * kVars, b.sums.data() + fc * 2};
  const int at = f * kVars;
  b.invalid[fc] = chain.fold(
      zav::ConstRowMap(u.values.data() + offset, kVars, T),
      Eigen::Map<const RowMatrixXi>(u.flags.data() + offset, kVars, T),
      Eigen::Map<const Eigen::VectorXd>(u.left.data() + at, kVars),
      Eigen::Map<const Eigen::VectorXd>(u.right.data() + at, kVars),
      Eigen::Map<const Eigen::VectorXd>(u.predictors.data() + at, kVars),
      Eigen::Map<const Eigen::VectorXi>(u.predictorFlags.data() + at, kVars),
      zav::ConstRowMap(u.noise.data() + fc * kMembers * kVars, kMembers, kVars), u.densities[f],
      Eigen::Map<const Eigen::VectorXd>(u.caseValues.data() + at, kVars),
      Eigen::Map<const Eigen::VectorXi>(u.caseFlags.data() + at, kVars), out);
}

// Equal as stored, NaN (unwritten) included.
void expectSame(const std::vector<double>& a, const std::vector<double>& b) {
  // Sizes come first, so the loop cannot read past the shorter vector. ASSERT leaves only this
  // helper, at the first difference; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::isnan(a[i]) && std::isnan(b[i]))) ASSERT_EQ(a[i], b[i]) << "at " << i;
}

TEST(Folds, EachFoldIsItsChainsRunAlone) {
  std::ostringstream lines;
  const Unit u = unit();
  // Runs once with the kept samples handed back and once without; the forecasts, climatologies and
  // sums must be the same either way.
  for (bool keep : {true, false}) {
    Buffers together(u.folds()), apart(u.folds());
    zav::FoldUnitOutput out = together.output(keep);
    zav::runFolds(unitSettings(&lines), input(u), out);
    for (int f = 0; f < u.folds(); ++f) {
      EXPECT_FALSE(out.errors[f]);
      for (int c = 0; c < kChains; ++c) alone(u, f, c, &lines, apart);
    }
    expectSame(together.forecast, apart.forecast);
    expectSame(together.climatology, apart.climatology);
    expectSame(together.sums, apart.sums);
    EXPECT_EQ(together.invalid, apart.invalid);
    if (keep) {
      expectSame(together.mu, apart.mu);
      expectSame(together.cov, apart.cov);
    }
  }
}

TEST(Folds, AFailingFoldRecordsItsErrorAndTheOthersRun) {
  std::ostringstream lines;
  const Unit u = unit(1);
  Buffers together(u.folds()), apart(u.folds());
  zav::FoldUnitOutput out = together.output(false);
  zav::runFolds(unitSettings(&lines), input(u), out);
  // Must be an ASSERT, since rethrowing an empty exception pointer below is not allowed.
  ASSERT_TRUE(out.errors[1]);
  EXPECT_FALSE(out.errors[0]);
  EXPECT_FALSE(out.errors[2]);
  try {
    std::rethrow_exception(out.errors[1]);
  } catch (const std::runtime_error& e) {
    // Searching back from position 0 can match only at the start, so this tests the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("All values are missing for variable ", 0), 0u);
  }
  EXPECT_EQ(together.invalid[2], -2);  // the failing fold's second chain did not run
  for (int f : {0, 2})
    for (int c = 0; c < kChains; ++c) alone(u, f, c, &lines, apart);
  // Each fold has 2 * 60 * 3 = 360 forecast values, so fold 2 starts at 720 and the failed fold's
  // 360 to 719 are skipped.
  const int per = kChains * kMembers * kVars;
  for (int f : {0, 2})
    for (int k = 0; k < per; ++k) ASSERT_EQ(together.forecast[f * per + k], apart.forecast[f * per + k]);
}

// Counts its calls through the context pointer and asks to stop at the first one.
bool stopAtOnce(void* calls, long long, long long) {
  ++*static_cast<int*>(calls);
  return true;
}

TEST(Folds, TheHookStopsTheUnitAndIsNotCalledAtEveryStep) {
  std::ostringstream lines;
  const Unit u = unit();
  Buffers b(u.folds());
  zav::FoldUnitOutput out = b.output(false);
  int calls = 0;
  zav::FoldUnitSettings s = unitSettings(&lines);
  s.hook = stopAtOnce;
  s.context = &calls;
  // Short chains finish before the first interval: nothing stops them.
  zav::runFolds(s, input(u), out);
  EXPECT_EQ(calls, 0);
  // The buffers and noise are still sized for 80 iterations, so this run relies on the hook
  // stopping it before results are written.
  s.chainLength = 200000;  // long enough to be polled
  Buffers longer(u.folds());
  zav::FoldUnitOutput stopped = longer.output(false);
  stopped.forecast = nullptr;  // never reached
  // Unlike a fold's own error, which is recorded in errors, a stop is thrown out of runFolds.
  EXPECT_THROW(zav::runFolds(s, input(u), stopped), zav::Stopped);
  EXPECT_EQ(calls, 1);
}

TEST(Folds, RefusesAUnitOfTheWrongShape) {
  std::ostringstream lines;
  Unit u = unit();
  Buffers b(u.folds());
  zav::FoldUnitOutput out = b.output(false);
  zav::FoldUnitInput in = input(u);
  // Leaves two lists of requests for three folds.
  in.densities.pop_back();
  EXPECT_THROW(zav::runFolds(unitSettings(&lines), in, out), std::invalid_argument);
  in = input(u);
  // Variables are numbered 0 to 2, so 3 is the first index out of range.
  in.densities[0][0].target = kVars;
  EXPECT_THROW(zav::runFolds(unitSettings(&lines), in, out), std::invalid_argument);
  // Folds 0 and 2 have two requests each, more than the one slot now allowed.
  out.maxDensities = 1;
  EXPECT_THROW(zav::runFolds(unitSettings(&lines), input(u), out), std::invalid_argument);
  // The first forecast value is still the NaN from the constructor, so the refusals came before it
  // was written.
  EXPECT_TRUE(std::isnan(b.forecast[0]));
}

}  // namespace

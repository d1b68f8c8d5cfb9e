/*
 * Tests the Gibbs sampler for multivariate normal data with censored and missing cells, from
 * construction to forecasts. Helpers build seeded tables and models whose printed lines are
 * captured, and probes reach the internal table, visit order and random source. sample() fills
 * slots of mean and covariance, one per iteration after the burn-in, and predict() draws from
 * those slots, so several tests place known slots with setMu() and setV() before forecasting. Many
 * checks are exact because a second model or random source with the same seed must reproduce the
 * same draws, which makes the number and order of draws part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "engine/DistributionFactory.h"
#include "engine/Errors.h"
#include "engine/ZavG.h"
#include "probes.h"

namespace {

using zav::DistributionFactory;
using zav::MatrixXd;
using zav::MatrixXi;
using zav::VectorMatD;
using zav::VectorVecD;
using zav::VectorXd;
using zav::ZavG;
using zav::ZavGProbe;
using zavtest::stdoutOf;
using zavtest::stdoutOfThrow;

constexpr int O = ZavG::OBSERVED;
constexpr int L = ZavG::LEFTCENSORED;
constexpr int M = ZavG::MISSING;
constexpr int R = ZavG::RIGHTCENSORED;

// A model built with its two progress lines kept off the test output.
ZavG* quietModel(int numVars, int burnIn, int chainLength, int seed) {
  ZavG* model = nullptr;
  // The constructor prints, so it has to run inside the capture. The pointer is carried out
  // through `model` and the caller owns it.
  stdoutOf([&] { model = new ZavG(numVars, burnIn, chainLength, seed); });
  return model;
}

struct Table {
  MatrixXd data;
  MatrixXi flags;
  MatrixXd left;
  MatrixXd right;
};

// n x T table mixing all four flags in every row (for T >= 9); censored cells
// hold their threshold, missing cells a value that must never be read.
Table mixedTable(int n, int T, unsigned seed) {
  // Row i starts 3 * i places into this list: row 0 begins O, L, O, row 1 begins M, R, O and row 2
  // begins O, R, M, after which row 3 repeats row 0.
  static const int pattern[] = {O, L, O, M, R, O, L, R, M};
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  Table t{MatrixXd(n, T), MatrixXi(n, T), MatrixXd(n, 1), MatrixXd(n, 1)};
  for (int i = 0; i < n; ++i) {
    t.left(i, 0) = -0.6 + 0.05 * i;
    t.right(i, 0) = 0.7 + 0.05 * i;
    for (int k = 0; k < T; ++k) {
      const int flag = pattern[(3 * i + k) % 9];
      t.flags(i, k) = flag;
      // Drawn for every cell, used or not, so the observed values do not shift when a neighbouring
      // flag changes.
      const double value = normal(engine);
      t.data(i, k) = flag == O ? value : flag == L ? t.left(i, 0) : flag == R ? t.right(i, 0) : 1e6;
    }
  }
  return t;
}

// n x T table of observed values.
Table observedTable(int n, int T, unsigned seed) {
  Table t{MatrixXd(n, T), MatrixXi::Constant(n, T, O), MatrixXd::Constant(n, 1, -5.0),
          MatrixXd::Constant(n, 1, 5.0)};
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < T; ++k) t.data(i, k) = normal(engine) + 0.5 * i;
  return t;
}

std::string sampleQuietly(ZavG& m, const Table& t) {
  return stdoutOf([&] { m.sample(t.data, t.flags, t.left, t.right); });
}

// The tolerance of 0.0 makes this an exact test: a tiny value or a NaN fails it. Empty vectors
// pass, so tests that care about the number of slots check the sizes separately.
bool allZero(const VectorVecD& mu, const VectorMatD& v) {
  for (const auto& x : mu)
    if (!x.isZero(0.0)) return false;
  for (const auto& x : v)
    if (!x.isZero(0.0)) return false;
  return true;
}

// ---------------------------------------------------------------- construction

TEST(ZavGConstruction, PrintsSettingsAndSizesZeroedSlots) {
  // The slot count is chain length less burn-in, so 1000 and 100 give 900. The later rows cover a
  // chain used up by its burn-in, a burn-in of zero, and a model without variables, whose slots
  // exist but are empty.
  const struct {
    int n, burnIn, chainLength;
    std::size_t slots;
  } cases[] = {{3, 100, 1000, 900}, {2, 5, 5, 0}, {1, 0, 4, 4}, {0, 0, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chainLength);
    ZavG* raw = nullptr;
    const std::string out = stdoutOf([&] { raw = new ZavG(c.n, c.burnIn, c.chainLength, 7); });
    std::unique_ptr<ZavG> m(raw);
    EXPECT_EQ(out, "\tThe number of variables is " + std::to_string(c.n) +
                       "\n\tThe length of the Markov chain is " + std::to_string(c.chainLength) + "\n");
    const VectorVecD mu = m->getMu();
    const VectorMatD v = m->getV();
    ASSERT_EQ(mu.size(), c.slots);
    ASSERT_EQ(v.size(), c.slots);
    for (std::size_t s = 0; s < c.slots; ++s) {
      ASSERT_EQ(mu[s].size(), c.n);
      ASSERT_EQ(v[s].rows(), c.n);
      ASSERT_EQ(v[s].cols(), c.n);
    }
    EXPECT_TRUE(allZero(mu, v));
    std::vector<int> identity(c.n);
    for (int i = 0; i < c.n; ++i) identity[i] = i;
    // Until something shuffles it, the visit order is 0, 1, 2 and so on.
    EXPECT_EQ(ZavGProbe::order(*m), identity);
    EXPECT_EQ(m->getNumSamplesToKeep(), c.chainLength - c.burnIn);
    EXPECT_EQ(m->getNumSamplesToBurn(), c.burnIn);
    EXPECT_EQ(m->getChainLength(), c.chainLength);
    EXPECT_EQ(m->getNumVars(), c.n);
  }
}

TEST(ZavGConstruction, NegativeBurnInIsRefusedAfterTheProgressLines) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(ZavG(2, -2, 6, 3), std::invalid_argument);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\tThe number of variables is 2\n\tThe length of the Markov chain is 6\n");
}

TEST(ZavGConstruction, NegativeSizesAreLengthErrorsAfterTheProgressLines) {
  // The first row has a negative number of variables. The second has valid arguments taken singly,
  // but 9 - 10 leaves -1 slots.
  const int cases[][3] = {{-1, 0, 10}, {2, 10, 9}};
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(ZavG(c[0], c[1], c[2], 1), std::length_error);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "\tThe number of variables is " + std::to_string(c[0]) +
                       "\n\tThe length of the Markov chain is " + std::to_string(c[2]) + "\n");
  }
}

TEST(ZavGConstruction, SetNumSamplesToKeepDoesNotResizeTheStores) {
  std::unique_ptr<ZavG> m(quietModel(3, 10, 30, 1));
  m->setNumSamplesToKeep(5);
  EXPECT_EQ(m->getNumSamplesToKeep(), 5);
  // Still 30 - 10 = 20 slots: the setter changes the number reported, while the stores keep the
  // size given at construction.
  EXPECT_EQ(m->getMu().size(), 20u);
  EXPECT_EQ(m->getV().size(), 20u);
}

// ------------------------------------------------------------- input checks

TEST(ZavGInputChecks, RefusedTablesPrintAndThrowInvalidArgument) {
  const char* size = zav::message::kInputSize;
  const char* flag = zav::message::kIllegalFlag;
  const MatrixXd thr2 = MatrixXd::Zero(2, 1);
  // Each of these tables is legal but for one cell, placed away from the first cell in two of
  // them, so a check that looks only at the first cell would miss it.
  MatrixXi flags0 = MatrixXi::Constant(2, 3, O);
  flags0(1, 2) = 0;
  MatrixXi flags5 = MatrixXi::Constant(2, 3, O);
  flags5(0, 0) = 5;
  MatrixXi flags7 = MatrixXi::Constant(2, 1, M);
  flags7(1, 0) = 7;

  // One refused call on a model of two variables. The size lines are the rows of data and flags,
  // then the columns of data and flags: 2 x 3 data with 2 x 4 flags prints 2, 2, 3, 4. Threshold
  // sizes are not printed, so a bad threshold shows four numbers that agree.
  struct Case {
    const char* name;
    bool predict;
    MatrixXd data;
    MatrixXi flags;
    MatrixXd left, right;
    std::string sizeLines;  // printed before the message
    const char* what;
  };
  const Case cases[] = {
      {"flags wider than data", false, MatrixXd::Ones(2, 3), MatrixXi::Constant(2, 4, O), thr2, thr2,
       "2\n2\n3\n4\n", size},
      {"flags taller than data", false, MatrixXd::Ones(2, 3), MatrixXi::Constant(3, 3, O), thr2, thr2,
       "2\n3\n3\n3\n", size},
      {"more rows than variables", false, MatrixXd::Ones(3, 2), MatrixXi::Constant(3, 2, O),
       MatrixXd::Zero(3, 1), MatrixXd::Zero(3, 1), "3\n3\n2\n2\n", size},
      {"fewer rows than variables", false, MatrixXd::Ones(1, 4), MatrixXi::Constant(1, 4, O), thr2, thr2,
       "1\n1\n4\n4\n", size},
      {"short left thresholds", false, MatrixXd::Ones(2, 3), MatrixXi::Constant(2, 3, O),
       MatrixXd::Zero(1, 1), thr2, "2\n2\n3\n3\n", size},
      {"short right thresholds", false, MatrixXd::Ones(2, 3), MatrixXi::Constant(2, 3, O), thr2,
       MatrixXd::Zero(1, 1), "2\n2\n3\n3\n", size},
      {"threshold without a column", false, MatrixXd::Ones(2, 3), MatrixXi::Constant(2, 3, O),
       MatrixXd::Zero(2, 0), thr2, "2\n2\n3\n3\n", size},
      {"flag 0", false, MatrixXd::Ones(2, 3), flags0, thr2, thr2, "", flag},
      {"flag 5", false, MatrixXd::Ones(2, 3), flags5, thr2, thr2, "", flag},
      {"predict with flag 7", true, MatrixXd::Ones(2, 1), flags7, thr2, thr2, "", flag},
      {"predict with short flags", true, MatrixXd::Ones(2, 1), MatrixXi::Constant(1, 1, M), thr2, thr2,
       "2\n1\n1\n1\n", size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so the zero check below sees only what this refused call did.
    std::unique_ptr<ZavG> m(quietModel(2, 0, 3, 5));
    const std::string out = stdoutOfThrow<std::invalid_argument>(
        [&] {
          if (c.predict)
            m->predict(c.data, c.flags, c.left, c.right);
          else
            m->sample(c.data, c.flags, c.left, c.right);
        },
        c.what);
    EXPECT_EQ(out, c.sizeLines + c.what + "\n");
    // A refused call must leave the kept samples untouched, here still at their zeros from
    // construction.
    EXPECT_TRUE(allZero(m->getMu(), m->getV()));
  }
}

TEST(ZavGInputChecks, ReplaceMissingWithMeanUsesNonMissingCellsOfTheVariable) {
  std::unique_ptr<ZavG> m(quietModel(2, 0, 1, 5));
  MatrixXd data(2, 4);
  data << 2.0, 4.0, 6.0, 8.0,  //
      1.0, 3.0, 99.0, 5.0;
  MatrixXi flags(2, 4);
  flags << O, M, O, M,  //
      O, L, M, R;
  // The thresholds are placeholders here: the expected means use only stored values and flags.
  ZavGProbe::load(*m, data, flags, MatrixXd::Zero(2, 1), MatrixXd::Zero(2, 1));
  ZavGProbe::replaceMissingWithMean(*m);
  MatrixXd expected = data;
  expected(0, 1) = 4.0;  // (2 + 6) / 2
  expected(0, 3) = 4.0;
  expected(1, 2) = 3.0;  // (1 + 3 + 5) / 3: censored cells count with their stored value
  EXPECT_EQ(ZavGProbe::z(*m), expected);
  // The means go into the working table only. The input keeps its 99.0, so the stored value of a
  // missing cell is still there afterwards.
  EXPECT_EQ(ZavGProbe::inputData(*m), data);
}

TEST(ZavGInputChecks, AVariableWithoutAValueFailsBeforeTheChain) {
  // allMissingRow is a code for the rows to blank: 1 for row 1, 12 for rows 1 and 2, -1 for none.
  // The message names the lowest variable without a value, and with no columns at all that is
  // variable 0.
  const struct {
    const char* name;
    int T;
    int allMissingRow;
    const char* what;
  } cases[] = {{"row 1 all missing", 4, 1, "All values are missing for variable 1"},
               {"rows 1 and 2 all missing", 4, 12, "All values are missing for variable 1"},
               {"no time periods", 0, -1, "All values are missing for variable 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ZavG> m(quietModel(3, 0, 2, 5));
    Table t = observedTable(3, c.T, 1);
    if (c.allMissingRow == 1) t.flags.row(1).setConstant(M);
    if (c.allMissingRow == 12) t.flags.bottomRows(2).setConstant(M);
    const std::string out = stdoutOfThrow<std::runtime_error>(
        [&] { m->sample(t.data, t.flags, t.left, t.right); }, c.what);
    // Nothing is printed, so the failure comes even before the line that announces the sampling.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(allZero(m->getMu(), m->getV()));
  }
}

// ---------------------------------------------------------- small helpers

TEST(ZavGHelpers, RemoveVectorElement) {
  std::unique_ptr<ZavG> m(quietModel(1, 0, 1, 5));
  VectorXd v(4);
  v << 1, 2, 3, 4;
  // First, middle and last positions, since the part copied before or after the gap is empty at
  // the two ends.
  const struct {
    int index;
    std::vector<double> expected;
  } cases[] = {{0, {2, 3, 4}}, {1, {1, 3, 4}}, {3, {1, 2, 3}}};
  for (const auto& c : cases) {
    const VectorXd r = ZavGProbe::removeVectorElement(*m, v, c.index);
    EXPECT_EQ(std::vector<double>(r.data(), r.data() + r.size()), c.expected) << c.index;
  }
  VectorXd single(1);
  single << 7;
  EXPECT_EQ(ZavGProbe::removeVectorElement(*m, single, 0).size(), 0);
  // The result is a new vector; the argument must come through the calls unchanged.
  EXPECT_EQ(v, (VectorXd(4) << 1, 2, 3, 4).finished());
}

TEST(ZavGHelpers, RemoveRowAndColumn) {
  MatrixXd a(3, 2);
  a << 1, 2,  //
      3, 4,   //
      5, 6;
  const struct {
    unsigned index;
    std::vector<int> kept;
  } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // removeRow() and removeColumn() shrink their argument in place, so each case works on a fresh
    // copy.
    MatrixXd rows = a;
    zav::removeRow(rows, c.index);
    MatrixXd expectedRows(2, 2);
    expectedRows << a.row(c.kept[0]), a.row(c.kept[1]);
    EXPECT_EQ(rows, expectedRows);

    // Dropping a column of the transpose must give the transpose of dropping the same row, so one
    // expected matrix serves both functions.
    MatrixXd cols = a.transpose();
    zav::removeColumn(cols, c.index);
    EXPECT_EQ(cols, expectedRows.transpose());
  }
  MatrixXd one(1, 3);
  one << 1, 2, 3;
  zav::removeRow(one, 0);
  // Removing the last remaining row gives a 0 x 3 matrix: the column count survives.
  EXPECT_EQ(one.rows(), 0);
  EXPECT_EQ(one.cols(), 3);
}

// --------------------------------------------------------- conditional means

TEST(ZavGConditionalMean, MatchesTheRegressionOnTheOtherVariables) {
  // The model has a single variable although the matrices below have up to five: conditionalMean()
  // takes its sizes from its arguments, not from the model.
  std::unique_ptr<ZavG> m(quietModel(1, 0, 1, 5));
  for (int n : {2, 3, 5}) {
    MatrixXd cov = zavtest::randomSpd(n, 10 + n);
    VectorXd mu = zavtest::randomVector(n, 20 + n);
    const VectorXd a = zavtest::randomVector(n, 30 + n);
    const MatrixXd covBefore = cov;
    const VectorXd muBefore = mu;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " i=" << i);
      std::vector<int> rest;
      for (int k = 0; k < n; ++k)
        if (k != i) rest.push_back(k);
      // s22 is the covariance of the other variables, s21 their covariance with variable i, and d
      // their deviation from the mean. The expected value is mu(i) + s21' * inverse(s22) * d,
      // solved here without forming the inverse.
      MatrixXd s22(n - 1, n - 1);
      VectorXd s21(n - 1), d(n - 1);
      for (int r = 0; r < n - 1; ++r) {
        s21(r) = cov(rest[r], i);
        d(r) = a(rest[r]) - mu(rest[r]);
        for (int c = 0; c < n - 1; ++c) s22(r, c) = cov(rest[r], rest[c]);
      }
      const double expected = mu(i) + s21.dot(s22.ldlt().solve(d));
      EXPECT_NEAR(m->conditionalMean(i, cov, mu, a), expected, 1e-12 * (1 + std::fabs(expected)));
      // a(i) plays no part.
      VectorXd changed = a;
      changed(i) += 1000.0;
      // Compared exactly, because a(i) must not enter the arithmetic at all, not merely cancel
      // out.
      EXPECT_EQ(m->conditionalMean(i, cov, mu, changed), m->conditionalMean(i, cov, mu, a));
    }
    EXPECT_EQ(cov, covBefore);
    EXPECT_EQ(mu, muBefore);
  }
  // One variable: nothing to condition on.
  MatrixXd cov1 = MatrixXd::Constant(1, 1, 4.0);
  VectorXd mu1 = VectorXd::Constant(1, -2.5);
  // With no other variable the mean itself comes back, -2.5, and the 9.0 has no influence.
  EXPECT_EQ(m->conditionalMean(0, cov1, mu1, VectorXd::Constant(1, 9.0)), -2.5);
}

TEST(ZavGConditionalMean, FromRowIsBitIdenticalToConditionalMean) {
  std::unique_ptr<ZavG> m(quietModel(1, 0, 1, 5));
  for (int n : {1, 2, 3, 4, 7, 15}) {
    MatrixXd cov = zavtest::randomSpd(n, 40 + n);
    VectorXd mu = zavtest::randomVector(n, 50 + n);
    // diff and deviation are work space supplied by the caller and reused from call to call, so
    // values left by one call must not affect the next. For n = 1 diff is empty.
    VectorXd diff(std::max(n - 1, 0));
    MatrixXd deviation(1, 1);
    for (int i = 0; i < n; ++i) {
      // The row depends on the covariance and i alone, so one row serves several value vectors.
      // That is what allows it to be computed once and applied to many columns.
      const MatrixXd row = ZavG::regressionRow(i, cov);
      ASSERT_EQ(row.rows(), 1);
      ASSERT_EQ(row.cols(), n - 1);
      for (unsigned s = 0; s < 4; ++s) {
        const VectorXd a = zavtest::randomVector(n, 60 + 7 * s + n);
        EXPECT_EQ(ZavG::conditionalMeanFromRow(i, row, mu, a, diff, deviation),
                  m->conditionalMean(i, cov, mu, a))
            << "n=" << n << " i=" << i << " s=" << s;
      }
    }
  }
}

// ----------------------------------------------------- the imputation sweep

// One sweep in a fixed visit order through sweep() and through the literal
// per-cell computation must leave the same table up to rounding and consume
// the same draws.
TEST(ZavGSweep, OncePerSweepPrecomputationMatchesThePerCellReference) {
  for (int n : {1, 2, 3, 7, 15}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    const int T = 11;
    const Table t = mixedTable(n, T, 100 + n);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(200 + n));
    const VectorXd mu = zavtest::randomVector(n, 300 + n) * 0.3;
    const MatrixXd v = zavtest::randomSpd(n, 400 + n) / n;

    // Both models get the same seed, so any difference between the tables comes from the
    // computation and not from the draws.
    std::unique_ptr<ZavG> fast(quietModel(n, 0, 1, 1234));
    std::unique_ptr<ZavG> reference(quietModel(n, 0, 1, 1234));
    for (ZavG* m : {fast.get(), reference.get()}) {
      // The order matters: load() brings in the table with 1e6 in its missing cells, and
      // replaceMissingWithMean() must take those out before a sweep conditions other variables on
      // them.
      ZavGProbe::load(*m, t.data, t.flags, t.left, t.right);
      ZavGProbe::replaceMissingWithMean(*m);
      ZavGProbe::setParams(*m, mu, v);
      ZavGProbe::setOrder(*m, order);
    }
    // A copy, because the sweeps below overwrite the working table.
    const MatrixXd start = ZavGProbe::z(*fast);
    // Three sweeps in a row, so later sweeps condition on imputed values.
    // Rounding differs (the regression comes from the precision matrix, not
    // from the inverse of each block), by far less than 1e-12 of a value.
    for (int s = 0; s < 3; ++s) {
      ZavGProbe::sweep(*fast);
      ZavGProbe::sweepPerCell(*reference);
      const MatrixXd& a = ZavGProbe::z(*fast);
      const MatrixXd& b = ZavGProbe::z(*reference);
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < T; ++k)
          ASSERT_NEAR(a(i, k), b(i, k), 1e-12 * (1 + std::fabs(b(i, k)))) << "sweep " << s << " cell " << i
                                                                          << "," << k;
    }
    const MatrixXd& z = ZavGProbe::z(*fast);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < T; ++k) {
        if (t.flags(i, k) == O)
          EXPECT_EQ(z(i, k), t.data(i, k));
        else
          EXPECT_NE(z(i, k), start(i, k)) << "cell not redrawn: " << i << "," << k;
      }
    // Equal next values show that both models stand at the same point of the stream. One extra or
    // missing draw in either version would shift them apart.
    EXPECT_EQ(ZavGProbe::factory(*fast).randUniform(), ZavGProbe::factory(*reference).randUniform());
    EXPECT_EQ(ZavGProbe::factory(*fast).randNormal(), ZavGProbe::factory(*reference).randNormal());
  }
}

TEST(ZavGSweep, ImputationIsTheInverseCdfOfOneUniformWithTheFloor) {
  const struct {
    bool left;
    double mean, sd, censor;
  } cases[] = {
      {true, 0.0, 1.0, 0.3},    {true, 2.0, 0.5, 1.0},    {true, -1.0, 3.0, 4.0},
      {false, 0.0, 1.0, -0.3},  {false, 2.0, 0.5, 2.6},   {false, -1.0, 3.0, -8.0},
      {true, 0.0, 1.0, -20.0},  {true, 3.0, 2.0, -37.0},  // threshold 20 sd into the lower tail
      {false, 0.0, 1.0, 20.0},  {false, 3.0, 2.0, 43.0},  // and into the upper tail
  };
  std::unique_ptr<ZavG> m(quietModel(1, 0, 1, 55));
  // Has the seed of the model, so its next uniform is the one the imputation has just used. This
  // holds only while each imputation takes exactly one.
  DistributionFactory twin(55);
  for (int round = 0; round < 50; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (c.left ? "left " : "right ") << c.censor);
      const double got = c.left ? ZavGProbe::imputeLeftCensored(*m, c.mean, c.sd, c.censor)
                                : ZavGProbe::imputeRightCensored(*m, c.mean, c.sd, c.censor);
      const double u = twin.randUniform();
      const double cdf = twin.normalCdf((c.censor - c.mean) / c.sd);
      double expected;
      if (c.left) {
        // For mean 0, sd 1 and threshold 0.3 the cdf is about 0.618. A uniform of 0.5 gives p of
        // about 0.309, whose quantile is about -0.50, below the threshold as required.
        const double p = cdf * u;
        expected = p < 1e-6 ? c.censor : c.mean + c.sd * twin.normalQuantile(p);
        EXPECT_LE(got, c.censor + 1e-12 * (1 + std::fabs(c.censor)));
      } else {
        // The mirror image: for threshold -0.3 the upper tail holds about 0.618, so a uniform of
        // 0.5 gives p of about 0.309 and the quantile of 0.691, about 0.50.
        const double p = u * (1.0 - cdf);
        expected = p < 1e-6 ? c.censor : c.mean + c.sd * twin.normalQuantile(1.0 - p);
        EXPECT_GE(got, c.censor - 1e-12 * (1 + std::fabs(c.censor)));
      }
      ASSERT_EQ(got, expected);
      // At 20 standard deviations the tail probability is far below 1e-6 for every uniform, so the
      // floor must apply and the result is the threshold itself, with no rounding.
      if (std::fabs(c.censor - c.mean) == 20 * c.sd) {
        ASSERT_EQ(got, c.censor);
      }
    }
}

TEST(ZavGSweep, FarTailThresholdInASweepGivesExactlyTheThreshold) {
  std::unique_ptr<ZavG> m(quietModel(2, 0, 1, 3));
  MatrixXd data(2, 3);
  data << -20.0, 0.5, -0.2,  //
      0.1, 20.0, 0.3;
  MatrixXi flags(2, 3);
  flags << L, O, O,  //
      O, R, O;
  MatrixXd left(2, 1), right(2, 1);
  left << -20.0, -20.0;
  right << 20.0, 20.0;
  ZavGProbe::load(*m, data, flags, left, right);
  ZavGProbe::replaceMissingWithMean(*m);
  // With zero means and an identity covariance each cell is a standard normal whatever its
  // neighbours hold, so both censored cells lie 20 standard deviations out and every sweep must
  // return the data exactly.
  ZavGProbe::setParams(*m, VectorXd::Zero(2), MatrixXd::Identity(2, 2));
  for (int s = 0; s < 20; ++s) {
    ZavGProbe::sweep(*m);
    EXPECT_EQ(ZavGProbe::z(*m), data);
  }
}

// ------------------------------------------------------------------- sample

TEST(ZavGSample, PrintsTheLineAndKeepsIterationsFromTheBurnInOn) {
  const Table t = observedTable(2, 12, 5);
  // Three chains from one seed. The one of length 3 must equal the start of the one of length 6,
  // and the one with a burn-in of 2 must hold in slot s what the full chain holds in slot s + 2.
  std::unique_ptr<ZavG> full(quietModel(2, 0, 6, 21));
  std::unique_ptr<ZavG> shorter(quietModel(2, 0, 3, 21));
  std::unique_ptr<ZavG> burnt(quietModel(2, 2, 6, 21));
  EXPECT_EQ(sampleQuietly(*full, t), "\tSampling using 12 time periods\n");
  sampleQuietly(*shorter, t);
  sampleQuietly(*burnt, t);
  const VectorVecD mu = full->getMu();
  const VectorMatD v = full->getV();
  for (std::size_t s = 0; s < 3; ++s) {
    EXPECT_EQ(shorter->getMu()[s], mu[s]) << s;
    EXPECT_EQ(shorter->getV()[s], v[s]) << s;
  }
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(burnt->getMu()[s], mu[s + 2]) << s;
    EXPECT_EQ(burnt->getV()[s], v[s + 2]) << s;
  }
  // Successive slots must differ, which would catch one draw being stored repeatedly.
  for (std::size_t s = 1; s < mu.size(); ++s) EXPECT_NE(mu[s], mu[s - 1]);
  for (const MatrixXd& x : v) {
    EXPECT_TRUE(x.allFinite());
    EXPECT_GT(x(0, 0), 0.0);
    EXPECT_GT(x(1, 1), 0.0);
  }
}

TEST(ZavGSample, ShortChainsWriteNoSlot) {
  const Table t = observedTable(2, 10, 6);
  // The first two chains run no iteration, the third spends its whole length on the burn-in, and
  // the last ends before the burn-in does. The model was built with three slots, and these must
  // remain zero.
  const int cases[][2] = {{0, 0}, {-3, 0}, {3, 3}, {2, 3}};  // chain length, burn-in
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "chain " << c[0] << " burn-in " << c[1]);
    std::unique_ptr<ZavG> m(quietModel(2, 0, 3, 8));
    m->setChainLength(c[0]);
    m->setNumSamplesToBurn(c[1]);
    EXPECT_EQ(sampleQuietly(*m, t), "\tSampling using 10 time periods\n");
    EXPECT_EQ(m->getMu().size(), 3u);
    EXPECT_TRUE(allZero(m->getMu(), m->getV()));
  }
}

TEST(ZavGSample, NoVariablesRunsOnEmptyMatrices) {
  std::unique_ptr<ZavG> m(quietModel(0, 1, 4, 3));
  const Table t{MatrixXd(0, 5), MatrixXi(0, 5), MatrixXd(0, 1), MatrixXd(0, 1)};
  EXPECT_EQ(sampleQuietly(*m, t), "\tSampling using 5 time periods\n");
  ASSERT_EQ(m->getV().size(), 3u);
  for (const MatrixXd& v : m->getV()) EXPECT_EQ(v.size(), 0);
  for (const VectorXd& mu : m->getMu()) EXPECT_EQ(mu.size(), 0);
  m->setChainLength(3);
  // The forecast has one column per kept slot, 4 - 1 = 3, even though there are no rows to fill.
  const MatrixXd p = m->predict(MatrixXd(0, 1), MatrixXi(0, 1), MatrixXd(0, 1), MatrixXd(0, 1));
  EXPECT_EQ(p.rows(), 0);
  EXPECT_EQ(p.cols(), 3);
}

TEST(ZavGSample, AllObservedChainIsFixedByTheSeed) {
  const Table t = observedTable(3, 15, 9);
  std::unique_ptr<ZavG> a(quietModel(3, 4, 20, 31));
  std::unique_ptr<ZavG> b(quietModel(3, 4, 20, 31));
  std::unique_ptr<ZavG> other(quietModel(3, 4, 20, 32));
  sampleQuietly(*a, t);
  sampleQuietly(*b, t);
  sampleQuietly(*other, t);
  // 20 iterations less a burn-in of 4 leave 16 slots.
  for (std::size_t s = 0; s < 16; ++s) {
    EXPECT_EQ(a->getMu()[s], b->getMu()[s]) << s;
    EXPECT_EQ(a->getV()[s], b->getV()[s]) << s;
  }
  EXPECT_NE(a->getMu()[0], other->getMu()[0]);
  // Observed cells pass through the whole chain unchanged.
  EXPECT_EQ(ZavGProbe::z(*a), t.data);
  // A second call continues the stream instead of repeating it.
  const VectorVecD first = a->getMu();
  sampleQuietly(*a, t);
  EXPECT_NE(a->getMu()[0], first[0]);
}

TEST(ZavGSample, CensoredCellsStayOnTheirSideOfTheThreshold) {
  const int n = 3;
  const int T = 45;
  const Table t = mixedTable(n, T, 12);
  std::unique_ptr<ZavG> m(quietModel(n, 5, 25, 13));
  sampleQuietly(*m, t);
  for (const VectorXd& mu : m->getMu()) ASSERT_TRUE(mu.allFinite());
  for (const MatrixXd& v : m->getV()) ASSERT_TRUE(v.allFinite());
  // The last table, then more sweeps under the last draws.
  for (int s = 0; s < 30; ++s) {
    // Read before the first extra sweep, so the first pass checks the table that sample() itself
    // left behind.
    const MatrixXd& z = ZavGProbe::z(*m);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < T; ++k) {
        SCOPED_TRACE(testing::Message() << "sweep " << s << " cell " << i << "," << k);
        ASSERT_TRUE(std::isfinite(z(i, k)));
        switch (t.flags(i, k)) {
          case O:
            ASSERT_EQ(z(i, k), t.data(i, k));
            break;
          case L:
            // The slack covers rounding when the draw is scaled back from a quantile that lies
            // close to the threshold.
            ASSERT_LE(z(i, k), t.left(i, 0) + 1e-12);
            break;
          case R:
            ASSERT_GE(z(i, k), t.right(i, 0) - 1e-12);
            break;
          default:
            ASSERT_LT(std::fabs(z(i, k)), 1e3);  // redrawn, not the stored 1e6
        }
      }
    ZavGProbe::sweep(*m);
  }
}

// ------------------------------------------------------------------ predict

struct KeptSamples {
  VectorVecD mu;
  VectorMatD v;
};

KeptSamples randomKeptSamples(int n, int count, unsigned seed) {
  KeptSamples k;
  for (int s = 0; s < count; ++s) {
    // Means take the even offsets from the seed and covariances the odd ones, so no two draws
    // share a seed.
    k.mu.push_back(zavtest::randomVector(n, seed + 2 * s));
    k.v.push_back(zavtest::randomSpd(n, seed + 2 * s + 1) / n);
  }
  return k;
}

TEST(ZavGPredict, AllObservedColumnIsReturnedInEveryRecordedColumn) {
  std::unique_ptr<ZavG> m(quietModel(3, 2, 7, 4));
  const KeptSamples k = randomKeptSamples(3, 5, 70);
  m->setMu(k.mu);
  m->setV(k.v);
  m->setChainLength(5);
  MatrixXd x(3, 1);
  x << 1.5, -0.5, 0.25;
  const MatrixXd p = m->predict(x, MatrixXi::Constant(3, 1, O), MatrixXd::Zero(3, 1), MatrixXd::Zero(3, 1));
  ASSERT_EQ(p.rows(), 3);
  ASSERT_EQ(p.cols(), 5);
  // Five iterations less a burn-in of 2 record three columns. The matrix still has one column per
  // kept slot, and the last two are not checked here.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(p.col(c), x.col(0)) << c;
}

// With one non-observed cell there is one draw per sweep whatever the visit
// order, so the members can be recomputed from a twin random source.
TEST(ZavGPredict, MembersAreConditionalDrawsFromKeptSamplesAfterTheBurnIn) {
  const int n = 3, burnIn = 2, kept = 6;
  std::unique_ptr<ZavG> m(quietModel(n, burnIn, burnIn + kept, 77));
  const KeptSamples k = randomKeptSamples(n, kept, 80);
  m->setMu(k.mu);
  m->setV(k.v);
  // Iteration i of predict() uses kept slot i, so the chain is shortened from 8 to the 6 slots
  // that exist.
  m->setChainLength(kept);
  MatrixXd x(n, 1);
  x << 0.4, 123.0, -0.3;
  MatrixXi flags(n, 1);
  flags << O, M, O;
  std::string out;
  MatrixXd p;
  out = stdoutOf([&] { p = m->predict(x, flags, MatrixXd::Zero(n, 1), MatrixXd::Zero(n, 1)); });
  EXPECT_EQ(out, "");
  ASSERT_EQ(p.rows(), n);
  ASSERT_EQ(p.cols(), kept);

  DistributionFactory twin(77);
  for (int i = 0; i < kept; ++i) {
    MatrixXd cov = k.v[i];
    VectorXd mu = k.mu[i];
    // x still holds 123.0 for the missing variable, which does no harm because the conditional
    // mean of a variable ignores its own entry.
    const double condMean = m->conditionalMean(1, cov, mu, x.col(0));
    const MatrixXd inv = cov.inverse();
    // The conditional variance of one variable given the others is the reciprocal of its diagonal
    // entry in the inverse covariance.
    const double condSd = std::sqrt(1.0 / inv(1, 1));
    const double draw = twin.randNormal(condMean, condSd);
    // The skip comes after the draw: burn-in iterations use up a normal too, and leaving it out
    // would put the twin out of step. Iteration 2 then fills column 0 and iteration 5 column 3.
    if (i < burnIn) continue;
    const int c = i - burnIn;
    EXPECT_NEAR(p(1, c), draw, 1e-12 * (1 + std::fabs(draw))) << c;
    EXPECT_EQ(p(0, c), 0.4);
    EXPECT_EQ(p(2, c), -0.3);
  }
  // The kept samples are left as they were.
  for (int i = 0; i < kept; ++i) {
    EXPECT_EQ(m->getMu()[i], k.mu[i]);
    EXPECT_EQ(m->getV()[i], k.v[i]);
  }
}

TEST(ZavGPredict, ChainNoLongerThanBurnInRunsSweepsButRecordsNothing) {
  const int n = 2, burnIn = 3, kept = 5;
  for (int chain : {1, 3}) {
    SCOPED_TRACE(chain);
    std::unique_ptr<ZavG> m(quietModel(n, burnIn, burnIn + kept, 6));
    const KeptSamples k = randomKeptSamples(n, kept, 90);
    m->setMu(k.mu);
    m->setV(k.v);
    m->setChainLength(chain);
    MatrixXd x(n, 1);
    x << 0.7, 0.0;
    MatrixXi flags(n, 1);
    flags << O, M;
    const MatrixXd p = m->predict(x, flags, MatrixXd::Zero(n, 1), MatrixXd::Zero(n, 1));
    EXPECT_EQ(p.cols(), kept);
    EXPECT_TRUE(p.isZero(0.0));
    // One normal per sweep was drawn.
    DistributionFactory twin(6);
    // Matching the next normal after `chain` draws shows that the sweeps did run, although none of
    // them was recorded.
    for (int i = 0; i < chain; ++i) twin.randNormal();
    EXPECT_EQ(ZavGProbe::factory(*m).randNormal(), twin.randNormal());
  }
}

TEST(ZavGPredict, WithoutKeptSamplesNothingIsRecorded) {
  for (int chain : {0, 3}) {
    SCOPED_TRACE(chain);
    // The burn-in equals the chain length, so the model has no slots and there are no parameters
    // to draw from.
    std::unique_ptr<ZavG> m(quietModel(2, 3, 3, 6));
    m->setChainLength(chain);
    MatrixXd x(2, 1);
    x << 0.7, 42.0;
    MatrixXi flags(2, 1);
    flags << O, M;
    const MatrixXd p = m->predict(x, flags, MatrixXd::Zero(2, 1), MatrixXd::Zero(2, 1));
    EXPECT_EQ(p.rows(), 2);
    EXPECT_EQ(p.cols(), 0);
    // Even the missing cell keeps its 42.0: without kept samples it is neither redrawn nor
    // replaced by a mean.
    EXPECT_EQ(ZavGProbe::z(*m), x);
  }
}

}  // namespace

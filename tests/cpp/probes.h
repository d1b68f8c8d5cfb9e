// Test-only access to the private steps of the model and the random source,
// plus small helpers shared by the C++ test files.
#ifndef ZAVMODEL_TESTS_PROBES_H
#define ZAVMODEL_TESTS_PROBES_H

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "DistributionFactory.h"
#include "Progress.h"
#include "ZavG.h"
#include "ZavWrapper.h"

namespace zav {

class DistributionFactoryProbe {
 public:
  static double erfinv(DistributionFactory& f, double y) { return f.erfinv(y); }
  static std::mt19937& engine(DistributionFactory& f) { return f.rng; }
};

class ZavGProbe {
 public:
  // Puts a table into the model the way sample() and predict() do, without
  // checking it or filling its missing cells.
  static void load(ZavG& m, const MatrixXd& data, const MatrixXi& flags, const MatrixXd& left,
                   const MatrixXd& right) {
    m.m_inputData = data;
    m.m_inputDataFlags = flags;
    m.m_leftCensorThresholds = left;
    m.m_rightCensorThresholds = right;
    m.m_numTimePeriods = static_cast<int>(data.cols());
  }
  static void setParams(ZavG& m, const VectorXd& mu, const MatrixXd& v) {
    m.m_currentMu = mu;
    m.m_currentV = v;
  }
  static void setZ(ZavG& m, const MatrixXd& z) { m.m_currentZ = z; }
  static const MatrixXd& z(const ZavG& m) { return m.m_currentZ; }
  static const MatrixXd& inputData(const ZavG& m) { return m.m_inputData; }
  static void setOrder(ZavG& m, std::vector<int> order) { m.m_order = std::move(order); }
  static const std::vector<int>& order(const ZavG& m) { return m.m_order; }
  static void setPerCellSweep(ZavG& m, bool on) { m.m_perCellSweep = on; }

  static void sweep(ZavG& m) { m.sweep(); }
  static void sweepPerCell(ZavG& m) { m.sweepPerCell(); }
  static void checkInputs(ZavG& m) { m.checkInputs(); }
  static void replaceMissingWithMean(ZavG& m) { m.replaceMissingWithMean(); }
  static VectorXd removeVectorElement(const ZavG& m, const VectorXd& v, int i) {
    return m.removeVectorElement(v, i);
  }
  static double imputeLeftCensored(ZavG& m, double mean, double sd, double censor) {
    return m.imputeLeftCensored(mean, sd, censor);
  }
  static double imputeRightCensored(ZavG& m, double mean, double sd, double censor) {
    return m.imputeRightCensored(mean, sd, censor);
  }
  static DistributionFactory& factory(ZavG& m) { return m.m_distFactory; }
};

class ZavWrapperProbe {
 public:
  static ZavG& model(ZavWrapper& w) { return *w.m_zavModelPtr; }
};

class ProgressProbe {
 public:
  // The hook is then called at every step instead of every 50 ms.
  static void callEveryStep(Progress& p) { p.m_interval = std::chrono::steady_clock::duration::zero(); }
};

}  // namespace zav

namespace zavtest {

// Runs f with standard output captured and returns what it printed; rethrows
// whatever f throws once the capture is released.
template <typename F>
std::string stdoutOf(F&& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

// Runs f with standard output captured, expects it to throw E with the
// message `what`, and returns what it printed.
template <typename E, typename F>
std::string stdoutOfThrow(F&& f, const std::string& what) {
  testing::internal::CaptureStdout();
  bool thrown = false;
  std::string message;
  try {
    f();
  } catch (const E& e) {
    thrown = true;
    message = e.what();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(thrown) << "expected an exception with message: " << what;
  if (thrown) {
    EXPECT_EQ(message, what);
  }
  return out;
}

// A symmetric positive definite n x n matrix, B B' + n I with B filled from `seed`.
inline Eigen::MatrixXd randomSpd(int n, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd b(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) b(i, j) = normal(engine);
  Eigen::MatrixXd spd = b * b.transpose();
  spd.diagonal().array() += n;
  return spd;
}

inline Eigen::VectorXd randomVector(int n, unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v(i) = normal(engine);
  return v;
}

}  // namespace zavtest

#endif  // ZAVMODEL_TESTS_PROBES_H

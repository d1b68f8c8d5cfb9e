// Test-only access to the private steps of the model and the random source,
// plus small helpers shared by the C++ test files.
#ifndef ZAVMODEL_TESTS_PROBES_H
#define ZAVMODEL_TESTS_PROBES_H

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "engine/DistributionFactory.h"
#include "engine/Progress.h"
#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"

namespace zav {

class DistributionFactoryProbe {
 public:
  static double erfinv(DistributionFactory& f, double y) { return f.erfinv(y); }
  static Mt19937& engine(DistributionFactory& f) { return f.rng; }
};

// True when the engine and a std::mt19937 are at the same position of the
// same stream: their next 624 outputs (one full regeneration) agree.
inline bool atSamePosition(Mt19937 engine, std::mt19937 reference) {
  for (int i = 0; i < 624; ++i)
    if (engine() != reference()) return false;
  return true;
}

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
  static const VectorXd& currentMu(const ZavG& m) { return m.m_currentMu; }
  static const MatrixXd& currentV(const ZavG& m) { return m.m_currentV; }

  // The chain's steps as the model runs them.
  static void sampleV(ZavG& m) { m.sampleV(); }
  static void sampleMu(ZavG& m) { m.sampleMu(); }
  static void sweep(ZavG& m) { m.sweep(); }

  // The same steps computed literally, as the reference for the chain: every
  // inverse a general LU inverse, the Wishart product formed left to right,
  // the precision matrix recomputed for every variable visited and the
  // regression on the other variables for every cell. They consume the
  // model's random stream in the same order as the chain's steps.
  static void sampleVLiteral(ZavG& m) {
    const MatrixXd zMean = m.m_currentZ.rowwise().mean();
    const MatrixXd centered = m.m_currentZ.colwise() - zMean.col(0);
    const MatrixXd scale = centered * centered.transpose();
    const MatrixXd scaleInverse = Eigen::PartialPivLU<MatrixXd>(scale).inverse();
    const MatrixXd precision = wishartLiteral(m.m_distFactory, scaleInverse, m.m_numTimePeriods - 1);
    m.m_currentV = Eigen::PartialPivLU<MatrixXd>(precision).inverse();
  }
  static void sampleMuLiteral(ZavG& m) {
    const VectorXd meanZ = m.m_currentZ.rowwise().mean();
    const MatrixXd scaledV = m.m_currentV / static_cast<double>(m.m_numTimePeriods);
    const MatrixXd factor = Eigen::LLT<MatrixXd>(scaledV).matrixL();
    VectorXd z(meanZ.size());
    for (Eigen::Index i = 0; i < z.size(); ++i) z(i) = m.m_distFactory.randNormal();
    m.m_currentMu = meanZ + factor * z;
  }
  static void sweepPerCell(ZavG& m) {
    const int T = static_cast<int>(m.m_currentZ.cols());
    for (const int j : m.m_order) {
      const MatrixXd currentV_inv = Eigen::PartialPivLU<MatrixXd>(m.m_currentV).inverse();
      const double condStdev = std::sqrt(1.0 / currentV_inv(j, j));
      for (int k = 0; k < T; ++k) {
        const int flag = m.m_inputDataFlags(j, k);
        if (flag == ZavG::OBSERVED) {
          m.m_currentZ(j, k) = m.m_inputData(j, k);
        } else if (flag == ZavG::LEFTCENSORED || flag == ZavG::MISSING || flag == ZavG::RIGHTCENSORED) {
          const VectorXd a = m.m_currentZ.col(k);
          const double condMean = conditionalMeanLiteral(j, m.m_currentV, m.m_currentMu, a);
          m.m_currentZ(j, k) = m.imputeCell(flag, j, condMean, condStdev);
        }
      }
    }
  }
  // mu(i) + cov(i, rest) cov(rest, rest)^-1 (a(rest) - mu(rest)).
  static double conditionalMeanLiteral(int i, const MatrixXd& cov, const VectorXd& mu, const VectorXd& a) {
    MatrixXd cov12 = cov.row(i);
    removeColumn(cov12, i);
    MatrixXd cov22 = cov;
    removeRow(cov22, i);
    removeColumn(cov22, i);
    const MatrixXd cov22_inv = Eigen::PartialPivLU<MatrixXd>(cov22).inverse();
    VectorXd diff(a.size() - 1);
    for (Eigen::Index k = 0, r = 0; k < a.size(); ++k)
      if (k != i) diff(r++) = a(k) - mu(k);
    const MatrixXd deviation = (cov12 * cov22_inv) * diff;
    return mu(i) + deviation(0, 0);
  }
  // L A A' L' with L the lower Cholesky factor of `scale` and A filled row by
  // row, redrawn until positive definite and finite (at most ten attempts).
  static MatrixXd wishartLiteral(DistributionFactory& f, const MatrixXd& scale, int degFreedom) {
    const Eigen::Index n = scale.rows();
    const MatrixXd L = Eigen::LLT<MatrixXd>(scale).matrixL();
    MatrixXd A(n, degFreedom);
    for (int attempt = 0; attempt < 10; ++attempt) {
      for (Eigen::Index i = 0; i < n; ++i)
        for (int j = 0; j < degFreedom; ++j) A(i, j) = f.randNormal();
      const MatrixXd result = ((L * A) * A.transpose()) * L.transpose();
      if (Eigen::LLT<MatrixXd>(result).info() == Eigen::Success && result.allFinite()) return result;
    }
    throw std::runtime_error("no positive definite draw");
  }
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

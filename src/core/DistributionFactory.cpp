#include "DistributionFactory.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "Errors.h"

namespace zav {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;
constexpr int kWishartAttempts = 10;

// Mirrors the lower triangle into the strict upper one.
void copyLowerToUpper(Eigen::MatrixXd& m) {
  const Eigen::Index n = m.rows();
  for (Eigen::Index j = 1; j < n; ++j)
    for (Eigen::Index i = 0; i < j; ++i) m(i, j) = m(j, i);
}

// Lower Cholesky factor with the strict upper triangle zeroed.
Eigen::MatrixXd lowerCholesky(const Eigen::MatrixXd& m) {
  Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(m);
  Eigen::MatrixXd factor = llt.matrixL();
  return factor;
}

}  // namespace

DistributionFactory::DistributionFactory() : rng(5), m_out(&std::cout) {}

DistributionFactory::DistributionFactory(int seed)
    : rng(static_cast<std::uint32_t>(seed)), m_out(&std::cout) {}

DistributionFactory::~DistributionFactory() = default;

void DistributionFactory::setOutput(std::ostream* out) { m_out = out; }

Eigen::VectorXd DistributionFactory::randMultivariateNormal(const Eigen::VectorXd& mu,
                                                            const Eigen::MatrixXd& cov) {
  const int numVars = static_cast<int>(mu.size());
  Eigen::MatrixXd cholFactor = lowerCholesky(cov);
  Eigen::VectorXd stdNormSample(numVars);
  for (int i = 0; i < numVars; ++i) stdNormSample(i) = randNormal();
  Eigen::VectorXd shift = cholFactor * stdNormSample;
  Eigen::VectorXd result = mu + shift;
  return result;
}

Eigen::MatrixXd DistributionFactory::randWishart(Eigen::MatrixXd& scale, int degFreedom) {
  WishartWork work;
  randWishart(lowerCholesky(scale), degFreedom, work);
  return work.draw;
}

void DistributionFactory::randWishart(const Eigen::MatrixXd& scaleFactor, int degFreedom,
                                      WishartWork& work) {
  const Eigen::Index numVars = scaleFactor.rows();
  const auto L = scaleFactor.triangularView<Eigen::Lower>();
  work.normals.resize(degFreedom, numVars);
  work.gram.resize(numVars, numVars);
  work.product.resize(numVars, numVars);
  work.draw.resize(numVars, numVars);
  if (numVars == 0) {
    // Nothing to draw; the products below do not take empty operands.
    work.llt.compute(work.draw);
    return;
  }
  int notPosDefCount = 0;
  for (;;) {
    // A is filled row by row, so its rows are consecutive runs of the stream.
    fillNormal(work.normals.data(), work.normals.size());
    // L A A' L' = L (A A') L': one symmetric rank update and two triangular
    // products, cheaper than forming L A when degFreedom exceeds 2n.
    work.gram.setZero();
    work.gram.selfadjointView<Eigen::Lower>().rankUpdate(work.normals.transpose());
    copyLowerToUpper(work.gram);
    work.product.noalias() = L * work.gram;
    work.draw.noalias() = work.product * L.transpose();
    copyLowerToUpper(work.draw);
    // LLT happily factorises a matrix of NaN, so a non-finite draw has to be
    // refused explicitly; it would otherwise flow on as NaN samples.
    work.llt.compute(work.draw.reverse());
    if (work.llt.info() == Eigen::Success && work.draw.allFinite()) return;
    ++notPosDefCount;
    if (notPosDefCount == kWishartAttempts) printAndThrow<std::runtime_error>(*m_out, message::kWishartFailed);
    *m_out << message::kWishartRetry << notPosDefCount << std::endl;
  }
}

void DistributionFactory::fillNormal(double* out, Eigen::Index count) {
  Eigen::Index i = 0;
  if (count > 0 && m_haveSavedNormal) {
    out[i++] = m_savedNormal;
    m_haveSavedNormal = false;
  }
  for (; i + 1 < count; i += 2) out[i] = polarPair(out[i + 1]);
  if (i < count) {
    out[i] = polarPair(m_savedNormal);
    m_haveSavedNormal = true;
  }
}

double DistributionFactory::normalPdf(double value) {
  return std::exp(value * value * -0.5) * kInvSqrt2Pi;
}

double DistributionFactory::normalCdf(double value) {
  return (std::erf(value / kSqrt2) + 1.0) * 0.5;
}

double DistributionFactory::normalQuantile(double value) {
  return erfinv(value + value - 1.0) * kSqrt2;
}

double DistributionFactory::erfinv(double y) {
  static const double a[4] = {0.886226899, -1.645349621, 0.914624893, -0.140543331};
  static const double b[4] = {-2.118377725, 1.442710462, -0.329097515, 0.012229801};
  static const double c[4] = {-1.970840454, -1.624906493, 3.429567803, 1.641345311};
  static const double d[2] = {3.5438892, 1.6370678};
  constexpr double y0 = 0.7;

  if (y < -1.0 || y > 1.0) throw std::invalid_argument("erfinv(y) argument out of range");
  if (std::fabs(y) == 1.0) return y * std::numeric_limits<double>::infinity();

  double x;
  if (y < -y0) {
    const double z = std::sqrt(-std::log((1.0 + y) / 2.0));
    x = -(((c[3] * z + c[2]) * z + c[1]) * z + c[0]) / ((d[1] * z + d[0]) * z + 1.0);
  } else if (y < y0) {
    const double z = y * y;
    x = y * (((a[3] * z + a[2]) * z + a[1]) * z + a[0]) /
        ((((b[3] * z + b[2]) * z + b[1]) * z + b[0]) * z + 1.0);
  } else {
    const double z = std::sqrt(-std::log((1.0 - y) / 2.0));
    x = (((c[3] * z + c[2]) * z + c[1]) * z + c[0]) / ((d[1] * z + d[0]) * z + 1.0);
  }
  // Newton steps on erf(x) - y, whose derivative is 2/sqrt(pi) exp(-x^2).
  x = x - (std::erf(x) - y) / (kTwoOverSqrtPi * std::exp(-x * x));
  x = x - (std::erf(x) - y) / (kTwoOverSqrtPi * std::exp(-x * x));
  return x;
}

}  // namespace zav

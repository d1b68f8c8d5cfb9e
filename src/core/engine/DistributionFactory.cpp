#include "DistributionFactory.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "Errors.h"
#include "Normal.h"

namespace zav {

namespace {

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

// The normal functions hold no random state; the members are kept for the
// chain's callers and give the free functions' values.
double DistributionFactory::normalPdf(double value) { return zav::normalPdf(value); }

double DistributionFactory::normalCdf(double value) { return zav::normalCdf(value); }

double DistributionFactory::normalQuantile(double value) { return zav::normalQuantile(value); }

double DistributionFactory::erfinv(double y) { return zav::erfinv(y); }

}  // namespace zav

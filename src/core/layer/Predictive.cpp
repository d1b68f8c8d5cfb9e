/*
 * Turns kept means and covariances, read in place through SampleArrays, into climatology members
 * and into log density sums over the samples. Both calculations factor each sample's covariance
 * afresh and throw std::domain_error if that fails. The two forms of logDensitySums() share one
 * body: it first reduces every sample to regression weights, an offset and a standard deviation,
 * then runs through the cases using only those.
 */
#include "Predictive.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Flags.h"
#include "engine/Normal.h"

namespace zav {

namespace {

constexpr double kHalfLog2Pi = 0.91893853320467274178;

}  // namespace

// The target is marked as seen before the conditioning indices are read, so naming it among them
// fails the same test as a repeat. Either would put a variable twice into the covariance block and
// make it singular. An empty conditioning list is accepted.
void checkDensityRequest(const DensityRequest& request, int n) {
  std::vector<bool> seen(n, false);
  if (request.target < 0 || request.target >= n)
    throw std::invalid_argument("target " + std::to_string(request.target) +
                                " is not a variable index (" + std::to_string(n) + " variables)");
  seen[request.target] = true;
  for (int g : request.given) {
    if (g < 0 || g >= n)
      throw std::invalid_argument("conditioning index " + std::to_string(g) +
                                  " is not a variable index (" + std::to_string(n) + " variables)");
    if (seen[g])
      throw std::invalid_argument("conditioning index " + std::to_string(g) +
                                  " repeats a variable or names the target");
    seen[g] = true;
  }
}

// Only the pointers are kept, so the buffers must outlive this object and every map that mean()
// and cov() return.
SampleArrays::SampleArrays(const double* mu, const double* cov, int samples, int numVars)
    : m_mu(mu), m_cov(cov), m_samples(samples), m_numVars(numVars) {}

Eigen::Map<const Eigen::VectorXd> SampleArrays::mean(int s) const {
  return Eigen::Map<const Eigen::VectorXd>(m_mu + static_cast<std::ptrdiff_t>(s) * m_numVars, m_numVars);
}

Eigen::Map<const Eigen::MatrixXd> SampleArrays::cov(int s) const {
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(m_numVars) * m_numVars;
  // The map is column-major, but a covariance is symmetric, so either storage order reads as the
  // same matrix. With 3 variables, sample 2 starts at entry 18. The index s is not checked.
  return Eigen::Map<const Eigen::MatrixXd>(m_cov + s * size, m_numVars, m_numVars);
}

void climatology(const SampleArrays& samples, const ConstRowMap& noise, double* out) {
  const int n = samples.numVars();
  if (noise.rows() != samples.samples() || noise.cols() != n)
    throw std::invalid_argument("noise must be " + std::to_string(samples.samples()) + " x " +
                                std::to_string(n) + ", got " + std::to_string(noise.rows()) +
                                " x " + std::to_string(noise.cols()));
  Eigen::LLT<Eigen::MatrixXd> llt(n);
  Eigen::VectorXd z(n);
  for (int s = 0; s < samples.samples(); ++s) {
    llt.compute(samples.cov(s));
    if (llt.info() != Eigen::Success)
      throw std::domain_error("kept covariance " + std::to_string(s) + " is not positive definite");
    z = noise.row(s).transpose();
    Eigen::Map<Eigen::VectorXd> member(out + static_cast<std::ptrdiff_t>(s) * n, n);
    // L z has covariance L L^T, the sample's own. With variance 4, mean 10 and a normal of 1.5 the
    // member is 10 + 2 * 1.5 = 13. The product is written straight into out, which is possible
    // because z is a separate copy.
    member.noalias() = llt.matrixL() * z;
    member += samples.mean(s);
  }
}

void logDensitySums(const SampleArrays& samples, const DensityRequest& request,
                    const ConstRowMap& values, const int* targetFlags, double left, double right,
                    double* out) {
  // Without weights the result is the log of a sum, not of a mean; subtracting the log of the
  // sample count would give the mean.
  logDensitySums(samples, request, values, targetFlags, left, right, nullptr, out);
}

void logDensitySums(const SampleArrays& samples, const DensityRequest& request,
                    const ConstRowMap& values, const int* targetFlags, double left, double right,
                    const ConstRowMap* logWeights, double* out) {
  const int n = samples.numVars();
  checkDensityRequest(request, n);
  if (values.rows() != n)
    throw std::invalid_argument("values must have " + std::to_string(n) + " rows, got " +
                                std::to_string(values.rows()));
  const int m = static_cast<int>(request.given.size());
  const int v = request.target;
  const Eigen::Index cases = values.cols();
  const int S = samples.samples();
  if (logWeights != nullptr && (logWeights->rows() != cases || logWeights->cols() != S))
    throw std::invalid_argument("logWeights must be cases x samples");
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // The conditional normal of the target given the conditioning variables
  // under each sample, from the Cholesky factor L of the covariance of
  // (given, target): its last row (l, sd) gives the regression weights
  // w = L_gg^-T l and the conditional standard deviation sd, positive for
  // every sample (a difference of variances could round to zero or below).
  std::vector<int> order(request.given);
  // The target goes last so that the last row of the factor describes it given all the others.
  order.push_back(v);
  Eigen::MatrixXd block(m + 1, m + 1);
  Eigen::LLT<Eigen::MatrixXd> llt(m + 1);
  Eigen::MatrixXd weights(S, m);
  Eigen::VectorXd offset(S), sd(S);
  for (int s = 0; s < S; ++s) {
    const auto cov = samples.cov(s);
    for (int i = 0; i <= m; ++i)
      for (int j = 0; j <= m; ++j) block(i, j) = cov(order[i], order[j]);
    llt.compute(block);
    if (llt.info() != Eigen::Success)
      throw std::domain_error("kept covariance " + std::to_string(s) + " is not positive definite");
    const Eigen::MatrixXd& L = llt.matrixLLT();
    sd(s) = L(m, m);
    // L_gg^T w = l by back substitution.
    for (int k = m - 1; k >= 0; --k) {
      double below = 0.0;
      for (int j = k + 1; j < m; ++j) below += L(j, k) * weights(s, j);
      // Runs from the last weight to the first, because each one needs those after it. With no
      // conditioning variables the loop is empty and the density is the target's marginal one.
      weights(s, k) = (L(m, k) - below) / L(k, k);
    }
    const auto mu = samples.mean(s);
    double fitted = 0.0;
    for (int k = 0; k < m; ++k) fitted += weights(s, k) * mu(request.given[k]);
    // Collects all that does not depend on the case: a weight of 0.5 with means 10 for the target
    // and 4 for the other gives 8, and a conditioning value of 6 then gives a conditional mean of
    // 8 + 3 = 11.
    offset(s) = mu(v) - fitted;
  }
  const Eigen::VectorXd logSd = sd.array().log();

  std::vector<double> terms(S);
  for (Eigen::Index c = 0; c < cases; ++c) {
    const int flag = targetFlags[c];
    if (flag == MISSING) {
      out[c] = nan;
      continue;
    }
    double top = -std::numeric_limits<double>::infinity();
    for (int s = 0; s < S; ++s) {
      double mean = offset(s);
      for (int k = 0; k < m; ++k) mean += weights(s, k) * values(request.given[k], c);
      double t;
      if (flag == LEFTCENSORED) {
        t = logNormalCdf((left - mean) / sd(s));
      } else if (flag == RIGHTCENSORED) {
        // The probability of lying above the threshold, written as a lower tail by symmetry.
        t = logNormalCdf((mean - right) / sd(s));
      } else {
        const double z = (values(v, c) - mean) / sd(s);
        t = -0.5 * z * z - logSd(s) - kHalfLog2Pi;
      }
      // A log weight of -inf removes the sample from the sum.
      if (logWeights != nullptr) t += (*logWeights)(c, s);
      terms[s] = t;
      top = std::max(top, t);
    }
    // If the largest term is infinite, subtracting it below would give NaN, so it is returned as
    // it is. With no samples the sum is empty and its logarithm -inf.
    if (S == 0 || !std::isfinite(top)) {
      out[c] = S == 0 ? -std::numeric_limits<double>::infinity() : top;
      continue;
    }
    double sum = 0.0;
    // Taking out the largest term keeps the exponentials from underflowing together: terms of
    // -1000 and -1001 give 1 + 0.368, and the result is -1000 + 0.313 = -999.687.
    for (int s = 0; s < S; ++s) sum += std::exp(terms[s] - top);
    out[c] = top + std::log(sum);
  }
}

}  // namespace zav

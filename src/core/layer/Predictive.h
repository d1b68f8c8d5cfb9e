#ifndef ZAVMODEL_PREDICTIVE_H
#define ZAVMODEL_PREDICTIVE_H

#include <vector>

#include <Eigen/Dense>

namespace zav {

/** A C-ordered (rows x cols) array of doubles read in place. */
typedef Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
    ConstRowMap;

/**
 * Kept samples as NumPy lays them out: means (samples x n) and covariances
 * (samples x n x n), both C-ordered and read in place.
 */
class SampleArrays {
 public:
  SampleArrays(const double* mu, const double* cov, int samples, int numVars);
  int samples() const { return m_samples; }
  int numVars() const { return m_numVars; }
  Eigen::Map<const Eigen::VectorXd> mean(int s) const;
  /** Covariance s; symmetric, so its row-major layout reads as column-major. */
  Eigen::Map<const Eigen::MatrixXd> cov(int s) const;

 private:
  const double* m_mu;
  const double* m_cov;
  int m_samples;
  int m_numVars;
};

/**
 * Unconditional draws: row k of `out` (samples x n, C-ordered) is
 * mean(k) + L_k noise(k), L_k the lower Cholesky factor of cov(k) and
 * noise(k) row k of `noise` (samples x n standard normals).
 * @throw std::invalid_argument when the shapes differ
 * @throw std::domain_error when a covariance is not positive definite
 */
void climatology(const SampleArrays& samples, const ConstRowMap& noise, double* out);

/** A density to score: variable `target` conditional on the variables `given`. */
struct DensityRequest {
  int target = 0;
  std::vector<int> given;
};

/**
 * @throw std::invalid_argument for a target or conditioning index out of
 *        range (n variables), repeated, or naming the target
 */
void checkDensityRequest(const DensityRequest& request, int n);

/**
 * For each case, log sum_s p_s, where p_s is the conditional density of the
 * target's value given the conditioning variables' values under sample s, or
 * for a censored target (flag 2 or 4) the conditional probability of lying at
 * or beyond its threshold; NaN for a case whose target is missing (flag 3).
 * The log density of the cases is this minus log(samples); sums of several
 * sets of samples combine by log-sum-exp.
 * @param values n x cases (C-ordered, cases in columns)
 * @param targetFlags the target's flag in each case
 * @param left, right the target's thresholds
 * @param out one value per case
 * @throw std::invalid_argument for a target or conditioning index out of
 *        range, repeated, or naming the target
 * @throw std::domain_error when the covariance of the target and the
 *        conditioning variables is not positive definite in a sample
 */
void logDensitySums(const SampleArrays& samples, const DensityRequest& request,
                    const ConstRowMap& values, const int* targetFlags, double left, double right,
                    double* out);

/**
 * As above, each sample's term for case c first added to logWeights(c, s)
 * (log weights of the samples, cases x samples): for each case,
 * log sum_s w_cs p_s. A null logWeights gives the unweighted sums.
 * @throw std::invalid_argument as above, and for logWeights not cases x samples
 */
void logDensitySums(const SampleArrays& samples, const DensityRequest& request,
                    const ConstRowMap& values, const int* targetFlags, double left, double right,
                    const ConstRowMap* logWeights, double* out);

}  // namespace zav

#endif  // ZAVMODEL_PREDICTIVE_H

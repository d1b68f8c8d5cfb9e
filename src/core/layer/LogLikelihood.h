#ifndef ZAVMODEL_LOGLIKELIHOOD_H
#define ZAVMODEL_LOGLIKELIHOOD_H

#include <cstdint>

#include <Eigen/Dense>

#include "Predictive.h"

namespace zav {

/** A C-ordered (rows x cols) array of ints read in place. */
typedef Eigen::Map<const Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>
    ConstIntRowMap;

/**
 * The points of the integrals over several censored cells: a rank-1 lattice
 * rule (Richtmyer's, the square roots of the primes as generators) of
 * `points` points in `dimensions` dimensions, shifted by uniforms drawn from
 * std::mt19937(seed), so that every period and every sample is integrated
 * with the same points.
 */
class LatticePoints {
 public:
  LatticePoints(int dimensions, int points, std::uint32_t seed);
  int dimensions() const { return static_cast<int>(m_points.cols()); }
  int points() const { return static_cast<int>(m_points.rows()); }
  double operator()(int k, int j) const { return m_points(k, j); }

 private:
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> m_points;
};

/**
 * log P(lower <= X <= upper) for X ~ N(0, cov), by Genz's separation of
 * variables over the lattice points (at least dimensions - 1 of them):
 * exact for one dimension, a quasi-Monte Carlo estimate for more. Bounds
 * may be infinite.
 * @throw std::domain_error when cov is not positive definite
 */
double logMvnProbability(const Eigen::Ref<const Eigen::MatrixXd>& cov,
                         const Eigen::Ref<const Eigen::VectorXd>& lower,
                         const Eigen::Ref<const Eigen::VectorXd>& upper, const LatticePoints& points);

/**
 * The joint log-likelihood of each period of a table under each sample, on
 * the table's scale: the normal log density of its observed cells, plus the
 * log probability of its censored cells' ranges conditional on the observed
 * ones (the normal distribution function for one censored cell, Genz's
 * method for several); missing cells are marginalised.
 * @param values, flags n x T (C-ordered)
 * @param left, right the thresholds of the censored cells (n each)
 * @param points, seed the lattice of logMvnProbability()
 * @param out T x samples (C-ordered)
 * @throw std::invalid_argument for shapes that differ or flags not 1 to 4
 * @throw std::domain_error when a covariance block is not positive definite
 */
void periodLogLikelihoods(const SampleArrays& samples, const ConstRowMap& values,
                          const ConstIntRowMap& flags, const double* left, const double* right,
                          int points, std::uint32_t seed, double* out);

/**
 * For each case c, log sum_s exp(logWeights(c, s)) p_s: p_s the conditional
 * density of the target's value given the conditioning variables under
 * sample s, or the conditional probability of a censored target's range (as
 * logDensitySums()); NaN where the target is missing.
 * @param logWeights cases x samples (C-ordered)
 * @throw as logDensitySums()
 */
void weightedLogDensities(const SampleArrays& samples, const DensityRequest& request,
                          const ConstRowMap& values, const int* targetFlags, double left,
                          double right, const ConstRowMap& logWeights, double* out);

/**
 * Predictive draws of one case, one member per sample: in each, every
 * censored cell is redrawn in variable order from its normal conditional on
 * the observed cells and the other censored cells' current values (the
 * missing ones marginalised), truncated to its range by the inverse
 * distribution function of `uniforms`(s, j); the values carry over from one
 * member to the next, starting at the thresholds. Then the missing cells
 * are drawn jointly from their conditional normal given all others, with
 * the standard normals of `normals`(s, .).
 * @param uniforms, normals samples x n (C-ordered)
 * @param out samples x n (C-ordered), every variable
 * @throw std::invalid_argument for shapes that differ or flags not 1 to 4
 * @throw std::domain_error when a covariance block is not positive definite
 */
void predictiveDraws(const SampleArrays& samples, const double* values, const int* flags,
                     const double* left, const double* right, const ConstRowMap& uniforms,
                     const ConstRowMap& normals, double* out);

}  // namespace zav

#endif  // ZAVMODEL_LOGLIKELIHOOD_H

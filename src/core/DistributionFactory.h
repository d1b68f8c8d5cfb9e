#ifndef ZAVMODEL_DISTRIBUTIONFACTORY_H
#define ZAVMODEL_DISTRIBUTIONFACTORY_H

#include <iosfwd>
#include <random>

#include <Eigen/Dense>

namespace zav {

/**
 * Seeded random source of the model: uniform and normal draws on a 32-bit
 * Mersenne Twister, the univariate normal functions, and multivariate normal
 * and Wishart draws built on the normal stream.
 *
 * The streams are fixed by the seed: two factories with the same seed that
 * are called alike return the same values.
 */
class DistributionFactory {
 public:
  /** A factory whose engine is seeded with 5. */
  DistributionFactory();
  /** A factory whose engine is seeded with `seed` read as an unsigned 32-bit number. */
  explicit DistributionFactory(int seed);
  ~DistributionFactory();

  /** Sends the Wishart retry lines to `out` (standard output until set). */
  void setOutput(std::ostream* out);

  /**
   * One draw from the multivariate normal with mean `mu` and covariance `cov`.
   * Consumes exactly mu.size() standard normal values.
   * @param mu mean vector of length n
   * @param cov n x n symmetric positive definite covariance
   * @return mu + L z, with L the lower Cholesky factor of cov
   */
  Eigen::VectorXd randMultivariateNormal(const Eigen::VectorXd& mu, const Eigen::MatrixXd& cov);

  /**
   * One draw from the Wishart distribution with scale `scale` and
   * `degFreedom` degrees of freedom, redrawn until it is positive definite
   * (and finite).
   * @param scale n x n symmetric positive definite scale matrix
   * @param degFreedom number of normal vectors summed
   * @return the n x n draw L A A' L'
   * @throw std::runtime_error "could not find a positive definite V. Exiting"
   *        after the tenth failed attempt of one call (the line is printed
   *        too, like each retry, on the stream given to setOutput())
   */
  Eigen::MatrixXd randWishart(Eigen::MatrixXd& scale, int degFreedom);

  /** One uniform draw in [1e-10, 0.999999999). */
  double randUniform();
  /** One standard normal draw (polar method; every second call returns the cached partner). */
  double randNormal();
  /** One normal draw: randNormal() * stdev + mean. */
  double randNormal(double mean, double stdev);

  /** Standard normal density at `value`. */
  double normalPdf(double value);
  /** Standard normal distribution function at `value`. */
  double normalCdf(double value);
  /**
   * Standard normal quantile of the probability `value`.
   * @throw std::invalid_argument when `value` lies outside [0, 1]
   */
  double normalQuantile(double value);

 private:
  friend class DistributionFactoryProbe;  // test access to erfinv

  /**
   * Inverse error function: rational first guess refined by two Newton steps.
   * @throw std::invalid_argument "erfinv(y) argument out of range" outside [-1, 1]
   */
  double erfinv(double y);

  std::mt19937 rng;
  std::normal_distribution<double> m_distNormal;
  std::uniform_real_distribution<double> m_distUniform;
  std::ostream* m_out;
};

}  // namespace zav

#endif  // ZAVMODEL_DISTRIBUTIONFACTORY_H

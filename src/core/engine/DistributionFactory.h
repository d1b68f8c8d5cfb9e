#ifndef ZAVMODEL_DISTRIBUTIONFACTORY_H
#define ZAVMODEL_DISTRIBUTIONFACTORY_H

#include <cmath>
#include <iosfwd>

#include <Eigen/Dense>

#include "Mt19937.h"

namespace zav {

/**
 * Work space of Wishart draws: sized by the first draw of a given size and
 * reused by later ones, so that a chain of draws allocates nothing.
 */
struct WishartWork {
  /** degFreedom x n standard normal draws; column i holds row i of A. */
  Eigen::MatrixXd normals;
  /** n x n: A A'. */
  Eigen::MatrixXd gram;
  /** n x n: L A A'. */
  Eigen::MatrixXd product;
  /** n x n, symmetric: the accepted draw L A A' L'. */
  Eigen::MatrixXd draw;
  /**
   * Cholesky factorisation of the draw with rows and columns in reverse
   * order; its success is the positive-definiteness test of the draw.
   */
  Eigen::LLT<Eigen::MatrixXd> llt;
};

/**
 * Seeded random source of the model: uniform and normal draws on a 32-bit
 * Mersenne Twister, the univariate normal functions, and multivariate normal
 * and Wishart draws built on the normal stream.
 *
 * The streams are fixed by the seed: two factories with the same seed that
 * are called alike return the same values. They are, value for value, those
 * of std::mt19937 with std::normal_distribution<double>(0, 1) and
 * std::uniform_real_distribution<double>(1e-10, 0.999999999) as libstdc++
 * computes them, drawn here without the library's per-call overhead.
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

  /**
   * The draw of randWishart() from the lower Cholesky factor of the scale,
   * without allocating once `work` has the size of the draw: the same normal
   * values consumed in the same order, the same retries and messages.
   * @param scaleFactor n x n lower triangular L with L L' = scale (its strict
   *        upper triangle is not read)
   * @param degFreedom number of normal vectors summed
   * @param work receives the draw in `draw` and its factorisation in `llt`
   * @throw std::runtime_error as randWishart()
   */
  void randWishart(const Eigen::MatrixXd& scaleFactor, int degFreedom, WishartWork& work);

  /** `count` standard normal draws into `out`: the values of `count` calls of randNormal(). */
  void fillNormal(double* out, Eigen::Index count);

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

  // (u1 + u2 2^32) 2^-64 from two consecutive outputs, rounded once, kept
  // below 1: the canonical double of the standard library's distributions.
  double canonical() {
    const double low = static_cast<double>(rng());
    const double high = static_cast<double>(rng());
    const double c = (low + high * 4294967296.0) * 0x1p-64;
    return c >= 1.0 ? 0x1.fffffffffffffp-1 : c;
  }
  // One pair of the polar method: returns y m and leaves x m in `second`.
  double polarPair(double& second) {
    double x, y, r2;
    do {
      x = 2.0 * canonical() - 1.0;
      y = 2.0 * canonical() - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    const double mult = std::sqrt(-2.0 * std::log(r2) / r2);
    // "+ 0.0" as the standard normal's "* stddev + mean" with 1 and 0: it
    // turns -0 into +0 and leaves everything else as it is.
    second = x * mult + 0.0;
    return y * mult + 0.0;
  }

  // The engine, and the normal generator's cached second value of a pair.
  Mt19937 rng;
  bool m_haveSavedNormal = false;
  double m_savedNormal = 0.0;
  std::ostream* m_out;
};

inline double DistributionFactory::randUniform() {
  return canonical() * (0.999999999 - 1e-10) + 1e-10;
}

inline double DistributionFactory::randNormal() {
  if (m_haveSavedNormal) {
    m_haveSavedNormal = false;
    return m_savedNormal;
  }
  double value = polarPair(m_savedNormal);
  m_haveSavedNormal = true;
  return value;
}

inline double DistributionFactory::randNormal(double mean, double stdev) {
  return randNormal() * stdev + mean;
}

}  // namespace zav

#endif  // ZAVMODEL_DISTRIBUTIONFACTORY_H

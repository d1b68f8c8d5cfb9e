#ifndef ZAVMODEL_NORMAL_H
#define ZAVMODEL_NORMAL_H

namespace zav {

/** Standard normal density at `value`: exp(-value^2 / 2) / sqrt(2 pi). */
double normalPdf(double value);

/** Standard normal distribution function at `value`, (erf(value / sqrt 2) + 1) / 2. */
double normalCdf(double value);

/**
 * Standard normal quantile of the probability `value`, through erfinv().
 * @throw std::invalid_argument "erfinv(y) argument out of range" outside [0, 1]
 */
double normalQuantile(double value);

/**
 * Inverse of the error function: a rational first guess refined by two
 * Newton steps; +-infinity at +-1, NaN for NaN.
 * @throw std::invalid_argument "erfinv(y) argument out of range" outside [-1, 1]
 */
double erfinv(double y);

/**
 * log Phi(value), accurate in both tails: -Phi(-value) by erfc for large
 * values, log of erfc in the middle, and the asymptotic series of Mills'
 * ratio far in the left tail, where Phi underflows.
 */
double logNormalCdf(double value);

/** phi(value) / Phi(value), the inverse Mills ratio, accurate far in the left tail. */
double normalHazardLeft(double value);

}  // namespace zav

#endif  // ZAVMODEL_NORMAL_H

#include "Normal.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zav {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kTwoOverSqrtPi = 1.1283791670955126;
constexpr double kLogSqrt2Pi = 0.91893853320467274178;
// Below this, Phi is taken from the asymptotic series (erfc loses relative
// accuracy long before it underflows at about -37.5).
constexpr double kFarLeft = -20.0;

// 1 - 1/z^2 + 3/z^4 - 15/z^6 + ...: Phi(z) = phi(z) / (-z) times this sum
// for z -> -inf; at |z| >= 20 the terms fall below 1e-16 after a dozen.
double millsSeries(double z) {
  const double w = 1.0 / (z * z);
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= -(2.0 * k - 1.0) * w;
    sum += term;
    if (std::fabs(term) < 1e-17) break;
  }
  return sum;
}

}  // namespace

double normalPdf(double value) { return std::exp(value * value * -0.5) * kInvSqrt2Pi; }

double normalCdf(double value) { return (std::erf(value / kSqrt2) + 1.0) * 0.5; }

double normalQuantile(double value) { return erfinv(value + value - 1.0) * kSqrt2; }

double erfinv(double y) {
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

double logNormalCdf(double value) {
  if (std::isnan(value)) return value;
  if (value > 0.0) return std::log1p(-0.5 * std::erfc(value / kSqrt2));
  if (value > kFarLeft) return std::log(0.5 * std::erfc(-value / kSqrt2));
  if (value == -std::numeric_limits<double>::infinity()) return value;
  return -0.5 * value * value - kLogSqrt2Pi - std::log(-value) + std::log(millsSeries(value));
}

double normalHazardLeft(double value) {
  if (value > kFarLeft) return std::exp(-0.5 * value * value - kLogSqrt2Pi - logNormalCdf(value));
  // phi(z) / Phi(z) = -z / series(z) without forming either tail.
  return -value / millsSeries(value);
}

}  // namespace zav

/*
 * Evaluates normal log-likelihoods of cells that are observed, censored or missing, and draws such
 * cells, for every kept mean and covariance. periodLogLikelihoods() and predictiveDraws() both
 * reorder the variables, observed cells first and then censored ones, so that one Cholesky factor
 * yields the observed part and the conditional normal of what follows. Several censored cells in
 * one period go to logUpperProbability(), which averages over a LatticePoints rule;
 * logMvnProbability() reaches the same integral from a plain covariance and bounds. The work
 * inside logUpperProbability() is a chain of cdf() and quantile() calls, one pair for each cell
 * after the first.
 */
#include "LogLikelihood.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Flags.h"
#include "engine/Normal.h"

namespace zav {

namespace {

constexpr double kHalfLog2Pi = 0.91893853320467274178;
constexpr double kInf = std::numeric_limits<double>::infinity();

/** Phi(x) by erfc: accurate far in the left tail, where 1 + erf(x) cancels. */
double cdf(double x) { return 0.5 * std::erfc(-x * 0.70710678118654752440); }

/**
 * The standard normal quantile, accurate in both tails: Acklam's rational
 * approximation refined by one Halley step on erfc; -inf / inf at 0 / 1.
 */
double quantile(double p) {
  // The comparisons are negated so that a NaN also enters these branches and comes back as NaN, as
  // does a p outside 0 to 1.
  if (!(p > 0.0)) return p == 0.0 ? -kInf : std::numeric_limits<double>::quiet_NaN();
  if (!(p < 1.0)) return p == 1.0 ? kInf : std::numeric_limits<double>::quiet_NaN();
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01,  -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  // Below this p, and above 1 minus it, the fit is in sqrt(-2 log p); between them it is in p -
  // 0.5.
  const double low = 0.02425;
  double x;
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= 1.0 - low) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    // The upper tail is the lower one mirrored, with 1 - p in place of p. log1p keeps the digits
    // of 1 - p when p is close to 1.
    const double q = std::sqrt(-2.0 * std::log1p(-p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  // One Halley step: the error of the first guess (about 1e-9) goes to rounding.
  const double e = cdf(x) - p;
  // The error in probability divided by the normal density at x, which is the Newton step; 2.5066
  // is sqrt(2 pi). The next line corrects it for curvature.
  const double u = e * 2.50662827463100050242 * std::exp(0.5 * x * x);
  return x - u / (1.0 + 0.5 * x * u);
}

// Each lattice dimension takes one prime, so the table's length caps the dimensions. Its 32
// entries allow 33 censored cells in a period, because the last cell needs no dimension of its
// own.
const int kPrimes[] = {2,  3,  5,  7,  11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53,
                       59, 61, 67, 71, 73, 79, 83, 89, 97, 101, 103, 107, 109, 113, 127, 131};

bool censored(int flag) { return flag == LEFTCENSORED || flag == RIGHTCENSORED; }

/**
 * Genz's estimate of P(X <= upper) for X = L Z, every bound an upper one
 * (a right-censored cell enters negated); L lower triangular.
 */
double logUpperProbability(const Eigen::MatrixXd& L, const Eigen::VectorXd& upper,
                           const LatticePoints& points, std::vector<double>& y) {
  const int m = static_cast<int>(L.rows());
  // The first cell depends on no earlier one, so its factor is the same at every lattice point.
  // With a single cell it is the exact answer, and neither the points nor y are used.
  const double first = cdf(upper(0) / L(0, 0));
  if (m == 1) return std::log(first);
  // The vector is the caller's scratch space, kept between calls to save allocations; its old
  // contents are not read.
  y.resize(m);
  const int N = points.points();
  double total = 0.0;
  for (int k = 0; k < N; ++k) {
    double e = first;
    double f = e;
    // Once the product has reached zero no later factor can change it, so the remaining cells are
    // skipped.
    for (int i = 1; i < m && f > 0.0; ++i) {
      // Places the previous cell below its own bound: with e = 0.4 and a lattice coordinate of 0.5
      // it becomes quantile(0.2), about -0.84, under the bound at -0.25. The limits keep the
      // argument off 0 and 1, where quantile() is infinite and the sum below could turn into NaN.
      y[i - 1] = quantile(std::min(std::max(points(k, i - 1) * e, 1e-300), 1.0 - 1e-16));
      double s = 0.0;
      for (int j = 0; j < i; ++j) s += L(i, j) * y[j];
      // The probability that cell i stays under its bound given the values just placed for the
      // cells before it. The product of these factors is this point's estimate.
      e = cdf((upper(i) - s) / L(i, i));
      f *= e;
    }
    total += f;
  }
  // The mean is taken before the logarithm. If the product is zero at every point the result is
  // -inf.
  return std::log(total / N);
}

}  // namespace

LatticePoints::LatticePoints(int dimensions, int points, std::uint32_t seed) {
  const int maxDims = static_cast<int>(sizeof(kPrimes) / sizeof(kPrimes[0]));
  if (dimensions < 0 || dimensions > maxDims)
    throw std::invalid_argument("the lattice takes 0 to " + std::to_string(maxDims) +
                                " dimensions, got " + std::to_string(dimensions));
  if (points < 1) throw std::invalid_argument("the lattice needs at least one point");
  m_points.resize(points, dimensions);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int j = 0; j < dimensions; ++j) {
    const double g = std::sqrt(static_cast<double>(kPrimes[j]));
    // One shift per dimension, drawn in order of dimension, so with equal seeds a lattice of more
    // dimensions begins with the same columns as a smaller one.
    const double shift = uniform(rng);
    for (int k = 0; k < points; ++k) {
      // For k = 0, the prime 2 and a shift of 0.3 this is 1.7142; its fractional part 0.7142
      // becomes 1 - 0.4284 = 0.5716 below.
      double w = (k + 1) * g + shift;
      w -= std::floor(w);
      // Symmetrised (the baker's transform), which makes the rule second order.
      m_points(k, j) = 1.0 - std::abs(2.0 * w - 1.0);
    }
  }
}

double logMvnProbability(const Eigen::Ref<const Eigen::MatrixXd>& cov,
                         const Eigen::Ref<const Eigen::VectorXd>& lower,
                         const Eigen::Ref<const Eigen::VectorXd>& upper, const LatticePoints& points) {
  const int m = static_cast<int>(cov.rows());
  if (cov.cols() != m || lower.size() != m || upper.size() != m)
    throw std::invalid_argument("cov must be square and the bounds of its size");
  // An empty set of conditions holds with probability 1.
  if (m == 0) return 0.0;
  if (m > 1 && points.dimensions() < m - 1)
    throw std::invalid_argument("the lattice has fewer dimensions than the integral needs");
  // One-sided ranges only, each an upper bound after negating the variables
  // bounded below: what censored cells need. A two-sided range is refused.
  Eigen::VectorXd sign(m), bound(m);
  for (int i = 0; i < m; ++i) {
    // This test comes first, so a variable unbounded on both sides is taken as having an upper
    // bound of +inf, which contributes a factor of 1.
    if (std::isinf(lower(i)) && lower(i) < 0) {
      sign(i) = 1.0;
      bound(i) = upper(i);
    } else if (std::isinf(upper(i)) && upper(i) > 0) {
      // P(X >= a) equals P(-X <= -a): a lower bound of 1.5 becomes an upper bound of -1.5 on the
      // negated variable.
      sign(i) = -1.0;
      bound(i) = -lower(i);
    } else {
      throw std::invalid_argument("each range must be bounded on one side only");
    }
  }
  // Negating a variable changes the sign of its covariances with the others and leaves its
  // variance alone: a covariance of 0.6 between a negated and a kept variable becomes -0.6.
  Eigen::MatrixXd flipped = sign.asDiagonal() * cov * sign.asDiagonal();
  Eigen::LLT<Eigen::MatrixXd> llt(flipped);
  if (llt.info() != Eigen::Success) throw std::domain_error("the covariance is not positive definite");
  std::vector<double> y;
  return logUpperProbability(llt.matrixL(), bound, points, y);
}

// Works pattern by pattern, so the rows of out are not filled in period order. Each period belongs
// to exactly one pattern, so each row is written once.
void periodLogLikelihoods(const SampleArrays& samples, const ConstRowMap& values,
                          const ConstIntRowMap& flags, const double* left, const double* right,
                          int points, std::uint32_t seed, double* out) {
  const int n = samples.numVars();
  const int S = samples.samples();
  if (values.rows() != n || flags.rows() != n || flags.cols() != values.cols())
    throw std::invalid_argument("values and flags must both be " + std::to_string(n) + " x periods");
  const int T = static_cast<int>(values.cols());
  // The periods by the pattern of their flags: each sample's covariance is
  // factored once per pattern.
  std::map<std::string, std::vector<int>> patterns;
  for (int t = 0; t < T; ++t) {
    // One digit per variable, in variable order: flags 1, 4, 1 give the key "141". The later loops
    // read the flags back from the key, so it must hold the whole pattern.
    std::string key(n, '0');
    for (int i = 0; i < n; ++i) {
      const int f = flags(i, t);
      if (f < OBSERVED || f > RIGHTCENSORED)
        throw std::invalid_argument("flags must be 1 to 4, got " + std::to_string(f));
      key[i] = static_cast<char>('0' + f);
    }
    patterns[key].push_back(t);
  }
  std::vector<double> y;
  for (const auto& entry : patterns) {
    const std::string& key = entry.first;
    const std::vector<int>& periods = entry.second;
    // The observed cells must lead: the top left block of the factor is then the factor of their
    // own covariance. Missing cells are left out, which marginalises them.
    std::vector<int> order;  // observed cells, then censored ones
    for (int i = 0; i < n; ++i)
      if (key[i] == '0' + OBSERVED) order.push_back(i);
    const int o = static_cast<int>(order.size());
    for (int i = 0; i < n; ++i)
      if (censored(key[i] - '0')) order.push_back(i);
    const int d = static_cast<int>(order.size());
    const int c = d - o;
    // With every cell missing there is nothing to explain, so the likelihood is 1 and its
    // logarithm 0.
    if (d == 0) {
      for (int t : periods) std::fill(out + static_cast<std::ptrdiff_t>(t) * S, out + (t + 1) * static_cast<std::ptrdiff_t>(S), 0.0);
      continue;
    }
    // Censored cells enter negated where bounded below, so every bound is an upper one.
    Eigen::VectorXd sign = Eigen::VectorXd::Ones(d), bound = Eigen::VectorXd::Zero(d);
    for (int k = o; k < d; ++k) {
      const int i = order[k];
      if (key[i] == '0' + RIGHTCENSORED) {
        sign(k) = -1.0;
        bound(k) = -right[i];
      } else {
        bound(k) = left[i];
      }
    }
    // The lattice is read only for two or more censored cells. Otherwise a single point stands in,
    // and the argument `points` is not checked.
    const LatticePoints lattice(std::max(c - 1, 1), c > 1 ? points : 1, seed);
    Eigen::MatrixXd block(d, d), Lc(c, c);
    Eigen::LLT<Eigen::MatrixXd> llt(d);
    Eigen::VectorXd z(o), centre(d), upper(c);
    for (int s = 0; s < S; ++s) {
      const auto cov = samples.cov(s);
      const auto mu = samples.mean(s);
      for (int a = 0; a < d; ++a) {
        centre(a) = sign(a) * mu(order[a]);
        for (int b = 0; b < d; ++b) block(a, b) = sign(a) * sign(b) * cov(order[a], order[b]);
      }
      llt.compute(block);
      if (llt.info() != Eigen::Success)
        throw std::domain_error("kept covariance " + std::to_string(s) + " is not positive definite");
      // Only the lower triangle of this matrix is the factor, so the loops below read no entry
      // above the diagonal, and Lc is copied through a triangular view.
      const Eigen::MatrixXd& L = llt.matrixLLT();
      double logDet = 0.0;
      // The sum of the log diagonal is half the log determinant of the observed block: independent
      // variances 4 and 9 give log 2 + log 3, half of log 36.
      for (int a = 0; a < o; ++a) logDet += std::log(L(a, a));
      if (c > 1) Lc = L.bottomRightCorner(c, c).triangularView<Eigen::Lower>();
      for (int t : periods) {
        // z = L_oo^-1 (y_o - mu_o) by forward substitution.
        double quad = 0.0;
        for (int a = 0; a < o; ++a) {
          double r = values(order[a], t) - centre(a);
          for (int b = 0; b < a; ++b) r -= L(a, b) * z(b);
          z(a) = r / L(a, a);
          quad += z(a) * z(a);
        }
        // With no observed cell this is zero, and the result is the censored probability alone.
        double ll = -0.5 * quad - logDet - o * kHalfLog2Pi;
        if (c > 0) {
          // The censored cells given the observed: mean centre_c + L_co z,
          // covariance L_cc L_cc^T.
          for (int k = 0; k < c; ++k) {
            double mean = centre(o + k);
            for (int b = 0; b < o; ++b) mean += L(o + k, b) * z(b);
            upper(k) = bound(o + k) - mean;
          }
          if (c == 1)
            ll += logNormalCdf(upper(0) / L(o, o));
          else
            ll += logUpperProbability(Lc, upper, lattice, y);
        }
        out[static_cast<std::ptrdiff_t>(t) * S + s] = ll;
      }
    }
  }
}

void weightedLogDensities(const SampleArrays& samples, const DensityRequest& request,
                          const ConstRowMap& values, const int* targetFlags, double left,
                          double right, const ConstRowMap& logWeights, double* out) {
  // Passing the address selects the overload that adds a log weight to each sample's term. The
  // weights are not normalised: only a row whose weights sum to 1 gives a weighted mean.
  logDensitySums(samples, request, values, targetFlags, left, right, &logWeights, out);
}

void predictiveDraws(const SampleArrays& samples, const double* values, const int* flags,
                     const double* left, const double* right, const ConstRowMap& uniforms,
                     const ConstRowMap& normals, double* out) {
  const int n = samples.numVars();
  const int S = samples.samples();
  if (uniforms.rows() != S || uniforms.cols() != n || normals.rows() != S || normals.cols() != n)
    throw std::invalid_argument("uniforms and normals must be " + std::to_string(S) + " x " +
                                std::to_string(n));
  std::vector<int> order;  // observed, censored, then missing cells
  for (int pass : {0, 1, 2})
    for (int i = 0; i < n; ++i) {
      const int f = flags[i];
      if (f < OBSERVED || f > RIGHTCENSORED)
        throw std::invalid_argument("flags must be 1 to 4, got " + std::to_string(f));
      // Three passes collect the kinds in turn, keeping variable order within each. The first pass
      // already looks at every flag, so a bad one throws before anything is written.
      const int kind = f == OBSERVED ? 0 : (f == MISSING ? 2 : 1);
      if (kind == pass) order.push_back(i);
    }
  int o = 0, d = 0;
  for (int i = 0; i < n; ++i) {
    if (flags[i] == OBSERVED) ++o;
    if (flags[i] != MISSING) ++d;
  }
  Eigen::VectorXd x(n);  // in the cells' order
  for (int a = 0; a < n; ++a) {
    const int i = order[a];
    // Censored cells start at their thresholds. What a missing cell gets here is never used, since
    // each member overwrites it before x is copied out.
    x(a) = flags[i] == LEFTCENSORED ? left[i] : (flags[i] == RIGHTCENSORED ? right[i] : values[i]);
  }
  Eigen::MatrixXd full(n, n), precision(d, d);
  Eigen::LLT<Eigen::MatrixXd> llt(n), lltD(d);
  Eigen::VectorXd centre(n), zD(d);
  for (int s = 0; s < S; ++s) {
    const auto cov = samples.cov(s);
    const auto mu = samples.mean(s);
    for (int a = 0; a < n; ++a) {
      centre(a) = mu(order[a]);
      for (int b = 0; b < n; ++b) full(a, b) = cov(order[a], order[b]);
    }
    llt.compute(full);
    if (llt.info() != Eigen::Success)
      throw std::domain_error("kept covariance " + std::to_string(s) + " is not positive definite");
    const Eigen::MatrixXd& L = llt.matrixLLT();
    if (d > o) {
      // Each censored cell given the observed and the other censored ones,
      // from the precision of their block (the missing cells marginalised).
      precision = Eigen::MatrixXd::Identity(d, d);
      L.topLeftCorner(d, d).triangularView<Eigen::Lower>().solveInPlace(precision);
      // The inverse covariance is L^-T L^-1. The product reads the matrix it is assigned to, so it
      // is evaluated first.
      precision = (precision.transpose() * precision).eval();
      for (int a = o; a < d; ++a) {
        const int i = order[a];
        double shift = 0.0;
        for (int b = 0; b < d; ++b)
          if (b != a) shift += precision(a, b) * (x(b) - centre(b));
        const double var = 1.0 / precision(a, a);
        // With unit variances and correlation 0.5 the precision row is 4/3, -2/3. A neighbour 1
        // above its centre gives a shift of -2/3 and a variance of 3/4, so the mean rises by 0.5.
        // Cells earlier in the order already hold this member's values, later ones still hold the
        // previous member's.
        const double mean = centre(a) - var * shift;
        const double sd = std::sqrt(var);
        const double u = uniforms(s, i);
        if (flags[i] == LEFTCENSORED) {
          const double mass = cdf((left[i] - mean) / sd);
          // Scaling u by the mass below the threshold keeps the quantile in the allowed range: a
          // threshold at the mean and u = 0.5 give quantile(0.25), 0.67 deviations below it. The
          // minimum absorbs rounding, and a vanishing mass yields the threshold itself.
          x(a) = mass > 1e-300 ? std::min(mean + sd * quantile(u * mass), left[i]) : left[i];
        } else {
          // The mirror image of the left-censored case: the mass lies above the threshold, and the
          // minus sign reflects the draw into it.
          const double mass = cdf((mean - right[i]) / sd);
          x(a) = mass > 1e-300 ? std::max(mean - sd * quantile(u * mass), right[i]) : right[i];
        }
      }
    }
    // The missing cells jointly: centre_m + L_md L_dd^-1 (x_d - centre_d) + L_mm z.
    for (int a = 0; a < d; ++a) {
      // Standardises the observed and censored cells with the same factor. This has to follow the
      // redraw, so that the missing cells are conditioned on this member's values.
      double r = x(a) - centre(a);
      for (int b = 0; b < a; ++b) r -= L(a, b) * zD(b);
      zD(a) = r / L(a, a);
    }
    for (int a = d; a < n; ++a) {
      double value = centre(a);
      for (int b = 0; b < d; ++b) value += L(a, b) * zD(b);
      // The random numbers are indexed by variable, not by position in the order, so each variable
      // keeps its own column whatever the flags.
      for (int b = d; b <= a; ++b) value += L(a, b) * normals(s, order[b]);
      x(a) = value;
    }
    double* member = out + static_cast<std::ptrdiff_t>(s) * n;
    // Returns the cells from the working order to variable order. x is not reset, so the next
    // member's redraw starts from these censored values.
    for (int a = 0; a < n; ++a) member[order[a]] = x(a);
  }
}

}  // namespace zav

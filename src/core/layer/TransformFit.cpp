#include "TransformFit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "engine/Normal.h"

namespace zav {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLogSqrt2Pi = 0.91893853320467274178;
constexpr double kLog2 = 0.69314718055994530942;
constexpr double kLambdaLow = -3.0;
constexpr double kLambdaHigh = 3.0;
constexpr int kLambdaGrid = 25;
constexpr double kShiftLow = 1e-4, kShiftHigh = 1e2;
constexpr double kBendLow = 1e-2, kBendHigh = 1e2;
constexpr int kShiftGrid = 9, kBendGrid = 7;

// Box-Cox of log x = logx with its derivative in lambda; expm1 keeps small
// lambda accurate, and the series of the derivative avoids the cancellation
// of its closed form near lambda log x = 0.
inline double boxcoxOfLog(double logx, double lambda) {
  if (std::fabs(lambda) < 1e-19) return logx;
  return std::expm1(lambda * logx) / lambda;
}
inline double boxcoxOfLogDerivative(double logx, double lambda) {
  const double t = lambda * logx;
  if (std::fabs(t) < 1e-5) return logx * logx * (0.5 + t / 3.0 + t * t / 8.0);
  return (t * std::exp(t) - std::expm1(t)) / (lambda * lambda);
}

// One value's transform g, log Jacobian, and their derivatives in the
// family's own parameters (lambda; or a, b).
struct CellValue {
  double g, logJ;
  double dg[2], dlogJ[2];
};

// Far from lambda log x = 0, x^lambda / lambda is computed instead of
// (x^lambda - 1) / lambda: the same values shifted by 1 / lambda, which the
// normal's location absorbs, but without the constant that would swamp
// the powers of data of huge or tiny magnitude (all transformed values
// would round to nearly one number).
inline double powerOfLog(double logx, double lambda, bool shifted) {
  return shifted ? std::exp(lambda * logx) / lambda : boxcoxOfLog(logx, lambda);
}
inline double powerOfLogDerivative(double logx, double lambda, bool shifted) {
  if (!shifted) return boxcoxOfLogDerivative(logx, lambda);
  const double t = lambda * logx;
  return std::exp(t) * (t - 1.0) / (lambda * lambda);
}

inline CellValue evaluate(TransformFamily family, double x, const double* p, bool shifted = false) {
  CellValue c{};
  switch (family) {
    case TransformFamily::BOXCOX: {
      const double L = std::log(x);
      c.g = powerOfLog(L, p[0], shifted);
      c.dg[0] = powerOfLogDerivative(L, p[0], shifted);
      c.logJ = (p[0] - 1.0) * L;
      c.dlogJ[0] = L;
      break;
    }
    case TransformFamily::YEOJOHNSON: {
      if (x >= 0) {
        const double L = std::log1p(x);
        c.g = powerOfLog(L, p[0], shifted);
        c.dg[0] = powerOfLogDerivative(L, p[0], shifted);
        c.logJ = (p[0] - 1.0) * L;
        c.dlogJ[0] = L;
      } else {
        const double L = std::log1p(-x);
        const double mu = 2.0 - p[0];
        c.g = -powerOfLog(L, mu, shifted);
        c.dg[0] = powerOfLogDerivative(L, mu, shifted);
        c.logJ = -(p[0] - 1.0) * L;
        c.dlogJ[0] = -L;
      }
      break;
    }
    case TransformFamily::LOGSINH: {
      const double a = p[0], b = p[1];
      const double u = a + b * x;
      // log sinh u = u + log(1 - e^-2u) - log 2, finite where sinh overflows.
      const double e = std::exp(-2.0 * u);
      const double om = -std::expm1(-2.0 * u);
      c.g = (u + std::log(om) - kLog2) / b;
      const double coth = (1.0 + e) / om;
      c.logJ = std::log1p(e) - std::log(om);
      c.dg[0] = coth / b;
      c.dg[1] = (x * coth - c.g) / b;
      // d log coth u / du = -2 / sinh 2u.
      const double dlogJdu = -4.0 * e / ((1.0 + e) * om);
      c.dlogJ[0] = dlogJdu;
      c.dlogJ[1] = x * dlogJdu;
      break;
    }
  }
  return c;
}

double domainLow(TransformFamily family, const double* p) {
  switch (family) {
    case TransformFamily::BOXCOX:
      return 0.0;
    case TransformFamily::YEOJOHNSON:
      return -kInf;
    case TransformFamily::LOGSINH:
      return -p[0] / p[1];
  }
  return -kInf;
}

// A limit on the transformed scale and its derivatives: infinite limits stay
// infinite, a left limit at or below the domain goes to -inf.
CellValue limitValue(TransformFamily family, double limit, int side, const double* p,
                     bool shifted = false) {
  CellValue c{};
  if (std::isinf(limit) || (side < 0 && limit <= domainLow(family, p))) {
    c.g = std::isinf(limit) ? limit : -kInf;
    return c;
  }
  return evaluate(family, limit, p, shifted);
}

// The censored normal ("Tobit") log-likelihood of standardised cells in
// Olsen's coordinates gamma = m / s, delta = 1 / s, where it is concave:
// Newton's method with step halving finds its maximum.
struct Tobit {
  double n, s1, s2;
  int numLeft, numRight;
  double zl, zr;

  double value(double gamma, double delta) const {
    if (!(delta > 0)) return -kInf;
    double f = n * std::log(delta) - 0.5 * (delta * delta * s2 - 2.0 * delta * gamma * s1 + n * gamma * gamma);
    if (numLeft) f += numLeft * logNormalCdf(delta * zl - gamma);
    if (numRight) f += numRight * logNormalCdf(gamma - delta * zr);
    return f;
  }

  // Returns false when no finite maximum was found.
  bool maximise(double& gamma, double& delta) const {
    if (!numLeft && !numRight) {
      const double m = s1 / n;
      const double var = std::max(s2 / n - m * m, 1e-300);
      const double sd = std::sqrt(var);
      gamma = m / sd;
      delta = 1.0 / sd;
      return true;
    }
    // Start from the mean and standard deviation of all cells, the censored
    // ones taken at their limits: close to the optimum even when the limit
    // lies many standard deviations of the observed cells away.
    {
      double count = n, sum = s1, squares = s2;
      if (numLeft && std::isfinite(zl)) {
        count += numLeft;
        sum += numLeft * zl;
        squares += numLeft * zl * zl;
      }
      if (numRight && std::isfinite(zr)) {
        count += numRight;
        sum += numRight * zr;
        squares += numRight * zr * zr;
      }
      const double m = sum / count;
      const double sd = std::sqrt(std::max(squares / count - m * m, 1e-300));
      gamma = m / sd;
      delta = 1.0 / sd;
    }
    double f = value(gamma, delta);
    if (!std::isfinite(f)) return false;
    for (int iter = 0; iter < 500; ++iter) {
      double gg = delta * s1 - n * gamma;
      double gd = n / delta - (delta * s2 - gamma * s1);
      double hgg = -n, hgd = s1, hdd = -n / (delta * delta) - s2;
      if (numLeft) {
        const double u = delta * zl - gamma;
        const double lam = normalHazardLeft(u);
        const double kappa = lam * (u + lam);
        gg -= numLeft * lam;
        gd += numLeft * lam * zl;
        hgg -= numLeft * kappa;
        hgd += numLeft * kappa * zl;
        hdd -= numLeft * kappa * zl * zl;
      }
      if (numRight) {
        const double u = gamma - delta * zr;
        const double lam = normalHazardLeft(u);
        const double kappa = lam * (u + lam);
        gg += numRight * lam;
        gd -= numRight * lam * zr;
        hgg -= numRight * kappa;
        hgd += numRight * kappa * zr;
        hdd -= numRight * kappa * zr * zr;
      }
      const double det = hgg * hdd - hgd * hgd;
      double sg, sd;
      if (det > 0 && hgg < 0) {
        sg = -(hdd * gg - hgd * gd) / det;
        sd = -(-hgd * gg + hgg * gd) / det;
      } else {  // not concave to rounding: a gradient step
        sg = gg / n;
        sd = gd / n;
      }
      double t = 1.0;
      double fn = -kInf;
      for (int half = 0; half < 60; ++half) {
        fn = value(gamma + t * sg, delta + t * sd);
        if (fn >= f) break;
        t *= 0.5;
      }
      if (!(fn >= f)) break;
      gamma += t * sg;
      delta += t * sd;
      const bool small = std::fabs(t * sg) <= 1e-14 * (1.0 + std::fabs(gamma)) &&
                         std::fabs(t * sd) <= 1e-14 * (1.0 + std::fabs(delta));
      const bool flat = fn - f <= 1e-16 * (1.0 + std::fabs(f));
      f = fn;
      if (small || (flat && iter > 2)) break;
    }
    return std::isfinite(f);
  }
};

}  // namespace

TransformFamily transformFamily(const std::string& name) {
  if (name == "boxcox") return TransformFamily::BOXCOX;
  if (name == "yeojohnson") return TransformFamily::YEOJOHNSON;
  if (name == "logsinh") return TransformFamily::LOGSINH;
  throw std::invalid_argument("no compiled fit for a '" + name +
                              "' transform (boxcox, yeojohnson and logsinh have one)");
}

TransformLikelihood::TransformLikelihood(TransformFamily family, CensoredCells cells)
    : m_family(family), m_cells(std::move(cells)) {
  if (m_cells.observed.size() < 2)
    throw std::invalid_argument("a transform fit needs at least two observed cells, got " +
                                std::to_string(m_cells.observed.size()));
  // The data's magnitude and how far below zero the cells reach, over the
  // observed cells and the limits in use.
  double largest = 0.0, smallest = kInf;
  auto take = [&](double v) {
    largest = std::max(largest, std::fabs(v));
    smallest = std::min(smallest, v);
  };
  for (double v : m_cells.observed) take(v);
  if (m_cells.numLeft) take(m_cells.left);
  if (m_cells.numRight) take(m_cells.right);
  m_magnitude = largest;
  m_floor = std::max(-smallest / largest, 0.0);
  // The largest |log x| (Box-Cox) or log(1 + |x|) (Yeo-Johnson) of the
  // cells, and whether they all lie on one side of zero.
  bool negative = false, nonNegative = false;
  auto logOf = [&](double v) {
    const double L = m_family == TransformFamily::BOXCOX ? std::fabs(std::log(v)) : std::log1p(std::fabs(v));
    m_largestLog = std::max(m_largestLog, L);
    (v < 0 ? negative : nonNegative) = true;
  };
  if (m_family != TransformFamily::LOGSINH) {
    for (double v : m_cells.observed) logOf(v);
    // A Box-Cox left limit at or below zero goes to -inf (limitValue()).
    if (m_cells.numLeft && std::isfinite(m_cells.left) &&
        (m_family == TransformFamily::YEOJOHNSON || m_cells.left > 0))
      logOf(m_cells.left);
    if (m_cells.numRight && std::isfinite(m_cells.right)) logOf(m_cells.right);
  }
  m_oneSign = !(negative && nonNegative);
  m_negative = negative && !nonNegative;
}

bool TransformLikelihood::shifted(const double* p, double* shift) const {
  *shift = 0.0;
  if (m_family == TransformFamily::LOGSINH || !m_oneSign) return false;
  const double lambda = m_negative ? 2.0 - p[0] : p[0];
  if (!(std::fabs(lambda) * m_largestLog > 1.0)) return false;
  // g = (shifted g) - shift.
  *shift = m_negative ? -1.0 / lambda : 1.0 / lambda;
  return true;
}

int TransformLikelihood::dimension() const { return m_family == TransformFamily::LOGSINH ? 2 : 1; }

double TransformLikelihood::lower(int k) const {
  if (m_family != TransformFamily::LOGSINH) return kLambdaLow;
  return std::log(k == 0 ? kShiftLow : kBendLow);
}

double TransformLikelihood::upper(int k) const {
  if (m_family != TransformFamily::LOGSINH) return kLambdaHigh;
  return std::log(k == 0 ? kShiftHigh : kBendHigh);
}

void TransformLikelihood::params(const double* theta, double* out) const {
  if (m_family != TransformFamily::LOGSINH) {
    out[0] = theta[0];
    return;
  }
  const double b = std::exp(theta[1]) / m_magnitude;
  out[0] = (m_floor + std::exp(theta[0])) * m_magnitude * b;
  out[1] = b;
}

double TransformLikelihood::logLikelihood(const double* p, double loc, double scale) const {
  if (!(scale > 0)) return -kInf;
  const double logScale = std::log(scale);
  double ll = 0.0;
  for (double x : m_cells.observed) {
    const CellValue c = evaluate(m_family, x, p);
    const double z = (c.g - loc) / scale;
    ll += -0.5 * z * z - kLogSqrt2Pi - logScale + c.logJ;
  }
  if (m_cells.numLeft)
    ll += m_cells.numLeft * logNormalCdf((limitValue(m_family, m_cells.left, -1, p).g - loc) / scale);
  if (m_cells.numRight)
    ll += m_cells.numRight * logNormalCdf((loc - limitValue(m_family, m_cells.right, 1, p).g) / scale);
  return ll;
}

double TransformLikelihood::profile(const double* theta, double* gradient, double* loc,
                                    double* scale) const {
  const int dim = dimension();
  const int params_ = m_family == TransformFamily::LOGSINH ? 2 : 1;
  if (gradient) std::fill(gradient, gradient + dim, 0.0);
  double p[2] = {0.0, 0.0};
  params(theta, p);
  double shift;
  const bool shift_ = shifted(p, &shift);
  const std::size_t n = m_cells.observed.size();
  std::vector<CellValue> cells(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    cells[i] = evaluate(m_family, m_cells.observed[i], p, shift_);
    sum += cells[i].g;
  }
  const double c = sum / static_cast<double>(n);
  double ss = 0.0;
  for (const CellValue& v : cells) ss += (v.g - c) * (v.g - c);
  const double d = std::sqrt(ss / static_cast<double>(n));
  if (loc) *loc = std::numeric_limits<double>::quiet_NaN();
  if (scale) *scale = std::numeric_limits<double>::quiet_NaN();
  if (!(std::isfinite(c) && std::isfinite(d) && d > 0)) return -kInf;

  const CellValue gl = limitValue(m_family, m_cells.left, -1, p, shift_);
  const CellValue gr = limitValue(m_family, m_cells.right, 1, p, shift_);
  Tobit tobit{static_cast<double>(n), 0.0, 0.0, m_cells.numLeft, m_cells.numRight,
              (gl.g - c) / d, (gr.g - c) / d};
  for (const CellValue& v : cells) {
    const double z = (v.g - c) / d;
    tobit.s1 += z;
    tobit.s2 += z * z;
  }
  double gamma, delta;
  if (!tobit.maximise(gamma, delta)) return -kInf;
  const double m = c + d * (gamma / delta);
  const double s = d / delta;

  // The log-likelihood in data units at the optimal normal.
  const double logS = std::log(s);
  double ll = 0.0;
  double dp[2] = {0.0, 0.0};
  for (const CellValue& v : cells) {
    const double z = (v.g - m) / s;
    ll += -0.5 * z * z - kLogSqrt2Pi - logS + v.logJ;
    for (int k = 0; k < params_; ++k) dp[k] += v.dlogJ[k] - z / s * v.dg[k];
  }
  if (m_cells.numLeft) {
    const double u = (gl.g - m) / s;
    ll += m_cells.numLeft * logNormalCdf(u);
    if (std::isfinite(gl.g))
      for (int k = 0; k < params_; ++k) dp[k] += m_cells.numLeft * normalHazardLeft(u) / s * gl.dg[k];
  }
  if (m_cells.numRight) {
    const double u = (m - gr.g) / s;
    ll += m_cells.numRight * logNormalCdf(u);
    if (std::isfinite(gr.g))
      for (int k = 0; k < params_; ++k) dp[k] -= m_cells.numRight * normalHazardLeft(u) / s * gr.dg[k];
  }
  if (!std::isfinite(ll)) return -kInf;
  if (loc) *loc = m - shift;
  if (scale) *scale = s;
  if (gradient) {
    if (m_family == TransformFamily::LOGSINH) {
      // a = (floor + e^theta0) e^theta1, b = e^theta1 / s.
      gradient[0] = std::exp(theta[0]) * m_magnitude * p[1] * dp[0];
      gradient[1] = p[0] * dp[0] + p[1] * dp[1];
    } else {
      gradient[0] = dp[0];
    }
  }
  return ll;
}

double TransformLikelihood::refineOne(int best, const std::vector<double>& axis, double* theta,
                                      int& evaluations) const {
  // Brent's bounded minimisation of the negative profile between the best
  // grid point's neighbours (golden sections with parabolic steps).
  auto f = [&](double x) {
    ++evaluations;
    const double v = profile(&x, nullptr, nullptr, nullptr);
    return std::isfinite(v) ? -v : kInf;
  };
  double a = axis[std::max(best - 1, 0)];
  double b = axis[std::min(best + 1, static_cast<int>(axis.size()) - 1)];
  const double golden = 0.3819660112501051;
  const double xatol = 1e-10;
  double x = axis[best], w = x, v = x;
  double fx = f(x), fw = fx, fv = fx;
  double dstep = 0.0, e = 0.0;
  for (int iter = 0; iter < 200; ++iter) {
    const double xm = 0.5 * (a + b);
    const double tol1 = 1.4901161193847656e-08 * std::fabs(x) + xatol / 3.0;
    const double tol2 = 2.0 * tol1;
    if (std::fabs(x - xm) <= tol2 - 0.5 * (b - a)) break;
    bool golden_step = true;
    if (std::fabs(e) > tol1) {
      double r = (x - w) * (fx - fv);
      double q = (x - v) * (fx - fw);
      double pp = (x - v) * q - (x - w) * r;
      q = 2.0 * (q - r);
      if (q > 0.0) pp = -pp;
      q = std::fabs(q);
      const double etemp = e;
      e = dstep;
      if (std::fabs(pp) < std::fabs(0.5 * q * etemp) && pp > q * (a - x) && pp < q * (b - x)) {
        dstep = pp / q;
        const double u = x + dstep;
        if (u - a < tol2 || b - u < tol2) dstep = xm >= x ? tol1 : -tol1;
        golden_step = false;
      }
    }
    if (golden_step) {
      e = x >= xm ? a - x : b - x;
      dstep = golden * e;
    }
    const double u = std::fabs(dstep) >= tol1 ? x + dstep : x + (dstep >= 0 ? tol1 : -tol1);
    const double fu = f(u);
    if (fu <= fx) {
      if (u >= x) a = x; else b = x;
      v = w; fv = fw; w = x; fw = fx; x = u; fx = fu;
    } else {
      if (u < x) a = u; else b = u;
      if (fu <= fw || w == x) {
        v = w; fv = fw; w = u; fw = fu;
      } else if (fu <= fv || v == x || v == w) {
        v = u; fv = fu;
      }
    }
  }
  theta[0] = x;
  return -fx;
}

namespace {

// Maximises f over a box by projected BFGS: variables at a bound whose
// gradient points outwards are held there, the others take quasi-Newton
// steps, each projected into the box and shortened until it gains enough.
template <typename F>
double maximiseInBox(F&& f, int dim, const double* lo, const double* hi, double* x, int& evaluations) {
  std::array<double, 2> g{}, gn{}, xn{}, d{}, s{}, y{};
  std::array<double, 4> H{1, 0, 0, 1};
  double fx = f(x, g.data());
  ++evaluations;
  if (!std::isfinite(fx)) return fx;
  std::array<bool, 2> lastFree{true, true};
  for (int iter = 0; iter < 300; ++iter) {
    std::array<bool, 2> free{};
    double pg = 0.0;
    for (int k = 0; k < dim; ++k) {
      free[k] = !((x[k] <= lo[k] && g[k] < 0) || (x[k] >= hi[k] && g[k] > 0));
      if (free[k]) pg = std::max(pg, std::fabs(g[k]));
    }
    if (pg < 1e-10) break;
    if (free != lastFree) H = {1, 0, 0, 1};
    lastFree = free;
    // Ascent direction on the free variables.
    for (int k = 0; k < dim; ++k) {
      d[k] = 0.0;
      if (!free[k]) continue;
      for (int j = 0; j < dim; ++j)
        if (free[j]) d[k] += H[k * 2 + j] * g[j];
    }
    double slope = 0.0;
    for (int k = 0; k < dim; ++k) slope += d[k] * g[k];
    if (!(slope > 0)) {
      H = {1, 0, 0, 1};
      for (int k = 0; k < dim; ++k) d[k] = free[k] ? g[k] : 0.0;
    }
    // Steps of at most one unit of the log coordinates.
    double longest = 0.0;
    for (int k = 0; k < dim; ++k) longest = std::max(longest, std::fabs(d[k]));
    double t = longest > 1.0 ? 1.0 / longest : 1.0;
    bool accepted = false;
    double fn = -kInf;
    for (int half = 0; half < 50; ++half) {
      double gain = 0.0;
      for (int k = 0; k < dim; ++k) {
        xn[k] = std::min(std::max(x[k] + t * d[k], lo[k]), hi[k]);
        gain += g[k] * (xn[k] - x[k]);
      }
      fn = f(xn.data(), gn.data());
      ++evaluations;
      if (std::isfinite(fn) && fn >= fx + 1e-4 * gain) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    if (!accepted) break;
    double sy = 0.0, ss = 0.0;
    for (int k = 0; k < dim; ++k) {
      s[k] = xn[k] - x[k];
      y[k] = g[k] - gn[k];  // of the negative function
      sy += s[k] * y[k];
      ss += s[k] * s[k];
    }
    const double gained = fn - fx;
    for (int k = 0; k < dim; ++k) {
      x[k] = xn[k];
      g[k] = gn[k];
    }
    fx = fn;
    if (sy > 1e-12 * ss) {
      // BFGS update of the inverse Hessian of -f.
      std::array<double, 2> Hy{};
      for (int k = 0; k < dim; ++k)
        for (int j = 0; j < dim; ++j) Hy[k] += H[k * 2 + j] * y[j];
      double yHy = 0.0;
      for (int k = 0; k < dim; ++k) yHy += y[k] * Hy[k];
      const double rho = 1.0 / sy;
      for (int k = 0; k < dim; ++k)
        for (int j = 0; j < dim; ++j)
          H[k * 2 + j] += (1.0 + yHy * rho) * rho * s[k] * s[j] - rho * (Hy[k] * s[j] + s[k] * Hy[j]);
    }
    if (ss < 1e-26 && gained <= 1e-15 * (1.0 + std::fabs(fx))) break;
  }
  return fx;
}

}  // namespace

TransformEstimate TransformLikelihood::fit() const {
  TransformEstimate out;
  out.numParams = m_family == TransformFamily::LOGSINH ? 2 : 1;
  const int dim = dimension();
  double theta[2] = {0.0, 0.0};
  double best = -kInf;
  int evaluations = 0;
  if (dim == 1) {
    std::vector<double> axis(kLambdaGrid);
    for (int i = 0; i < kLambdaGrid; ++i)
      axis[i] = kLambdaLow + (kLambdaHigh - kLambdaLow) * i / (kLambdaGrid - 1);
    int at = -1;
    for (int i = 0; i < kLambdaGrid; ++i) {
      const double v = profile(&axis[i], nullptr, nullptr, nullptr);
      ++evaluations;
      if (std::isfinite(v) && (at < 0 || v > best)) {
        best = v;
        at = i;
      }
    }
    if (at >= 0) {
      theta[0] = axis[at];
      double refined;
      const double value = refineOne(at, axis, &refined, evaluations);
      if (value >= best) {
        best = value;
        theta[0] = refined;
      }
    }
  } else {
    std::vector<std::array<double, 3>> grid;  // value, theta0, theta1
    for (int i = 0; i < kShiftGrid; ++i)
      for (int j = 0; j < kBendGrid; ++j) {
        double t[2] = {lower(0) + (upper(0) - lower(0)) * i / (kShiftGrid - 1),
                       lower(1) + (upper(1) - lower(1)) * j / (kBendGrid - 1)};
        const double v = profile(t, nullptr, nullptr, nullptr);
        ++evaluations;
        if (std::isfinite(v)) grid.push_back({v, t[0], t[1]});
      }
    std::sort(grid.begin(), grid.end(), [](const auto& l, const auto& r) { return l[0] > r[0]; });
    const double lo[2] = {lower(0), lower(1)}, hi[2] = {upper(0), upper(1)};
    auto f = [&](const double* t, double* g) { return profile(t, g, nullptr, nullptr); };
    // The profile can run along a flat, curved ridge: the best few grid
    // points each start a search, and the best end wins.
    const std::size_t starts = std::min<std::size_t>(grid.size(), 3);
    for (std::size_t k = 0; k < starts; ++k) {
      double t[2] = {grid[k][1], grid[k][2]};
      const double v = maximiseInBox(f, 2, lo, hi, t, evaluations);
      if (v > best || (k == 0 && !std::isfinite(best))) {
        best = v;
        theta[0] = t[0];
        theta[1] = t[1];
      }
    }
    if (!grid.empty() && !(best >= grid[0][0])) {
      best = grid[0][0];
      theta[0] = grid[0][1];
      theta[1] = grid[0][2];
    }
  }
  params(theta, out.params);
  out.logLikelihood = profile(theta, nullptr, &out.loc, &out.scale);
  out.evaluations = evaluations + 1;
  return out;
}

}  // namespace zav

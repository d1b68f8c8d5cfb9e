#ifndef ZAVMODEL_TRANSFORMFIT_H
#define ZAVMODEL_TRANSFORMFIT_H

#include <string>
#include <vector>

namespace zav {

/** The transform families whose parameters are fitted by censored maximum likelihood. */
enum class TransformFamily { BOXCOX = 0, YEOJOHNSON = 1, LOGSINH = 2 };

/** One variable's cells reduced to what the likelihood needs. */
struct CensoredCells {
  std::vector<double> observed;  ///< values of the observed cells
  int numLeft = 0;               ///< cells at or below `left`
  int numRight = 0;              ///< cells at or above `right`
  double left = 0.0;             ///< left limit in data units (-inf: none)
  double right = 0.0;            ///< right limit in data units (+inf: none)
};

/** A fitted transform: its parameters and the normal of the transformed values. */
struct TransformEstimate {
  double params[2] = {0.0, 0.0};  ///< lambda; or a, b of log-sinh
  int numParams = 0;
  double loc = 0.0;               ///< mean of the transformed values
  double scale = 0.0;             ///< their standard deviation
  double logLikelihood = 0.0;     ///< in data units, the Jacobian included
  int evaluations = 0;            ///< profile likelihoods evaluated
};

/**
 * The censored log-likelihood of one variable's cells under a transform
 * family, profiled over the normal's location and scale, in the coordinates
 * the search works in:
 *
 * - Box-Cox and Yeo-Johnson: theta = (lambda), in [-3, 3];
 * - log-sinh: theta = (log of the distance of the domain's lower end -a/b
 *   below the smallest cell, or below zero if every cell is positive, and
 *   log b), both relative to the data's magnitude s (the largest absolute
 *   value of the observed cells and the limits in use): theta0 in
 *   [log 1e-4, log 1e2], theta1 in [log 1e-2, log 1e2].
 *
 * Observed cells contribute log phi((g(x) - m) / s) - log s + log g'(x),
 * left-censored ones log Phi((g(left) - m) / s), right-censored ones
 * log Phi((m - g(right)) / s).
 */
class TransformLikelihood {
 public:
  /** @throw std::invalid_argument for fewer than two observed cells */
  TransformLikelihood(TransformFamily family, CensoredCells cells);

  int dimension() const;
  double lower(int k) const;
  double upper(int k) const;

  /** The transform's parameters (lambda, or a and b) at theta. */
  void params(const double* theta, double* out) const;

  /**
   * The profile log-likelihood at theta (-inf where no normal fits), its
   * gradient in theta when `gradient` is not null (by the envelope theorem:
   * the partial derivatives at the optimal location and scale), and that
   * location and scale.
   */
  double profile(const double* theta, double* gradient, double* loc, double* scale) const;

  /** The log-likelihood at the parameters `params` with the normal's loc and scale. */
  double logLikelihood(const double* params, double loc, double scale) const;

  /** The maximum over the search box: a grid, then a refinement from its best points. */
  TransformEstimate fit() const;

 private:
  // Whether the powers are computed shifted by a constant at these
  // parameters, and the shift (see evaluate()).
  bool shifted(const double* params, double* shift) const;
  double refineOne(int best, const std::vector<double>& axis, double* theta, int& evaluations) const;

  TransformFamily m_family;
  CensoredCells m_cells;
  double m_magnitude = 1.0;  // s
  double m_floor = 0.0;      // how far below zero the smallest cell lies, relative to s
  double m_largestLog = 0.0; // the largest |log x| (or log(1 + |x|)) of the cells
  bool m_oneSign = true;     // whether the cells all lie on one side of zero
  bool m_negative = false;   // and that side is below zero
};

/** The family of a name: "boxcox", "yeojohnson" or "logsinh". @throw std::invalid_argument otherwise */
TransformFamily transformFamily(const std::string& name);

}  // namespace zav

#endif  // ZAVMODEL_TRANSFORMFIT_H

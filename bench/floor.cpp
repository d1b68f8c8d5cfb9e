/*
 * Runs a Gibbs chain over a normal table with censored and missing cells. The constructor sets the
 * starting values and sizes the buffers; iterate() then draws a precision matrix from the
 * filled-in table, a mean given its inverse, and new values for the non-observed cells given both.
 * Those values go back into m_z, from which the next iteration starts. All draws share m_rng, so
 * adding, dropping or moving one changes what follows.
 */
#include "floor.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace zavbench {

namespace {

constexpr int OBSERVED = 1;
constexpr int LEFTCENSORED = 2;
constexpr int MISSING = 3;

}  // namespace

// The matrix sizes use m_n and m_T, which therefore have to stay declared before the matrices in
// the class.
FloorChain::FloorChain(const Eigen::MatrixXd& data, const Eigen::MatrixXi& flags, const Eigen::VectorXd& left,
                       const Eigen::VectorXd& right, int seed, int keptSlots)
    : m_rng(seed),
      m_n(static_cast<int>(data.rows())),
      m_T(static_cast<int>(data.cols())),
      m_data(data),
      m_left(left),
      m_right(right),
      m_cells(static_cast<std::size_t>(m_n)),
      m_z(data),
      m_rowMean(m_n),
      m_centered(m_n, m_T),
      m_scatter(m_n, m_n),
      m_scaleFactor(m_n, m_n),
      m_normals(m_T - 1, m_n),
      m_gram(m_n, m_n),
      m_product(m_n, m_n),
      m_precision(m_n, m_n),
      m_inverse(m_n, m_n),
      m_covFactor(m_n, m_n),
      m_v(m_n, m_n),
      m_regression(m_n, m_n),
      m_condSd(m_n),
      m_normal(m_n),
      m_mu(m_n),
      m_llt(m_n),
      m_keptV(static_cast<std::size_t>(keptSlots), Eigen::MatrixXd::Zero(m_n, m_n)),
      m_keptMu(static_cast<std::size_t>(keptSlots), Eigen::VectorXd::Zero(m_n)) {
  for (int j = 0; j < m_n; ++j) {
    double sum = 0.0;
    int count = 0;
    for (int k = 0; k < m_T; ++k) {
      // A flag other than these three constants is stored too and takes the right-censored branch
      // of iterate().
      if (flags(j, k) != OBSERVED) m_cells[j].push_back({k, flags(j, k)});
      if (flags(j, k) != MISSING) {
        sum += data(j, k);
        ++count;
      }
    }
    // Missing cells start at the mean of the rest of their row, censored cells included at their
    // value in data: 1, missing, 3 starts as 1, 2, 3.
    for (int k = 0; k < m_T; ++k)
      if (flags(j, k) == MISSING) m_z(j, k) = sum / count;
  }
}

void FloorChain::run(int iterations) {
  for (int i = 0; i < iterations; ++i) iterate(i);
}

bool FloorChain::lowerFactorOfInverse(const Eigen::MatrixXd& m, Eigen::MatrixXd& factor) {
  // With m in reverse order factored as M M', m = U U' with U = M reversed
  // (upper triangular), so m^-1 = U^-T U^-1 and U^-T is lower triangular.
  m_llt.compute(m.reverse());
  // On failure `factor` keeps its previous content.
  if (m_llt.info() != Eigen::Success) return false;
  m_inverse.setIdentity();
  m_llt.matrixL().solveInPlace(m_inverse);
  factor = m_inverse.transpose().reverse();
  return true;
}

void FloorChain::iterate(int i) {
  const int n = m_n;
  const int T = m_T;

  m_rowMean.noalias() = m_z.rowwise().sum() / static_cast<double>(T);
  m_centered.noalias() = m_z.colwise() - m_rowMean;
  m_scatter.setZero();
  // Upper triangle: the factorisation reads m in reverse order.
  m_scatter.selfadjointView<Eigen::Upper>().rankUpdate(m_centered);
  lowerFactorOfInverse(m_scatter, m_scaleFactor);

  // Wishart draw L A A' L' with scale L L' = S^-1, A filled row by row:
  // column r of m_normals is row r of A.
  for (int attempt = 1;; ++attempt) {
    double* a = m_normals.data();
    const Eigen::Index count = m_normals.size();
    // Every attempt draws a full new set of n (T - 1) normals, so a retry moves the stream on.
    for (Eigen::Index c = 0; c < count; ++c) a[c] = m_rng.randNormal();
    m_gram.setZero();
    m_gram.selfadjointView<Eigen::Lower>().rankUpdate(m_normals.transpose());
    m_gram.triangularView<Eigen::StrictlyUpper>() = m_gram.transpose();
    m_product.noalias() = m_scaleFactor.triangularView<Eigen::Lower>() * m_gram;
    m_precision.noalias() = m_product * m_scaleFactor.transpose().triangularView<Eigen::Upper>();
    // The test also yields the factor F of V = P^-1, used below for both V and the mean. The
    // finiteness check is needed because the factorisation can succeed on NaN.
    if (lowerFactorOfInverse(m_precision, m_covFactor) && m_precision.allFinite()) break;
    if (attempt == 10) throw std::runtime_error("no positive definite precision matrix in ten attempts");
  }
  m_v.setZero();
  m_v.selfadjointView<Eigen::Lower>().rankUpdate(m_covFactor);
  m_v.triangularView<Eigen::StrictlyUpper>() = m_v.transpose();

  for (int j = 0; j < n; ++j) m_normal(j) = m_rng.randNormal();
  // F z has covariance V; dividing by sqrt(T) gives the mean's covariance V / T.
  m_mu.noalias() = m_covFactor.triangularView<Eigen::Lower>() * m_normal;
  m_mu = m_rowMean + m_mu * (1.0 / std::sqrt(static_cast<double>(T)));

  // Regression of variable j on the others: -P(j, .) / P(j, j) without j.
  for (int j = 0; j < n; ++j) {
    // For P = [2 -1; -1 2], variable 0 gets coefficient 0.5 on variable 1 and standard deviation
    // sqrt(1/2), about 0.71. The zeroed diagonal keeps a cell's old value out of its own
    // conditional mean.
    const double pjj = m_precision(j, j);
    m_condSd(j) = std::sqrt(1.0 / pjj);
    m_regression.col(j) = m_precision.col(j) / -pjj;
    m_regression(j, j) = 0.0;
  }
  m_centered.noalias() = m_z.colwise() - m_mu;
  for (int j = 0; j < n; ++j) {
    const double mu = m_mu(j);
    const double sd = m_condSd(j);
    for (const Cell& cell : m_cells[j]) {
      const int k = cell.period;
      const double mean = mu + m_regression.col(j).dot(m_centered.col(k));
      double value;
      if (cell.flag == MISSING) {
        value = m_rng.randNormal(mean, sd);
      } else if (cell.flag == LEFTCENSORED) {
        // Inverse-CDF draw below the threshold: with the threshold at the mean and a uniform of
        // 0.5, p = 0.25 and the value is mean - 0.67 sd. A tiny p takes the threshold itself,
        // since the quantile runs to minus infinity at 0.
        const double p = m_rng.normalCdf((m_left(j) - mean) / sd) * m_rng.randUniform();
        value = p < 1e-6 ? m_left(j) : mean + sd * m_rng.normalQuantile(p);
      } else {
        const double u = m_rng.randUniform();
        // Here p is the upper tail probability, hence the quantile of 1 - p.
        const double p = u * (1.0 - m_rng.normalCdf((m_right(j) - mean) / sd));
        value = p < 1e-6 ? m_right(j) : mean + sd * m_rng.normalQuantile(1.0 - p);
      }
      m_z(j, k) = value;
      // Later variables of the same period must condition on this new value, not the old one.
      m_centered(j, k) = value - mu;
    }
  }

  // Without slots nothing is kept, and the modulo by zero is avoided.
  if (!m_keptV.empty()) {
    const std::size_t slot = static_cast<std::size_t>(i) % m_keptV.size();
    m_keptV[slot] = m_v;
    m_keptMu[slot] = m_mu;
  }
}

}  // namespace zavbench

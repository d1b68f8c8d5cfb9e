/*
 * Gibbs sampling for a multivariate normal table (variables in rows, periods in columns) whose
 * cells may be observed, missing or censored. sample() checks the inputs, fills missing cells with
 * row means, then repeats three steps: covariance from the completed table, mean given that
 * covariance, and non-observed cells given both. The steps talk through m_currentZ, m_currentV and
 * m_currentMu, so their order matters. Draws after the burn-in become m_v and m_mu. predict()
 * replays those stored draws on a new table and runs only the cell step, so it needs an earlier
 * sample() or setV() and setMu().
 */
#include "ZavG.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "Errors.h"

namespace zav {

namespace {

// Goes through an LU factorisation with partial pivoting, which gives no signal for a singular
// matrix, so m must be square and invertible.
MatrixXd inverse(const MatrixXd& m) {
  MatrixXd inv = Eigen::PartialPivLU<MatrixXd>(m).inverse();
  return inv;
}

}  // namespace

// The stream is kept as a pointer and written to at once, so out must not be null and must outlive
// the model.
ZavG::ZavG(int numVars, int burnIn, int chainLength, int randomSeed, std::ostream* out)
    : m_distFactory(randomSeed),
      m_numVars(numVars),
      m_numTimePeriods(0),
      m_numSamplesToBurn(burnIn),
      m_numSamplesToKeep(keptSampleCount(chainLength, burnIn)),
      m_chainLength(chainLength),
      m_out(out) {
  // Set before any draw, so that the Wishart retry lines go to the same stream as the model's own
  // messages.
  m_distFactory.setOutput(m_out);
  *m_out << "\tThe number of variables is " << m_numVars << std::endl;
  *m_out << "\tThe length of the Markov chain is " << m_chainLength << std::endl;
  // With a negative burn-in the kept slots would run ahead of the chain and
  // the leading ones would never be written.
  if (m_numSamplesToBurn < 0)
    throw std::invalid_argument("burn-in must not be negative, got " + std::to_string(m_numSamplesToBurn));
  // A negative count becomes a huge size_t here, which std::vector refuses
  // with a length_error before anything is allocated.
  m_order = std::vector<int>(static_cast<std::size_t>(m_numVars));
  // Starts as 0, 1, ..., n - 1; later shuffles permute this same vector, so each sweep starts from
  // the previous sweep's order.
  for (int i = 0; i < m_numVars; ++i) m_order[i] = i;
  m_v = VectorMatD(static_cast<std::size_t>(m_numSamplesToKeep), MatrixXd::Zero(m_numVars, m_numVars));
  m_mu = VectorVecD(static_cast<std::size_t>(m_numSamplesToKeep), VectorXd::Zero(m_numVars));
}

ZavG::~ZavG() = default;

// Runs in the constructor's initialiser list, before burn-in is known to be non-negative. The
// subtraction is done in 64 bits and then clamped: a chain of 100 with burn-in 20 gives 80, while
// a chain of 10 with burn-in -2147483648 gives 2147483658, cut to 2147483647.
int ZavG::keptSampleCount(int chainLength, int burnIn) {
  const long long count = static_cast<long long>(chainLength) - burnIn;
  return static_cast<int>(std::clamp<long long>(count, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

void ZavG::setMu(VectorVecD mu) { m_mu = std::move(mu); }
const VectorVecD& ZavG::getMu() const { return m_mu; }
void ZavG::setV(VectorMatD v) { m_v = std::move(v); }
const VectorMatD& ZavG::getV() const { return m_v; }
void ZavG::setNumSamplesToBurn(int numSamplesToBurn) { m_numSamplesToBurn = numSamplesToBurn; }
int ZavG::getNumSamplesToBurn() { return m_numSamplesToBurn; }
// Changes the number only. m_v and m_mu keep their sizes, and sample() fills as many slots as
// those vectors have, whatever this count says.
void ZavG::setNumSamplesToKeep(int numSamplesToKeep) { m_numSamplesToKeep = numSamplesToKeep; }
int ZavG::getNumSamplesToKeep() { return m_numSamplesToKeep; }
void ZavG::setChainLength(int chainLength) { m_chainLength = chainLength; }
int ZavG::getChainLength() { return m_chainLength; }
void ZavG::setNumVars(int numVars) { m_numVars = numVars; }
int ZavG::getNumVars() { return m_numVars; }
void ZavG::setNumTimePeriods(int numTimePeriods) { m_numTimePeriods = numTimePeriods; }
int ZavG::getNumTimePeriods() { return m_numTimePeriods; }

std::ostream& ZavG::output() { return *m_out; }
Progress& ZavG::progress() { return m_progress; }
// The seed given to the constructor does not reach the visit order, so a repeatable run needs this
// one fixed as well.
void ZavG::setOrderSeed(std::uint32_t orderSeed) { m_visitOrder.seed(orderSeed); }

// Undoes the last completed sample(), whose final swap left the earlier draws in the m_next
// buffers. A second call swaps the newer draws back in.
void ZavG::restorePreviousSamples() {
  m_v.swap(m_nextV);
  m_mu.swap(m_nextMu);
}

// Reads m_numTimePeriods, so setNumTimePeriods() has to come first. Thresholds need one row per
// variable and at least one column, of which only column 0 is used.
void ZavG::checkInputs() {
  // The table must also match the model: with fewer rows than variables, or
  // short threshold columns, the chain would read outside the matrices.
  if (m_inputData.rows() != m_inputDataFlags.rows() ||
      m_inputData.cols() != m_inputDataFlags.cols() || m_inputData.rows() != m_numVars ||
      m_leftCensorThresholds.rows() < m_numVars || m_rightCensorThresholds.rows() < m_numVars ||
      (m_numVars > 0 && (m_leftCensorThresholds.cols() < 1 || m_rightCensorThresholds.cols() < 1))) {
    *m_out << m_inputData.rows() << std::endl;
    *m_out << m_inputDataFlags.rows() << std::endl;
    *m_out << m_inputData.cols() << std::endl;
    *m_out << m_inputDataFlags.cols() << std::endl;
    printAndThrow<std::invalid_argument>(*m_out, message::kInputSize);
  }
  for (int i = 0; i < m_numVars; ++i) {
    for (int j = 0; j < m_numTimePeriods; ++j) {
      const int flag = m_inputDataFlags(i, j);
      // The range test relies on the flag values running without gaps from OBSERVED to
      // RIGHTCENSORED.
      if (flag < OBSERVED || flag > RIGHTCENSORED) printAndThrow<std::invalid_argument>(*m_out, message::kIllegalFlag);
    }
  }
}

// Gives the chain its starting table. Censored cells count towards the mean with their recorded
// value and keep it as their start; only missing cells are replaced. For a row 1, missing, 3 the
// missing cell starts at 2.
void ZavG::replaceMissingWithMean() {
  m_currentZ = m_inputData;
  for (int i = 0; i < m_numVars; ++i) {
    double sum = 0.0;
    int count = 0;
    for (int j = 0; j < m_numTimePeriods; ++j) {
      if (m_inputDataFlags(i, j) != MISSING) {
        sum += m_inputData(i, j);
        ++count;
      }
    }
    // Guards the division below. A table with variables but no periods ends here too, at variable
    // 0.
    if (count == 0) throw std::runtime_error(message::kAllMissing + std::to_string(i));
    const double mean = sum / count;
    for (int j = 0; j < m_numTimePeriods; ++j)
      if (m_inputDataFlags(i, j) == MISSING) m_currentZ(i, j) = mean;
  }
}

// Joins the parts before and after the removed index: dropping element 1 of (a, b, c) takes a head
// of 1 and a tail of 1, giving (a, c).
VectorXd ZavG::removeVectorElement(const VectorXd& vec, int elementToRemove) const {
  const Eigen::Index size = vec.size() - 1;
  VectorXd result(size);
  result.head(elementToRemove) = vec.head(elementToRemove);
  result.tail(size - elementToRemove) = vec.tail(size - elementToRemove);
  return result;
}

// Moves the rows below up by one and cuts off the last. The eval() is needed because source and
// target overlap, and conservativeResize() keeps the remaining values where resize() would not.
// For the last row there is nothing to move.
void removeRow(MatrixXd& matrix, unsigned int rowToRemove) {
  const Eigen::Index numRows = matrix.rows() - 1;
  const Eigen::Index numCols = matrix.cols();
  const Eigen::Index row = rowToRemove;
  if (row < numRows)
    matrix.block(row, 0, numRows - row, numCols) = matrix.block(row + 1, 0, numRows - row, numCols).eval();
  matrix.conservativeResize(numRows, numCols);
}

void removeColumn(MatrixXd& matrix, unsigned int colToRemove) {
  const Eigen::Index numRows = matrix.rows();
  const Eigen::Index numCols = matrix.cols() - 1;
  const Eigen::Index col = colToRemove;
  if (col < numCols)
    matrix.block(0, col, numRows, numCols - col) = matrix.block(0, col + 1, numRows, numCols - col).eval();
  matrix.conservativeResize(numRows, numCols);
}

void ZavG::sample(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                  MatrixXd rightCensorThresholds) {
  m_inputData = std::move(inputData);
  m_inputDataFlags = std::move(inputDataFlags);
  m_leftCensorThresholds = std::move(leftCensorThresholds);
  m_rightCensorThresholds = std::move(rightCensorThresholds);
  setNumTimePeriods(static_cast<int>(m_inputData.cols()));
  checkInputs();
  replaceMissingWithMean();
  *m_out << "\tSampling using " << m_numTimePeriods << " time periods" << std::endl;

  // New draws go into separate buffers, so an exception in the middle of the chain leaves m_v and
  // m_mu as they were.
  m_nextV.resize(m_v.size());
  m_nextMu.resize(m_mu.size());
  for (int i = 0; i < m_chainLength; ++i) {
    m_progress.step(i);
    // The covariance comes first because it depends only on m_currentZ, which
    // replaceMissingWithMean() has filled; no starting covariance or mean is needed.
    sampleV();
    sampleMu();
    sampleZ();
    if (i >= m_numSamplesToBurn) {
      // With burn-in 20 and chain length 100, iteration 20 goes to slot 0 and iteration 99 to slot
      // 79. The size checks matter when setV(), setMu() or the count setters have made the lengths
      // disagree.
      const std::size_t slot = static_cast<std::size_t>(i - m_numSamplesToBurn);
      if (slot < m_nextV.size()) m_nextV[slot] = m_currentV;
      if (slot < m_nextMu.size()) m_nextMu[slot] = m_currentMu;
    }
  }
  // Slots the chain did not reach keep what they held.
  const std::size_t written =
      static_cast<std::size_t>(std::max<long long>(static_cast<long long>(m_chainLength) - m_numSamplesToBurn, 0));
  for (std::size_t slot = written; slot < m_v.size(); ++slot) m_nextV[slot] = m_v[slot];
  for (std::size_t slot = written; slot < m_mu.size(); ++slot) m_nextMu[slot] = m_mu[slot];
  m_v.swap(m_nextV);
  m_mu.swap(m_nextMu);
}

// Draws the precision matrix from a Wishart with the inverse scatter matrix as scale and T - 1
// degrees of freedom, then inverts it to get the covariance. Centring costs one degree of freedom,
// so the n x n scatter matrix can only be invertible when T - 1 is at least n.
void ZavG::sampleV() {
  MatrixXd Z_mean = m_currentZ.rowwise().mean();
  MatrixXd Z_minus_z_mean = m_currentZ.colwise() - Z_mean.col(0);
  MatrixXd scale = Z_minus_z_mean * Z_minus_z_mean.transpose();
  MatrixXd mat_s_inv = inverse(scale);
  MatrixXd matV_inv = m_distFactory.randWishart(mat_s_inv, m_numTimePeriods - 1);
  m_currentV = inverse(matV_inv);
}

// The mean of T periods has covariance V / T around the row means, so this must follow sampleV()
// and use the covariance just drawn.
void ZavG::sampleMu() {
  VectorXd meanZ = m_currentZ.rowwise().mean();
  MatrixXd scaledV = m_currentV / static_cast<double>(m_numTimePeriods);
  m_currentMu = m_distFactory.randMultivariateNormal(meanZ, scaledV);
}

void ZavG::sampleZ() {
  shuffleOrder();
  if (m_perCellSweep)
    sweepPerCell();
  else
    sweep();
}

void ZavG::shuffleOrder() {
  // The visit order is deliberately outside the configured seed.
  m_visitOrder.shuffle(m_order);
}

// Here j is the variable, not the period. The default branch relies on the sweeps passing no
// observed cell and on checkInputs() having refused unknown flags.
double ZavG::imputeCell(int flag, int j, double condMean, double condStdev) {
  switch (flag) {
    case LEFTCENSORED:
      return imputeLeftCensored(condMean, condStdev, m_leftCensorThresholds(j, 0));
    case MISSING:
      return m_distFactory.randNormal(condMean, condStdev);
    default:  // RIGHTCENSORED
      return imputeRightCensored(condMean, condStdev, m_rightCensorThresholds(j, 0));
  }
}

// Redraws each non-observed cell from its normal distribution given the other variables in the
// same period. Values are written back at once, so variables later in m_order condition on the new
// values of earlier ones.
void ZavG::sweep() {
  const int n = static_cast<int>(m_currentV.rows());
  const int T = static_cast<int>(m_currentZ.cols());
  // m_currentV and m_currentMu are fixed for the whole sweep, so the
  // precision matrix and each variable's regression row are computed once
  // here rather than per variable and per cell.
  MatrixXd currentV_inv = inverse(m_currentV);
  VectorXd diff(std::max(n - 1, 0));
  MatrixXd deviation(1, 1);
  for (const int j : m_order) {
    // The conditional variance is the reciprocal of the precision's diagonal entry. With two
    // unit-variance variables and covariance 0.5 that entry is 1 / 0.75, so the standard deviation
    // is sqrt(0.75), about 0.866.
    const double condStdev = std::sqrt(1.0 / currentV_inv(j, j));
    MatrixXd row;
    bool haveRow = false;
    for (int k = 0; k < T; ++k) {
      const int flag = m_inputDataFlags(j, k);
      if (flag == OBSERVED) {
        m_currentZ(j, k) = m_inputData(j, k);
      } else if (flag == LEFTCENSORED || flag == MISSING || flag == RIGHTCENSORED) {
        // Computed at the first cell that needs it, so a fully observed variable costs no extra
        // inversion.
        if (!haveRow) {
          row = regressionRow(j, m_currentV);
          haveRow = true;
        }
        const double condMean =
            conditionalMeanFromRow(j, row, m_currentMu, m_currentZ.col(k), diff, deviation);
        m_currentZ(j, k) = imputeCell(flag, j, condMean, condStdev);
      }
    }
  }
}

// Same formulas and same order of draws as sweep(), but the matrix work is repeated for each
// variable and cell instead of being shared.
void ZavG::sweepPerCell() {
  const int T = static_cast<int>(m_currentZ.cols());
  for (const int j : m_order) {
    MatrixXd currentV_inv = inverse(m_currentV);
    const double condStdev = std::sqrt(1.0 / currentV_inv(j, j));
    for (int k = 0; k < T; ++k) {
      const int flag = m_inputDataFlags(j, k);
      if (flag == OBSERVED) {
        m_currentZ(j, k) = m_inputData(j, k);
      } else if (flag == LEFTCENSORED || flag == MISSING || flag == RIGHTCENSORED) {
        VectorXd a = m_currentZ.col(k);
        const double condMean = conditionalMean(j, m_currentV, m_currentMu, a);
        m_currentZ(j, k) = imputeCell(flag, j, condMean, condStdev);
      }
    }
  }
}

// Computes mu_i + C12 C22^-1 (a - mu), where C12 is row i of cov without its own entry and C22 is
// cov without row and column i. The value a(i) itself is ignored.
double ZavG::conditionalMean(int i, MatrixXd& cov, VectorXd& mu, const VectorXd& a) {
  MatrixXd cov12 = cov.row(i);
  removeColumn(cov12, i);
  MatrixXd cov22 = cov;
  removeRow(cov22, i);
  removeColumn(cov22, i);
  MatrixXd cov22_inv = inverse(cov22);
  VectorXd diff = removeVectorElement(a, i) - removeVectorElement(mu, i);
  MatrixXd deviation = (cov12 * cov22_inv) * diff;
  return mu(i) + deviation(0, 0);
}

// The part of conditionalMean() that does not depend on the cell values, so it stays valid while
// cov is unchanged. For unit variances and covariance 0.5 between two variables it is the single
// number 0.5.
MatrixXd ZavG::regressionRow(int i, const MatrixXd& cov) {
  MatrixXd cov12 = cov.row(i);
  removeColumn(cov12, i);
  MatrixXd cov22 = cov;
  removeRow(cov22, i);
  removeColumn(cov22, i);
  MatrixXd cov22_inv = inverse(cov22);
  MatrixXd row = cov12 * cov22_inv;
  return row;
}

// The caller supplies diff with n - 1 elements and deviation as scratch space, which avoids
// allocating per cell. Indices above i shift down by one to match the row: for i = 1 of 3, diff
// holds the differences of variables 0 and 2.
double ZavG::conditionalMeanFromRow(int i, const MatrixXd& row, const VectorXd& mu,
                                    const Eigen::Ref<const VectorXd>& a, VectorXd& diff,
                                    MatrixXd& deviation) {
  const Eigen::Index m = mu.size();
  for (Eigen::Index k = 0; k < i; ++k) diff(k) = a(k) - mu(k);
  for (Eigen::Index k = i + 1; k < m; ++k) diff(k - 1) = a(k) - mu(k);
  deviation.noalias() = row * diff;
  return mu(i) + deviation(0, 0);
}

// Inverse-CDF draw from the normal cut off above censor: the uniform is scaled to the probability
// below the threshold. With mean 0, stdev 1, censor 0 and uniform 0.5, the probability is 0.25 and
// the result about -0.674.
double ZavG::imputeLeftCensored(double mean, double stdev, double censor) {
  const double uniformVal = m_distFactory.randUniform();
  const double cdfValue = m_distFactory.normalCdf((censor - mean) / stdev);
  const double augmentedValue = cdfValue * uniformVal;
  // So far out in the tail the threshold itself is returned, which also keeps a probability of 0,
  // whose quantile is minus infinity, out of the next step. The uniform has been consumed either
  // way.
  if (augmentedValue < 1e-6) return censor;
  const double imputed_value = mean + stdev * m_distFactory.normalQuantile(augmentedValue);
  return imputed_value;
}

// Mirror image of the left case, with probability counted from the upper end. With mean 0, stdev
// 1, censor 0 and uniform 0.5, the quantile is taken at 1 - 0.25 = 0.75, giving about 0.674.
double ZavG::imputeRightCensored(double mean, double stdev, double censor) {
  const double uniformVal = m_distFactory.randUniform();
  const double cdfValue = m_distFactory.normalCdf((censor - mean) / stdev);
  const double augmentedValue = uniformVal * (1.0 - cdfValue);
  if (augmentedValue < 1e-6) return censor;
  return mean + stdev * m_distFactory.normalQuantile(1.0 - augmentedValue);
}

// Overwrites the stored inputs and the current state, but leaves m_v and m_mu alone. Only period 0
// is returned, one column per sweep.
MatrixXd ZavG::predict(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                       MatrixXd rightCensorThresholds) {
  m_inputData = std::move(inputData);
  m_inputDataFlags = std::move(inputDataFlags);
  m_leftCensorThresholds = std::move(leftCensorThresholds);
  m_rightCensorThresholds = std::move(rightCensorThresholds);
  setNumTimePeriods(static_cast<int>(m_inputData.cols()));
  checkInputs();

  MatrixXd predZ = m_inputData;
  // Without a kept sample there is no mean to start the forecast cells from;
  // the callers then run no sweep either.
  if (!m_mu.empty() && m_numTimePeriods > 0) {
    for (int i = 0; i < m_numVars; ++i)
      if (m_inputDataFlags(i, 0) == MISSING) predZ(i, 0) = m_mu[0](i);
  }
  m_currentZ = predZ;

  MatrixXd predictions = MatrixXd::Zero(m_numVars, std::max(m_numSamplesToKeep, 0));
  // One sweep per stored draw at most, since each sweep needs both a mean and a covariance.
  const int numSweeps = static_cast<int>(
      std::min<std::size_t>(std::max(m_chainLength, 0), std::min(m_mu.size(), m_v.size())));
  for (int i = 0; i < numSweeps; ++i) {
    m_progress.step(i);
    m_currentMu = m_mu[i];
    m_currentV = m_v[i];
    sampleZ();
    // Burn-in is skipped again here, counted in stored draws. With chain length 500 and burn-in
    // 100 there are 400 draws and 400 columns: sweeps 100 to 399 fill columns 0 to 299, and the
    // last 100 stay zero.
    const int column = i - m_numSamplesToBurn;
    if (column >= 0 && column < predictions.cols() && m_numTimePeriods > 0)
      predictions.col(column) = m_currentZ.col(0);
  }
  return predictions;
}

}  // namespace zav

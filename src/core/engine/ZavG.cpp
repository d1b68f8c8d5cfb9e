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

// From this condition number of the scatter matrix on an iteration takes the
// general inverses (sampleVGeneral()).
constexpr double kNearlySingular = 1e8;

MatrixXd inverse(const MatrixXd& m) {
  MatrixXd inv = Eigen::PartialPivLU<MatrixXd>(m).inverse();
  return inv;
}

// Whether a matrix with this successful Cholesky factorisation L L' is
// nearly singular: the squared ratio of the largest to the smallest diagonal
// element of L, each a pivot between the smallest and the largest
// eigenvalue, is a lower bound of the condition number that allocates
// nothing to compute.
bool nearlySingular(const Eigen::LLT<MatrixXd>& llt) {
  const auto pivots = llt.matrixLLT().diagonal();
  if (pivots.size() == 0) return false;
  const double ratio = pivots.maxCoeff() / pivots.minCoeff();
  return !(ratio * ratio < kNearlySingular);
}

// Mirrors the lower triangle into the strict upper one.
void copyLowerToUpper(MatrixXd& m) {
  const Eigen::Index n = m.rows();
  for (Eigen::Index j = 1; j < n; ++j)
    for (Eigen::Index i = 0; i < j; ++i) m(i, j) = m(j, i);
}

// From the Cholesky factorisation M M' of a symmetric positive definite m
// taken with rows and columns in reverse order (LLT reads the lower triangle
// of the reversed matrix, i.e. the upper triangle of m): m = U U' with U = M reversed
// (upper triangular), so m^-1 = U^-T U^-1 and U^-T, M^-T reversed, is the
// lower Cholesky factor of m^-1.
void lowerFactorOfInverse(const Eigen::LLT<MatrixXd>& reversedLlt, MatrixXd& triangularInverse,
                          MatrixXd& factor) {
  triangularInverse.setIdentity(reversedLlt.rows(), reversedLlt.rows());
  reversedLlt.matrixL().solveInPlace(triangularInverse);
  factor = triangularInverse.transpose().reverse();
}

// The inverse of a symmetric positive definite m from its Cholesky factor L:
// m^-1 = L^-T L^-1, exactly symmetric. A matrix that is not positive
// definite gets the general inverse.
void symmetricInverse(const MatrixXd& m, Eigen::LLT<MatrixXd>& llt, MatrixXd& triangularInverse,
                      MatrixXd& result) {
  if (m.rows() == 0) {
    result.resize(0, 0);
    return;
  }
  llt.compute(m);
  if (llt.info() != Eigen::Success) {
    result = inverse(m);
    return;
  }
  triangularInverse.setIdentity(m.rows(), m.rows());
  llt.matrixL().solveInPlace(triangularInverse);
  result.setZero(m.rows(), m.rows());
  result.selfadjointView<Eigen::Lower>().rankUpdate(triangularInverse.transpose());
  copyLowerToUpper(result);
}

}  // namespace

ZavG::ZavG(int numVars, int burnIn, int chainLength, int randomSeed, std::ostream* out)
    : m_distFactory(randomSeed),
      m_numVars(numVars),
      m_numTimePeriods(0),
      m_numSamplesToBurn(burnIn),
      m_numSamplesToKeep(keptSampleCount(chainLength, burnIn)),
      m_chainLength(chainLength),
      m_out(out) {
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
  for (int i = 0; i < m_numVars; ++i) m_order[i] = i;
  m_v = VectorMatD(static_cast<std::size_t>(m_numSamplesToKeep), MatrixXd::Zero(m_numVars, m_numVars));
  m_mu = VectorVecD(static_cast<std::size_t>(m_numSamplesToKeep), VectorXd::Zero(m_numVars));
  // The spare slots a fit writes before it swaps them in: sized here, so a
  // fit allocates nothing per kept sample.
  m_nextV = m_v;
  m_nextMu = m_mu;
}

ZavG::~ZavG() = default;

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
void ZavG::setOrderSeed(std::uint32_t orderSeed) { m_visitOrder.seed(orderSeed); }

void ZavG::restorePreviousSamples() {
  m_v.swap(m_nextV);
  m_mu.swap(m_nextMu);
}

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
      if (flag < OBSERVED || flag > RIGHTCENSORED) printAndThrow<std::invalid_argument>(*m_out, message::kIllegalFlag);
    }
  }
}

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
    if (count == 0) throw std::runtime_error(message::kAllMissing + std::to_string(i));
    const double mean = sum / count;
    for (int j = 0; j < m_numTimePeriods; ++j)
      if (m_inputDataFlags(i, j) == MISSING) m_currentZ(i, j) = mean;
  }
}

VectorXd ZavG::removeVectorElement(const VectorXd& vec, int elementToRemove) const {
  const Eigen::Index size = vec.size() - 1;
  VectorXd result(size);
  result.head(elementToRemove) = vec.head(elementToRemove);
  result.tail(size - elementToRemove) = vec.tail(size - elementToRemove);
  return result;
}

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

void ZavG::setInputs(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                     MatrixXd rightCensorThresholds) {
  m_inputData = std::move(inputData);
  m_inputDataFlags = std::move(inputDataFlags);
  m_leftCensorThresholds = std::move(leftCensorThresholds);
  m_rightCensorThresholds = std::move(rightCensorThresholds);
  setNumTimePeriods(static_cast<int>(m_inputData.cols()));
  checkInputs();
}

void ZavG::sample(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                  MatrixXd rightCensorThresholds) {
  setInputs(std::move(inputData), std::move(inputDataFlags), std::move(leftCensorThresholds),
            std::move(rightCensorThresholds));
  replaceMissingWithMean();
  *m_out << "\tSampling using " << m_numTimePeriods << " time periods" << std::endl;

  m_nextV.resize(m_v.size());
  m_nextMu.resize(m_mu.size());
  for (int i = 0; i < m_chainLength; ++i) {
    m_progress.step(i);
    sampleV();
    sampleMu();
    sampleZ();
    if (i >= m_numSamplesToBurn) {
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

void ZavG::sampleV() {
  ChainWork& w = m_work;
  const Eigen::Index n = m_currentZ.rows();
  w.rowMean.noalias() = m_currentZ.rowwise().mean();
  w.centered.noalias() = m_currentZ.colwise() - w.rowMean;
  // The upper triangle of S, which is the lower one of S in reverse order.
  w.scatter.setZero(n, n);
  if (n == 0) {
    sampleVGeneral();
    return;
  }
  w.scatter.selfadjointView<Eigen::Upper>().rankUpdate(w.centered);
  // The Wishart scale is the inverse of the scatter matrix S; its lower
  // Cholesky factor comes from S's factorisation in reverse order.
  w.llt.compute(w.scatter.reverse());
  if (w.llt.info() != Eigen::Success || nearlySingular(w.llt)) {
    sampleVGeneral();
    return;
  }
  lowerFactorOfInverse(w.llt, w.triangularInverse, w.scaleFactor);
  m_distFactory.randWishart(w.scaleFactor, m_numTimePeriods - 1, w.wishart);
  // The draw W is the precision matrix; the covariance W^-1 and its lower
  // Cholesky factor follow from the reverse-order factorisation of W that
  // tested it.
  lowerFactorOfInverse(w.wishart.llt, w.triangularInverse, w.covFactor);
  m_currentV.setZero(n, n);
  m_currentV.selfadjointView<Eigen::Lower>().rankUpdate(w.covFactor);
  copyLowerToUpper(m_currentV);
  w.precision = w.wishart.draw;
  w.precisionOf = m_currentV;
}

void ZavG::sampleVGeneral() {
  // A scatter matrix that is singular (no more time periods than variables,
  // a constant variable) or nearly so. The latter is where a chain over a
  // table with many imputed cells can drift: when every time period has an
  // imputed cell in some combination of the variables, the imputations can
  // shrink that combination's variance further at every iteration. The
  // general LU inverses of S and W, as computed before the Cholesky route,
  // carry rounding noise of about cond(W) times the machine epsilon into the
  // covariance and from there into the precision matrix of the sweep; that
  // noise stops the drift (the condition number of S stays near 1e8 to 1e9)
  // where exact factorisations would follow it until no Wishart draw is
  // positive definite any more. Such chains therefore keep this route.
  ChainWork& w = m_work;
  const MatrixXd scatter = w.scatter.selfadjointView<Eigen::Upper>();
  w.scaleFactor = Eigen::LLT<MatrixXd>(inverse(scatter)).matrixL();
  m_distFactory.randWishart(w.scaleFactor, m_numTimePeriods - 1, w.wishart);
  m_currentV = inverse(w.wishart.draw);
  w.covFactor = Eigen::LLT<MatrixXd>(m_currentV).matrixL();
  // The sweep inverts this covariance rather than take the draw.
  w.precisionOf.resize(0, 0);
}

// Runs right after sampleV(), on the same table: the row means and the
// Cholesky factor of m_currentV are the ones sampleV() left.
void ZavG::sampleMu() {
  ChainWork& w = m_work;
  const Eigen::Index n = m_currentZ.rows();
  w.normals.resize(n);
  m_currentMu.resize(n);
  if (n == 0) return;
  m_distFactory.fillNormal(w.normals.data(), n);
  // The lower factor of m_currentV / T is covFactor / sqrt(T).
  m_currentMu.noalias() = w.covFactor.triangularView<Eigen::Lower>() * w.normals;
  m_currentMu = w.rowMean + m_currentMu / std::sqrt(static_cast<double>(m_numTimePeriods));
}

void ZavG::sampleZ() {
  shuffleOrder();
  sweep();
}

void ZavG::shuffleOrder() {
  // The visit order is deliberately outside the configured seed.
  m_visitOrder.shuffle(m_order);
}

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

void ZavG::prepareSweep() {
  ChainWork& w = m_work;
  const Eigen::Index n = m_currentV.rows();
  // sampleV() leaves the precision matrix it drew; predict() sets kept
  // covariances, whose precision matrix is computed here.
  if (w.precisionOf.rows() != n || w.precisionOf.cols() != n || w.precisionOf != m_currentV) {
    symmetricInverse(m_currentV, w.llt, w.triangularInverse, w.precision);
    w.precisionOf = m_currentV;
  }
  // The regression of variable j on the others is -P(j, rest) / P(j, j) and
  // its residual variance 1 / P(j, j).
  w.regression.resize(n, n);
  w.condStdev.resize(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const double pjj = w.precision(j, j);
    w.condStdev(j) = std::sqrt(1.0 / pjj);
    w.regression.col(j) = w.precision.col(j) / -pjj;
    w.regression(j, j) = 0.0;
  }
  // The cells to impute, variable by variable, listed again whenever the
  // table's flags change (once per sample() or predict() call). Observed
  // cells are set to their input value here; nothing else writes them, so
  // the sweeps can pass them by.
  if (w.cellsOf.rows() != m_inputDataFlags.rows() || w.cellsOf.cols() != m_inputDataFlags.cols() ||
      w.cellsOf != m_inputDataFlags) {
    w.cellsOf = m_inputDataFlags;
    w.cellBegin.assign(1, 0);
    w.cellPeriod.clear();
    w.cellFlag.clear();
    const Eigen::Index T = m_currentZ.cols();
    for (Eigen::Index j = 0; j < n; ++j) {
      for (Eigen::Index k = 0; k < T; ++k) {
        const int flag = m_inputDataFlags(j, k);
        if (flag == OBSERVED) {
          m_currentZ(j, k) = m_inputData(j, k);
        } else if (flag == LEFTCENSORED || flag == MISSING || flag == RIGHTCENSORED) {
          w.cellPeriod.push_back(static_cast<int>(k));
          w.cellFlag.push_back(flag);
        }
      }
      w.cellBegin.push_back(static_cast<int>(w.cellPeriod.size()));
    }
  }
}

void ZavG::sweep() {
  ChainWork& w = m_work;
  const int n = static_cast<int>(m_currentV.rows());
  // m_currentV and m_currentMu are fixed for the whole sweep: the regression
  // rows are computed once, and the table is kept centred on the mean so that
  // a conditional mean is one dot product.
  prepareSweep();
  w.centered.noalias() = m_currentZ.colwise() - m_currentMu;
  for (const int j : m_order) {
    const double mu = m_currentMu(j);
    const double condStdev = w.condStdev(j);
    const auto before = w.regression.col(j).head(j);
    const auto after = w.regression.col(j).tail(n - j - 1);
    for (int c = w.cellBegin[j]; c < w.cellBegin[j + 1]; ++c) {
      const int k = w.cellPeriod[c];
      const auto others = w.centered.col(k);
      const double condMean = mu + (before.dot(others.head(j)) + after.dot(others.tail(n - j - 1)));
      const double value = imputeCell(w.cellFlag[c], j, condMean, condStdev);
      m_currentZ(j, k) = value;
      w.centered(j, k) = value - mu;
    }
  }
}

double ZavG::conditionalMean(int i, MatrixXd& cov, VectorXd& mu, const VectorXd& a) {
  const MatrixXd row = regressionRow(i, cov);
  VectorXd diff(std::max<Eigen::Index>(mu.size() - 1, 0));
  MatrixXd deviation(1, 1);
  return conditionalMeanFromRow(i, row, mu, a, diff, deviation);
}

MatrixXd ZavG::regressionRow(int i, const MatrixXd& cov) {
  const Eigen::Index m = cov.rows();
  Eigen::LLT<MatrixXd> llt;
  MatrixXd triangularInverse, precision;
  symmetricInverse(cov, llt, triangularInverse, precision);
  const double pii = precision(i, i);
  MatrixXd row(1, std::max<Eigen::Index>(m - 1, 0));
  for (Eigen::Index k = 0; k < i; ++k) row(0, k) = precision(i, k) / -pii;
  for (Eigen::Index k = i + 1; k < m; ++k) row(0, k - 1) = precision(i, k) / -pii;
  return row;
}

double ZavG::conditionalMeanFromRow(int i, const MatrixXd& row, const VectorXd& mu,
                                    const Eigen::Ref<const VectorXd>& a, VectorXd& diff,
                                    MatrixXd& deviation) {
  const Eigen::Index m = mu.size();
  for (Eigen::Index k = 0; k < i; ++k) diff(k) = a(k) - mu(k);
  for (Eigen::Index k = i + 1; k < m; ++k) diff(k - 1) = a(k) - mu(k);
  deviation.noalias() = row * diff;
  return mu(i) + deviation(0, 0);
}

double ZavG::imputeLeftCensored(double mean, double stdev, double censor) {
  const double uniformVal = m_distFactory.randUniform();
  const double cdfValue = m_distFactory.normalCdf((censor - mean) / stdev);
  const double augmentedValue = cdfValue * uniformVal;
  if (augmentedValue < 1e-6) return censor;
  const double imputed_value = mean + stdev * m_distFactory.normalQuantile(augmentedValue);
  return imputed_value;
}

double ZavG::imputeRightCensored(double mean, double stdev, double censor) {
  const double uniformVal = m_distFactory.randUniform();
  const double cdfValue = m_distFactory.normalCdf((censor - mean) / stdev);
  const double augmentedValue = uniformVal * (1.0 - cdfValue);
  if (augmentedValue < 1e-6) return censor;
  return mean + stdev * m_distFactory.normalQuantile(1.0 - augmentedValue);
}

MatrixXd ZavG::predict(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                       MatrixXd rightCensorThresholds) {
  return predict(std::move(inputData), std::move(inputDataFlags), std::move(leftCensorThresholds),
                 std::move(rightCensorThresholds), m_chainLength);
}

MatrixXd ZavG::predict(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                       MatrixXd rightCensorThresholds, int sweeps) {
  setInputs(std::move(inputData), std::move(inputDataFlags), std::move(leftCensorThresholds),
            std::move(rightCensorThresholds));

  MatrixXd predZ = m_inputData;
  // Without a kept sample there is no mean to start the forecast cells from;
  // the callers then run no sweep either.
  if (!m_mu.empty() && m_numTimePeriods > 0) {
    for (int i = 0; i < m_numVars; ++i)
      if (m_inputDataFlags(i, 0) == MISSING) predZ(i, 0) = m_mu[0](i);
  }
  m_currentZ = predZ;

  MatrixXd predictions = MatrixXd::Zero(m_numVars, std::max(m_numSamplesToKeep, 0));
  const int numSweeps = static_cast<int>(
      std::min<std::size_t>(std::max(sweeps, 0), std::min(m_mu.size(), m_v.size())));
  for (int i = 0; i < numSweeps; ++i) {
    m_progress.step(i);
    m_currentMu = m_mu[i];
    m_currentV = m_v[i];
    sampleZ();
    const int column = i - m_numSamplesToBurn;
    if (column >= 0 && column < predictions.cols() && m_numTimePeriods > 0)
      predictions.col(column) = m_currentZ.col(0);
  }
  return predictions;
}

}  // namespace zav

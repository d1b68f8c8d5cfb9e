/*
 * Drives the Gibbs model through plain row-major arrays: inputs are copied into Eigen matrices,
 * the model runs, and results are written to buffers the caller has already sized. A fit leaves
 * its kept means and covariances inside the model, and forecasting, climatology and density
 * calculations read them from there, so a fit has to come first. The model's chain length is
 * shared state that fits and forecasts set differently, hence each sets it before running. These
 * operations return 0 on completion and report failure by exception.
 */
#include "ZavWrapper.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/DistributionFactory.h"
#include "engine/Errors.h"

namespace zav {

// d2 is the row length: with d2 = 5, element (2, 3) is at 2 * 5 + 3 = 13. No bounds are checked.
int getIndexOf2dArrayInRowMajor(int i, int j, int d2) { return i * d2 + j; }

// d3 is the extent of j and d2 that of k, the fastest-varying index: with d3 = 4 and d2 = 5,
// element (1, 2, 3) is at (1 * 4 + 2) * 5 + 3 = 33.
int index_3d_row_major(int i, int j, int k, int d3, int d2) { return (i * d3 + j) * d2 + k; }

// Copies element by element because MatrixXd stores its columns contiguously while the array holds
// rows; `a` must hold d1 * d2 values.
MatrixXd row_major_to_matrixXd(double* a, int d1, int d2) {
  MatrixXd m(d1, d2);
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d2; ++j) m(i, j) = a[getIndexOf2dArrayInRowMajor(i, j, d2)];
  return m;
}

MatrixXi row_major_to_matrixXi(int* a, int d1, int d2) {
  MatrixXi m(d1, d2);
  for (int i = 0; i < d1; ++i)
    for (int j = 0; j < d2; ++j) m(i, j) = a[getIndexOf2dArrayInRowMajor(i, j, d2)];
  return m;
}

// Creates no model, so the methods that go through m_zavModelPtr need an object built by the other
// constructor.
ZavWrapper::ZavWrapper()
    : m_numVars(0),
      m_numSamplesToBurn(0),
      m_numSamplesToKeep(0),
      m_chainLength(0),
      m_randomSeed(0),
      m_out(&std::cout) {}

// The kept count comes from the same function the model uses, so both agree on the number of
// slots. Settings the model refuses, such as a negative burn-in, make this constructor throw too.
ZavWrapper::ZavWrapper(int numVars, int burnIn, int chainLength, int randomSeed, std::ostream* out)
    : m_numVars(numVars),
      m_numSamplesToBurn(burnIn),
      m_numSamplesToKeep(ZavG::keptSampleCount(chainLength, burnIn)),
      m_chainLength(chainLength),
      m_randomSeed(randomSeed),
      m_zavModelPtr(std::make_shared<ZavG>(numVars, burnIn, chainLength, randomSeed, out)),
      m_out(out) {}

ZavWrapper::~ZavWrapper() = default;

void ZavWrapper::setProgressHook(ProgressHook hook, void* context) {
  m_zavModelPtr->progress().setHook(hook, context);
}

void ZavWrapper::setOrderSeed(std::uint32_t orderSeed) { m_zavModelPtr->setOrderSeed(orderSeed); }

// The burn-in is taken off a second time because predict() discards its first burn-in sweeps: a
// chain of 1000 with burn-in 200 keeps 800 samples and yields 600 forecasts. The result is
// negative when the burn-in exceeds the kept count; the loops bounded by it then write nothing.
int ZavWrapper::numForecastSamples() const { return m_numSamplesToKeep - m_numSamplesToBurn; }

// Reads exactly m_numVars values into an n x 1 column, the shape the model expects for thresholds
// and for a table of one time period.
MatrixXd ZavWrapper::copyArrayToEigenMatrix(double* source) {
  MatrixXd m(m_numVars, 1);
  for (int i = 0; i < m_numVars; ++i) m(i, 0) = source[i];
  return m;
}

MatrixXi ZavWrapper::copyArrayToEigenMatrix(int* source) {
  MatrixXi m(m_numVars, 1);
  for (int i = 0; i < m_numVars; ++i) m(i, 0) = source[i];
  return m;
}

// Writes one row of numVars means per kept sample. All sizes are checked before the first write,
// so a mismatch throws with the target untouched.
void ZavWrapper::copyMuParamsIntoArray(const VectorVecD& source, double* target) {
  const int numSamples = static_cast<int>(source.size());
  const int numVars = source.empty() ? 0 : static_cast<int>(source[0].size());
  bool match = numSamples == m_numSamplesToKeep && (source.empty() || numVars == m_numVars);
  for (const VectorXd& mu : source) match = match && mu.size() == numVars;
  if (!match) printAndThrow<std::runtime_error>(*m_out, message::kWrapperDims);
  for (int i = 0; i < numSamples; ++i)
    for (int j = 0; j < numVars; ++j) target[getIndexOf2dArrayInRowMajor(i, j, numVars)] = source[i](j);
}

// Writes one row per sample holding the upper triangle, diagonal included, row by row; symmetry
// makes the rest redundant. For 3 variables numParams is 2 * 3 / 2 + 3 = 6, in the order 00, 01,
// 02, 11, 12, 22, and m, the start of each matrix row, goes 0, 3, 5.
void ZavWrapper::copyCovarianceParamsIntoArray(const VectorMatD& source, double* target) {
  const int numSamples = static_cast<int>(source.size());
  if (numSamples == 0) return;
  const int numVars = static_cast<int>(source[0].rows());
  const int numParams = (numVars - 1) * numVars / 2 + numVars;
  for (int k = 0; k < numSamples; ++k) {
    int m = 0;
    for (int i = 0; i < numVars; ++i) {
      for (int j = i; j < numVars; ++j)
        target[getIndexOf2dArrayInRowMajor(k, m + (j - i), numParams)] = source[k](i, j);
      m += numVars - i;
    }
  }
}

// Transposes on the way out: the model has one column per sample, the caller's array one row per
// sample. Trailing columns that predict() left at zero are not copied.
void ZavWrapper::copyForecasts(const MatrixXd& zavForecasts, double* forecasts) {
  const int count = std::min(numForecastSamples(), static_cast<int>(zavForecasts.cols()));
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < m_numVars; ++j)
      forecasts[getIndexOf2dArrayInRowMajor(i, j, m_numVars)] = zavForecasts(j, i);
}

// Shared body of both fitting calls. `thenWith` is the caller's remaining work, run inside the
// rollback scope so that its failure also undoes the fit.
template <typename Then>
void ZavWrapper::runChain(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                          double* rightCensorThresholds, double* muParameters,
                          double* covarianceParameters, Then thenWith) {
  Progress& progress = m_zavModelPtr->progress();
  progress.start(m_chainLength);
  // An earlier forecast may have left the model's chain length at the kept count, so the full
  // length is set again.
  m_zavModelPtr->setChainLength(m_chainLength);
  // The model keeps its one copy of the table, made here from the maps.
  m_zavModelPtr->sample(RowMajorMapD(obs, m_numVars, nobs), RowMajorMapI(cm, m_numVars, nobs),
                        copyArrayToEigenMatrix(leftCensorThresholds),
                        copyArrayToEigenMatrix(rightCensorThresholds));
  // sample() stays outside the try because it leaves the kept samples alone when it throws;
  // swapping then would bring in a half-written chain. Once it has completed, a later failure must
  // swap the previous samples back. Values already written to the caller's arrays are not undone.
  try {
    copyMuParamsIntoArray(m_zavModelPtr->getMu(), muParameters);
    copyCovarianceParamsIntoArray(m_zavModelPtr->getV(), covarianceParameters);
    thenWith(progress);
  } catch (...) {
    m_zavModelPtr->restorePreviousSamples();
    throw;
  }
}

int ZavWrapper::sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                             double* rightCensorThresholds, double* muParameters,
                             double* covarianceParameters) {
  runChain(obs, cm, nobs, leftCensorThresholds, rightCensorThresholds, muParameters,
           covarianceParameters, [](Progress& progress) { progress.finish(); });
  return 0;
}

int ZavWrapper::sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors,
                                        int* predictorFlags, double* leftCensorThresholds,
                                        double* rightCensorThresholds, double* muParameters,
                                        double* covarianceParameters, double* forecasts) {
  // An illegal predictor flag would otherwise only be found after a whole
  // chain had run.
  for (int i = 0; i < m_numVars; ++i)
    if (predictorFlags[i] < ZavG::OBSERVED || predictorFlags[i] > ZavG::RIGHTCENSORED)
      printAndThrow<std::invalid_argument>(*m_out, message::kIllegalFlag);
  // The call counts chain iterations; its forecast sweeps come on top.
  runChain(obs, cm, nobs, leftCensorThresholds, rightCensorThresholds, muParameters,
           covarianceParameters, [&](Progress& progress) {
             progress.hold();
             // predict() takes its number of sweeps from the chain length, so this gives one sweep
             // per kept sample.
             m_zavModelPtr->setChainLength(m_numSamplesToKeep);
             MatrixXd zav_forecasts = m_zavModelPtr->predict(
                 copyArrayToEigenMatrix(predictors), copyArrayToEigenMatrix(predictorFlags),
                 copyArrayToEigenMatrix(leftCensorThresholds),
                 copyArrayToEigenMatrix(rightCensorThresholds));
             copyForecasts(zav_forecasts, forecasts);
             progress.finish();
           });
  return 0;
}

// Each input array holds one value per variable. No fit is run: the sweeps use the means and
// covariances the model currently keeps, and leave them unchanged.
int ZavWrapper::forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
                         double* rightCensorThresholds, double* forecasts) {
  MatrixXd predictorsMatrix = copyArrayToEigenMatrix(predictors);
  MatrixXi predictorFlagsMatrix = copyArrayToEigenMatrix(predictorFlags);
  MatrixXd leftCensorsMatrix = copyArrayToEigenMatrix(leftCensorThresholds);
  MatrixXd rightCensorsMatrix = copyArrayToEigenMatrix(rightCensorThresholds);
  Progress& progress = m_zavModelPtr->progress();
  progress.start(m_numSamplesToKeep);
  m_zavModelPtr->setChainLength(m_numSamplesToKeep);
  MatrixXd zav_forecasts =
      m_zavModelPtr->predict(std::move(predictorsMatrix), std::move(predictorFlagsMatrix),
                             std::move(leftCensorsMatrix), std::move(rightCensorsMatrix));
  copyForecasts(zav_forecasts, forecasts);
  progress.finish();
  return 0;
}

int ZavWrapper::genClimatology(double* climatologies) {
  // A separate generator, so these draws do not advance the model's random stream.
  DistributionFactory distFactory;
  const VectorVecD& zavMu = m_zavModelPtr->getMu();
  const VectorMatD& zavV = m_zavModelPtr->getV();
  const int count = numForecastSamples();
  Progress& progress = m_zavModelPtr->progress();
  progress.start(std::max(count, 0));
  // Row i is one draw from the normal distribution of kept sample i, without conditioning on any
  // predictors.
  for (int i = 0; i < count && i < static_cast<int>(zavMu.size()); ++i) {
    progress.step(i);
    VectorXd climSample = distFactory.randMultivariateNormal(zavMu[i], zavV[i]);
    for (int j = 0; j < m_numVars; ++j) climatologies[getIndexOf2dArrayInRowMajor(i, j, m_numVars)] = climSample(j);
  }
  progress.finish();
  return 0;
}

// For each case (a column of obs), computes the log of the predictive density of variable `pos`
// given the other variables, averaged over the kept samples from slot m_numSamplesToBurn on.
// `flags` has one entry per variable and applies to every case; a missing flag on any variable is
// refused.
int ZavWrapper::calcDensitiesOnePredictand(double* obs, int* flags, int nobs,
                                           double* leftCensorThresholds,
                                           double* rightCensorThresholds, int pos,
                                           double* logDensities) {
  if (pos < 0 || pos >= m_numVars)
    throw std::out_of_range("position " + std::to_string(pos) + " is not a variable index (" +
                            std::to_string(m_numVars) + " variables)");
  const RowMajorMapD obsMatrix(obs, m_numVars, nobs);
  DistributionFactory distFactory;
  const VectorVecD& zavMu = m_zavModelPtr->getMu();
  const VectorMatD& zavV = m_zavModelPtr->getV();
  for (int v = 0; v < m_numVars; ++v)
    if (flags[v] == ZavG::MISSING) printAndThrow<std::invalid_argument>(*m_out, message::kDensityMissing);
  Progress& progress = m_zavModelPtr->progress();
  progress.start(std::max(nobs, 0));

  // Everything that depends on the sample alone (the conditional standard
  // deviation and the regression row of the predictand) is computed once per
  // sample instead of once per case.
  const int first = m_numSamplesToBurn;  // never negative: the constructor refuses that
  const int last = std::min(m_numSamplesToKeep, static_cast<int>(std::min(zavMu.size(), zavV.size())));
  const int used = std::max(last - first, 0);
  std::vector<double> condStdevs(used);
  VectorMatD rows(used);
  for (int s = 0; s < used; ++s) {
    // No case is done yet, so the step stays at 0 throughout this preparation.
    progress.step(0);
    const int j = first + s;
    // The conditional variance is the reciprocal of the precision diagonal. For two variables with
    // unit variances and covariance 0.5, that element is 1 / 0.75, giving a deviation of
    // sqrt(0.75), about 0.87, and a regression row of 0.5.
    MatrixXd cov_inv = Eigen::PartialPivLU<MatrixXd>(zavV[j]).inverse();
    condStdevs[s] = std::sqrt(1.0 / cov_inv(pos, pos));
    rows[s] = ZavG::regressionRow(pos, zavV[j]);
  }

  const int flag = flags[pos];
  VectorXd diff(std::max(m_numVars - 1, 0));
  MatrixXd deviation(1, 1);
  VectorXd x(m_numVars);  // the case, gathered from its column of the row-major table
  for (int i = 0; i < nobs; ++i) {
    progress.step(i);
    // A column of a row-major table is not contiguous; passing it directly would make Eigen build
    // a temporary for every sample.
    x = obsMatrix.col(i);
    double density = 0.0;
    for (int s = 0; s < used; ++s) {
      const VectorXd& mu = zavMu[first + s];
      const double condStdev = condStdevs[s];
      const double condMean = ZavG::conditionalMeanFromRow(pos, rows[s], mu, x, diff, deviation);
      // A censored predictand contributes the probability of lying beyond its threshold, below for
      // left and above for right, and its value in obs is not used.
      if (flag == ZavG::LEFTCENSORED) {
        density += distFactory.normalCdf((leftCensorThresholds[pos] - condMean) / condStdev);
      } else if (flag == ZavG::RIGHTCENSORED) {
        density += 1.0 - distFactory.normalCdf((rightCensorThresholds[pos] - condMean) / condStdev);
      } else {
        // Dividing by the deviation turns the standard normal density into that of the unscaled
        // variable.
        density += distFactory.normalPdf((obsMatrix(pos, i) - condMean) / condStdev) * (1.0 / condStdev);
      }
    }
    // Subtracting the log of the count turns the sum into a mean: a sum of 0.6 over 3 samples
    // gives log(0.2).
    logDensities[i] = std::log(density) - std::log(static_cast<double>(m_numSamplesToKeep - m_numSamplesToBurn));
  }
  progress.finish();
  return 0;
}

}  // namespace zav

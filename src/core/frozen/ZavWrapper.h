#ifndef ZAVMODEL_ZAVWRAPPER_H
#define ZAVMODEL_ZAVWRAPPER_H

#include <cstdint>
#include <iostream>
#include <memory>

#include <Eigen/Dense>

#include "engine/Progress.h"
#include "engine/ZavG.h"

namespace zav {

/** Flat index of element (i, j) of a row-major array whose rows hold d2 elements. */
int getIndexOf2dArrayInRowMajor(int i, int j, int d2);
/** Flat index (i * d3 + j) * d2 + k of element (i, j, k) of a row-major array. */
int index_3d_row_major(int i, int j, int k, int d3, int d2);

/** A row-major array of doubles seen as a matrix, read in place. */
typedef Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> RowMajorMapD;
/** A row-major array of ints seen as a matrix, read in place. */
typedef Eigen::Map<const Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> RowMajorMapI;

/** A d1 x d2 matrix read from a row-major array of d1 * d2 doubles. */
MatrixXd row_major_to_matrixXd(double* a, int d1, int d2);
/** A d1 x d2 matrix read from a row-major array of d1 * d2 ints. */
MatrixXi row_major_to_matrixXi(int* a, int d1, int d2);

/**
 * The flat-array face of one model: converts row-major arrays handed over
 * as pointers to their first element into matrices, runs the model, and
 * writes results in place into the caller's arrays. It never allocates,
 * resizes or frees a caller's array.
 *
 * With n variables, burn-in B, K = chainLength - B kept samples and
 * F = K - B forecast members, the arrays are: obs and cm n x nobs; every
 * per-variable array n; muParameters K x n; covarianceParameters
 * K x n(n+1)/2 (upper triangle of each covariance, row by row from the
 * diagonal); forecasts and climatologies F x n; logDensities nobs.
 *
 * Copies share the model.
 *
 * Every operation reports its progress to the hook given to
 * setProgressHook() and stops with Stopped when the hook asks it to; an
 * operation that throws, stopped or failed, leaves the kept samples of the
 * previous fit in place (its output arrays may be partly written).
 */
class ZavWrapper {
 public:
  /** A placeholder without a model. */
  ZavWrapper();
  /**
   * Creates the model, which prints two progress lines.
   * @param out the stream that receives every line of the model and the
   *        wrapper; it must outlive them
   * @throw std::invalid_argument when burnIn < 0
   * @throw std::length_error when numVars < 0 or chainLength < burnIn
   */
  ZavWrapper(int numVars, int burnIn, int chainLength, int randomSeed, std::ostream* out = &std::cout);
  ~ZavWrapper();

  /**
   * Installs the hook that every operation calls between its steps (chain
   * iterations for the sampling operations, forecast sweeps, climatology
   * members, density cases) at most every 50 ms, and once at its end with
   * done == total; a hook returning true stops the operation with Stopped.
   */
  void setProgressHook(ProgressHook hook, void* context);
  /** Takes every later visit order from a generator seeded with `orderSeed` (ZavG::setOrderSeed). */
  void setOrderSeed(std::uint32_t orderSeed);

  /**
   * Runs the chain over the table, writes the kept samples, then draws F
   * forecast members for one case of predictors.
   * @return 0
   * @throw std::invalid_argument for a malformed table or illegal flags
   * @throw std::runtime_error when a variable has no non-missing cell or a
   *        covariance draw keeps failing
   * @throw Stopped when the progress hook asks to stop
   */
  int sampleParamsAndForecast(double* obs, int* cm, int nobs, double* predictors,
                              int* predictorFlags, double* leftCensorThresholds,
                              double* rightCensorThresholds, double* muParameters,
                              double* covarianceParameters, double* forecasts);
  /**
   * Runs the chain over the table and writes the kept samples.
   * @return 0
   * @throw as sampleParamsAndForecast()
   */
  int sampleParams(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                   double* rightCensorThresholds, double* muParameters,
                   double* covarianceParameters);
  /**
   * Draws F forecast members for one case of predictors from the kept samples
   * B to K - 1; the variables to forecast are flagged MISSING.
   * @return 0
   * @throw std::invalid_argument for illegal flags
   * @throw Stopped when the progress hook asks to stop
   */
  int forecast(double* predictors, int* predictorFlags, double* leftCensorThresholds,
               double* rightCensorThresholds, double* forecasts);
  /**
   * Log predictive density of variable `pos` given the others for each of
   * the nobs cases, averaged over the kept samples B to K - 1; a censored
   * predictand scores the probability of its censored range.
   * @return 0
   * @throw std::invalid_argument when a variable is flagged MISSING (printed too)
   * @throw std::out_of_range when pos is not a variable index
   * @throw Stopped when the progress hook asks to stop
   */
  int calcDensitiesOnePredictand(double* obs, int* flags, int nobs, double* leftCensorThresholds,
                                 double* rightCensorThresholds, int pos, double* logDensities);
  /**
   * One unconditional draw of all variables from each of the kept samples
   * 0 to F - 1, from a factory seeded with 5: repeats exactly for the same
   * kept samples.
   * @return 0
   * @throw Stopped when the progress hook asks to stop
   */
  int genClimatology(double* climatologies);

  /** An m_numVars x 1 matrix of source[0 .. m_numVars - 1]. */
  MatrixXd copyArrayToEigenMatrix(double* source);
  /** An m_numVars x 1 matrix of source[0 .. m_numVars - 1]. */
  MatrixXi copyArrayToEigenMatrix(int* source);
  /**
   * Writes the kept mean vectors row by row.
   * @throw std::runtime_error when their count or length does not match the
   *        wrapper's settings (printed too); nothing is written then
   */
  void copyMuParamsIntoArray(const VectorVecD& source, double* target);
  /** Writes each kept covariance packed: upper triangle, row by row from the diagonal. */
  void copyCovarianceParamsIntoArray(const VectorMatD& source, double* target);

 private:
  friend class ZavWrapperProbe;  // test access to the model

  int numForecastSamples() const;
  void copyForecasts(const MatrixXd& zavForecasts, double* forecasts);
  // Runs the chain over a table read in place, counting its iterations on the
  // progress, writes the kept samples, then calls thenWith(progress). When
  // anything after the chain throws, the previous fit is put back.
  template <typename Then>
  void runChain(double* obs, int* cm, int nobs, double* leftCensorThresholds,
                double* rightCensorThresholds, double* muParameters, double* covarianceParameters,
                Then thenWith);

  int m_numVars;
  int m_numSamplesToBurn;
  int m_numSamplesToKeep;
  int m_chainLength;
  int m_randomSeed;
  std::shared_ptr<ZavG> m_zavModelPtr;
  std::ostream* m_out;
};

}  // namespace zav

#endif  // ZAVMODEL_ZAVWRAPPER_H

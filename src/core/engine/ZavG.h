#ifndef ZAVMODEL_ZAVG_H
#define ZAVMODEL_ZAVG_H

#include <cstdint>
#include <iostream>
#include <vector>

#include <Eigen/Dense>

#include "DistributionFactory.h"
#include "layer/Flags.h"
#include "Progress.h"
#include "VisitOrder.h"

namespace zav {

using Eigen::MatrixXd;
using Eigen::MatrixXi;
using Eigen::VectorXd;

/** One mean vector per kept sample; slot s holds chain iteration s + burn-in. */
typedef std::vector<VectorXd> VectorVecD;
/** One covariance matrix per kept sample; slot s holds chain iteration s + burn-in. */
typedef std::vector<MatrixXd> VectorMatD;

/**
 * Bayesian multivariate normal model of n variables over T time periods,
 * fitted by Gibbs sampling over a table whose cells may be observed,
 * left-censored, right-censored or missing.
 *
 * Tables are n rows (variables) by T columns (time periods); thresholds are
 * n x 1 and apply to every time period of their variable.
 */
class ZavG {
 public:
  // The data flags (layer/Flags.h), under the model's own names.
  static constexpr int OBSERVED = ::zav::OBSERVED;
  static constexpr int LEFTCENSORED = ::zav::LEFTCENSORED;
  static constexpr int MISSING = ::zav::MISSING;
  static constexpr int RIGHTCENSORED = ::zav::RIGHTCENSORED;

  /**
   * Sizes the kept-sample stores to chainLength - burnIn zeroed slots and
   * prints the number of variables and the chain length.
   * @param out the stream that receives every line of this model; it must
   *        outlive the model
   * @throw std::invalid_argument when burnIn < 0
   * @throw std::length_error when numVars < 0 or chainLength < burnIn
   */
  ZavG(int numVars, int burnIn, int chainLength, int randomSeed, std::ostream* out = &std::cout);
  ~ZavG();

  /**
   * chainLength - burnIn, the number of kept samples, computed without
   * overflow. A difference outside int arises only from settings the
   * constructor refuses (burnIn < 0 or chainLength < burnIn); it is clamped
   * to the int range, keeping its sign, so that the refusal still happens.
   */
  static int keptSampleCount(int chainLength, int burnIn);

  /**
   * Runs a whole chain over the table and keeps the draws of the iterations
   * after the burn-in in the kept-sample slots. The chain writes into spare
   * slots that replace the kept ones only when it completes: a call that
   * throws leaves the kept samples as they were. The arguments are taken by
   * value and kept, so a caller holding a map of its buffer copies it once.
   * @param inputData n x T values
   * @param inputDataFlags n x T data flags
   * @param leftCensorThresholds n x 1 (only the first column is read)
   * @param rightCensorThresholds n x 1 (only the first column is read)
   * @throw std::invalid_argument when the table and flags differ in shape or a
   *        flag is not 1 to 4 (the message is printed too)
   * @throw std::runtime_error when every cell of a variable is missing, or
   *        when a covariance draw keeps failing (printed too)
   * @throw Stopped when the progress hook asks to stop
   */
  void sample(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
              MatrixXd rightCensorThresholds);

  /**
   * Draws forecast members for the first time period of `inputData`: one
   * imputation sweep per kept sample, recording the sweeps after the burn-in.
   * @return n x (kept samples) matrix; column c is the member drawn with kept
   *         sample c + burn-in, the first chainLength - burnIn columns written
   * @throw std::invalid_argument as for sample()
   * @throw Stopped when the progress hook asks to stop
   */
  MatrixXd predict(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                   MatrixXd rightCensorThresholds);
  /**
   * predict() with the number of sweeps given instead of read from the chain
   * length: `sweeps` sweeps over kept samples 0 to sweeps - 1 (at most the
   * kept samples there are), recording those after the burn-in.
   * @throw as predict()
   */
  MatrixXd predict(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                   MatrixXd rightCensorThresholds, int sweeps);

  /**
   * Puts back the kept samples that the latest completed sample() replaced,
   * for a caller whose own work after it failed. Call it at most once after
   * each sample().
   */
  void restorePreviousSamples();

  /** The stream that receives this model's lines. */
  std::ostream& output();
  /** The progress of the running operation: the hook, the step count, the stop. */
  Progress& progress();
  /**
   * Every later sweep, of sample() and of predict(), takes its visit order
   * from a generator seeded here, continuing from call to call, instead of
   * the random device; the model's random stream is unaffected.
   */
  void setOrderSeed(std::uint32_t orderSeed);

  void setMu(VectorVecD mu);
  const VectorVecD& getMu() const;
  void setV(VectorMatD v);
  const VectorMatD& getV() const;
  void setNumSamplesToBurn(int numSamplesToBurn);
  int getNumSamplesToBurn();
  void setNumSamplesToKeep(int numSamplesToKeep);
  int getNumSamplesToKeep();
  void setChainLength(int chainLength);
  int getChainLength();
  void setNumVars(int numVars);
  int getNumVars();
  void setNumTimePeriods(int numTimePeriods);
  int getNumTimePeriods();

  /**
   * Mean of variable i of N(mu, cov) given the other variables at the values
   * in `a`: mu(i) + cov(i, rest) cov(rest, rest)^-1 (a(rest) - mu(rest)),
   * computed through regressionRow(). a(i) plays no part. The arguments are
   * not modified.
   */
  double conditionalMean(int i, MatrixXd& cov, VectorXd& mu, const VectorXd& a);

  /**
   * The regression row cov(i, rest) cov(rest, rest)^-1 of variable i on the
   * others, 1 x (m - 1), taken from the precision matrix P = cov^-1 as
   * -P(i, rest) / P(i, i).
   */
  static MatrixXd regressionRow(int i, const MatrixXd& cov);

  /**
   * conditionalMean() from a regression row computed once for many cases;
   * gives the same value. `diff` (length m - 1) and `deviation` (1 x 1) are
   * work space that the caller sizes once, so no allocation happens here.
   */
  static double conditionalMeanFromRow(int i, const MatrixXd& row, const VectorXd& mu,
                                       const Eigen::Ref<const VectorXd>& a, VectorXd& diff,
                                       MatrixXd& deviation);

 private:
  friend class ZavGProbe;  // test and benchmark access to the chain's steps

  // Takes a table and its thresholds as the model's inputs and checks them.
  void setInputs(MatrixXd inputData, MatrixXi inputDataFlags, MatrixXd leftCensorThresholds,
                 MatrixXd rightCensorThresholds);
  void checkInputs();
  void replaceMissingWithMean();
  VectorXd removeVectorElement(const VectorXd& vec, int elementToRemove) const;

  double imputeLeftCensored(double mean, double stdev, double censor);
  double imputeRightCensored(double mean, double stdev, double censor);
  double imputeCell(int flag, int j, double condMean, double condStdev);
  void sampleV();
  // sampleV() by general inverses, for a singular or nearly singular scatter matrix.
  void sampleVGeneral();
  void sampleMu();
  void sampleZ();
  void shuffleOrder();
  // One sweep over the table in the current m_order.
  void sweep();
  // The precision matrix of m_currentV and, from it, each variable's
  // regression on the others and conditional standard deviation; the lists
  // of cells to impute when the flags have changed.
  void prepareSweep();

  DistributionFactory m_distFactory;
  MatrixXd m_inputData;
  MatrixXi m_inputDataFlags;
  MatrixXd m_leftCensorThresholds;
  MatrixXd m_rightCensorThresholds;
  int m_numVars;
  int m_numTimePeriods;
  int m_numSamplesToBurn;
  int m_numSamplesToKeep;
  int m_chainLength;
  VectorMatD m_v;
  VectorVecD m_mu;
  VectorXd m_currentMu;
  MatrixXd m_currentV;
  MatrixXd m_currentZ;
  // Work space of the chain's steps, sized by the first iteration of a fit
  // and reused by the others.
  struct ChainWork {
    VectorXd rowMean;              // n: row means of the table at sampleV()
    MatrixXd centered;             // n x T: the table minus its row means, then minus the mean draw
    MatrixXd scatter;              // n x n
    Eigen::LLT<MatrixXd> llt;      // factorisation of the scatter matrix or of m_currentV
    MatrixXd triangularInverse;    // n x n: inverse of a Cholesky factor
    MatrixXd scaleFactor;          // n x n: lower Cholesky factor of the scatter matrix's inverse
    WishartWork wishart;           // the precision draw
    MatrixXd covFactor;            // n x n: lower Cholesky factor of m_currentV
    VectorXd normals;              // n standard normals of the mean draw
    MatrixXd precision;            // n x n: inverse of m_currentV
    MatrixXd precisionOf;          // the covariance `precision` was computed for
    MatrixXd regression;           // n x n: column j, the regression of variable j on the others
    VectorXd condStdev;            // n: standard deviation of each variable given the others
    MatrixXi cellsOf;              // the flags the cell lists below were built from
    std::vector<int> cellBegin;    // n + 1: variable j's cells are cellBegin[j] to cellBegin[j + 1] - 1
    std::vector<int> cellPeriod;   // time period of each cell that is not observed, variable by variable
    std::vector<int> cellFlag;     // its flag
  } m_work;
  std::vector<int> m_order;
  // The chain's next kept samples; after a completed chain, the previous ones.
  VectorMatD m_nextV;
  VectorVecD m_nextMu;
  // Per-model services: where lines go, the progress hook, the visit order.
  std::ostream* m_out;
  Progress m_progress;
  VisitOrder m_visitOrder;
};

/** Removes row `rowToRemove` in place; rows below it move up. */
void removeRow(MatrixXd& matrix, unsigned int rowToRemove);
/** Removes column `colToRemove` in place; columns right of it move left. */
void removeColumn(MatrixXd& matrix, unsigned int colToRemove);

}  // namespace zav

#endif  // ZAVMODEL_ZAVG_H

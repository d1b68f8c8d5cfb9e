#ifndef ZAVMODEL_CHAIN_H
#define ZAVMODEL_CHAIN_H

#include <cstdint>
#include <iostream>
#include <vector>

#include <Eigen/Dense>

#include "Flags.h"
#include "Predictive.h"
#include "engine/Progress.h"
#include "engine/ZavG.h"

namespace zav {

/** What a chain is made with; nothing of it changes afterwards. */
struct ChainSettings {
  int numVars = 0;
  int burnIn = 0;
  int chainLength = 0;
  /** Seed of the chain's random stream (read as an unsigned 32-bit number). */
  int randomSeed = 0;
  /** Whether the visit order comes from orderSeed rather than the random device. */
  bool hasOrderSeed = false;
  std::uint32_t orderSeed = 0;
  /** Receives the chain's lines; it must outlive the chain. */
  std::ostream* out = &std::cout;
  /** Called between steps of every operation (Progress); may be null. */
  ProgressHook hook = nullptr;
  void* context = nullptr;
};

/** The caller's C-ordered buffers that Chain::fold() fills (K kept samples, F = K - burnIn members). */
struct FoldOutput {
  double* mu = nullptr;              ///< K x n kept means
  double* cov = nullptr;             ///< K x n x n kept covariances
  double* forecast = nullptr;        ///< F x n forecast members of the held-out case
  double* climatology = nullptr;     ///< F x n unconditional members
  double* logDensitySums = nullptr;  ///< one per density asked for (logDensitySums())
};

/**
 * One Gibbs chain of the multivariate normal model, for the table layer: its
 * settings fixed when it is made, inputs taken as const matrices, the number
 * of forecast sweeps given with each forecast, errors thrown. It runs the
 * same chain code as ZavWrapper, so with the same seeds a fit and the
 * forecasts after it give the same numbers.
 *
 * Tables are n x T (variables in rows); thresholds have n elements. A chain
 * serves one thread at a time.
 */
class Chain {
 public:
  /**
   * Makes the model, which prints its two lines to settings.out.
   * @throw std::invalid_argument when numVars < 1, burnIn < 0 or
   *        chainLength < burnIn
   */
  explicit Chain(const ChainSettings& settings);

  const ChainSettings& settings() const { return m_settings; }
  int numVars() const { return m_settings.numVars; }
  /** chainLength - burnIn. */
  int keptSamples() const { return m_keptSamples; }
  /** Whether a sample() has completed. */
  bool sampled() const { return m_sampled; }

  /**
   * Runs the chain over the table, replacing the kept samples.
   * @throw std::invalid_argument for shapes that do not match numVars or a
   *        flag that is not 1 to 4
   * @throw std::runtime_error when every cell of a variable is missing, or
   *        when a covariance draw keeps failing
   * @throw Stopped when the progress hook asks to stop; the kept samples of
   *        the previous fit stay
   */
  void sample(const Eigen::Ref<const MatrixXd>& values, const Eigen::Ref<const MatrixXi>& flags,
              const Eigen::Ref<const VectorXd>& left, const Eigen::Ref<const VectorXd>& right);

  /**
   * Forecast members of one case: `sweeps` imputation sweeps over kept
   * samples 0 to sweeps - 1, the first burnIn of them unrecorded (with
   * sweeps = keptSamples(), what ZavWrapper::forecast draws).
   * @return (sweeps - burnIn) x n, one member per row (0 x n when
   *         sweeps <= burnIn)
   * @throw std::invalid_argument for shapes that do not match, a flag that
   *        is not 1 to 4, or sweeps outside 0 .. keptSamples()
   * @throw std::logic_error before a completed sample()
   * @throw Stopped when the progress hook asks to stop
   */
  MatrixXd forecast(const Eigen::Ref<const VectorXd>& predictors,
                    const Eigen::Ref<const Eigen::VectorXi>& flags, const Eigen::Ref<const VectorXd>& left,
                    const Eigen::Ref<const VectorXd>& right, int sweeps);

  /**
   * A fold's work on this chain, in one call: the fit of the table, the
   * forecast of the held-out case over all kept samples, a check of every
   * kept sample (finite mean, positive definite covariance, each covariance
   * factored once), the climatology of the samples from burnIn on (noise
   * F x n standard normals, as climatology() takes them) and, for each
   * density asked for, logDensitySums() of the held-out case over the same
   * samples.
   * @param predictors, predictorFlags the held-out case with its predictands
   *        MISSING, as forecast() takes it
   * @param caseValues, caseFlags the held-out case as recorded, scored by
   *        the densities
   * @return -1, or the first kept sample that fails the check; climatology
   *         and densities are then not written
   * @throw as sample() and forecast(), and std::invalid_argument for noise
   *        of the wrong shape or a malformed density request
   */
  int fold(const Eigen::Ref<const MatrixXd>& values, const Eigen::Ref<const MatrixXi>& flags,
           const Eigen::Ref<const VectorXd>& left, const Eigen::Ref<const VectorXd>& right,
           const Eigen::Ref<const VectorXd>& predictors,
           const Eigen::Ref<const Eigen::VectorXi>& predictorFlags, const ConstRowMap& noise,
           const std::vector<DensityRequest>& densities, const Eigen::Ref<const VectorXd>& caseValues,
           const Eigen::Ref<const Eigen::VectorXi>& caseFlags, const FoldOutput& out);

  /**
   * Copies the kept samples into C-ordered K x n and K x n x n buffers, each
   * covariance as its upper triangle mirrored (as PyZAV's packed ones unpack).
   */
  void copySamples(double* mu, double* cov) const;

  /** The kept mean vectors (keptSamples() of them). */
  const VectorVecD& mu() const;
  /** The kept covariances (keptSamples() of them). */
  const VectorMatD& cov() const;

 private:
  void checkTable(Eigen::Index rows, Eigen::Index flagRows, Eigen::Index cols,
                  Eigen::Index flagCols, Eigen::Index left, Eigen::Index right) const;
  void requireSampled(const char* what) const;

  ChainSettings m_settings;
  int m_keptSamples;
  ZavG m_model;
  bool m_sampled = false;
};

}  // namespace zav

#endif  // ZAVMODEL_CHAIN_H

#ifndef ZAVMODEL_FOLDS_H
#define ZAVMODEL_FOLDS_H

#include <cstdint>
#include <exception>
#include <iostream>
#include <vector>

#include "Chain.h"
#include "Predictive.h"
#include "engine/Progress.h"

namespace zav {

/** What every fold of a unit shares: the model's size and where its lines and polls go. */
struct FoldUnitSettings {
  int numVars = 0;
  int burnIn = 0;
  int chainLength = 0;
  int chains = 0;
  /** Receives the lines of every chain (each prints two when it is made). */
  std::ostream* out = &std::cout;
  /** Polled about every 200 ms while the unit runs, as hook(context, folds done, folds); may be null. */
  ProgressHook hook = nullptr;
  void* context = nullptr;
};

/**
 * The folds of a unit, in the caller's C-ordered buffers; n variables, C
 * chains, M = max(chainLength - 2 burnIn, 0) members of each chain. Fold f
 * is what Chain::fold() takes for each of its chains.
 */
struct FoldUnitInput {
  int folds = 0;
  const int* periods = nullptr;        ///< folds: the periods T_f of fold f's table
  const double* values = nullptr;      ///< fold f's n x T_f table after fold f - 1's
  const int* flags = nullptr;          ///< the same layout
  const double* left = nullptr;        ///< folds x n thresholds of each fold's table
  const double* right = nullptr;       ///< folds x n
  const double* predictors = nullptr;  ///< folds x n held-out cases, predictands MISSING
  const int* predictorFlags = nullptr; ///< folds x n
  const double* caseValues = nullptr;  ///< folds x n held-out cases as recorded
  const int* caseFlags = nullptr;      ///< folds x n
  const int* randomSeeds = nullptr;    ///< folds x C seeds of the chains' random streams
  const std::uint32_t* orderSeeds = nullptr;  ///< folds x C seeds of their visit orders
  const double* noise = nullptr;       ///< folds x C x M x n standard normals of the climatologies
  /** The densities of fold f; as many entries as folds. */
  std::vector<std::vector<DensityRequest>> densities;
};

/** Where runFolds() writes; every buffer is the caller's. */
struct FoldUnitOutput {
  double* forecast = nullptr;        ///< folds x C x M x n forecast members
  double* climatology = nullptr;     ///< folds x C x M x n climatology members
  /** folds x C x D log density sums, D = maxDensities (entries beyond fold f's requests unwritten). */
  double* logDensitySums = nullptr;
  int maxDensities = 0;
  int* invalid = nullptr;            ///< folds x C: Chain::fold()'s answer, -1 for a sound chain
  double* mu = nullptr;              ///< folds x C x K x n kept means, or null: not kept
  double* cov = nullptr;             ///< folds x C x K x n x n kept covariances, or null
  /** One per fold: the error that ended it, or none. Sized by runFolds(). */
  std::vector<std::exception_ptr> errors;
};

/**
 * Runs the folds of a unit one after another, each fold's chains one after
 * another, each chain made with its own seeds and run by Chain::fold(): the
 * numbers are those of a Chain made and run by itself with the same seeds
 * and inputs. A fold whose chain throws stops there (its later chains do not
 * run) and records the error; the next fold runs. Every input is checked
 * before the first chain runs.
 * @throw std::invalid_argument for settings or inputs of the wrong size
 * @throw Stopped when the hook asks to stop; the outputs are then partial
 */
void runFolds(const FoldUnitSettings& settings, const FoldUnitInput& input, FoldUnitOutput& output);

}  // namespace zav

#endif  // ZAVMODEL_FOLDS_H

/*
 * Runs one Gibbs chain through its life: settings are checked, a model is built from them, a table
 * is fitted, and the kept samples are then used to forecast or copied out. Shapes and flags are
 * refused with exceptions that spell out the numbers received. A forecast needs a completed fit
 * first, which m_sampled records. fold() chains all of this for one held-out case and then works
 * from the caller's buffers, factoring each copied covariance to verify it and to draw climatology
 * before scoring the densities.
 */
#include "Chain.h"

#include <stdexcept>
#include <string>

namespace zav {

namespace {

// Returns its argument so that it can run inside the constructor's initializer list. chainLength
// equal to burnIn passes and gives a chain with zero kept samples.
const ChainSettings& checked(const ChainSettings& s) {
  if (s.numVars < 1)
    throw std::invalid_argument("a chain needs at least one variable, got num_vars=" +
                                std::to_string(s.numVars));
  if (s.burnIn < 0)
    throw std::invalid_argument("burn_in must be 0 or more, got " + std::to_string(s.burnIn));
  if (s.chainLength < s.burnIn)
    throw std::invalid_argument("chain_length must be at least burn_in (" +
                                std::to_string(s.burnIn) + "), got " +
                                std::to_string(s.chainLength));
  if (s.out == nullptr) throw std::invalid_argument("a chain needs an output stream");
  return s;
}

}  // namespace

// m_settings is declared first and so initialized first, which means bad settings throw before the
// kept count is computed or the model is built.
Chain::Chain(const ChainSettings& settings)
    : m_settings(checked(settings)),
      m_keptSamples(ZavG::keptSampleCount(settings.chainLength, settings.burnIn)),
      m_model(settings.numVars, settings.burnIn, settings.chainLength, settings.randomSeed,
              settings.out) {
  m_model.progress().setHook(settings.hook, settings.context);
  if (settings.hasOrderSeed) m_model.setOrderSeed(settings.orderSeed);
}

// Also serves single cases, passed as one column; fold() puts the sizes of the held-out values and
// flags in the two threshold places, since they too must be n.
void Chain::checkTable(Eigen::Index rows, Eigen::Index flagRows, Eigen::Index cols,
                       Eigen::Index flagCols, Eigen::Index left, Eigen::Index right) const {
  const Eigen::Index n = m_settings.numVars;
  if (rows != n || flagRows != n || cols != flagCols || left != n || right != n)
    throw std::invalid_argument(
        "a chain of " + std::to_string(n) + " variables takes values and flags of " +
        std::to_string(n) + " rows and one shape, and thresholds of " + std::to_string(n) +
        " elements; got values " + std::to_string(rows) + " x " + std::to_string(cols) +
        ", flags " + std::to_string(flagRows) + " x " + std::to_string(flagCols) +
        ", thresholds " + std::to_string(left) + " and " + std::to_string(right));
}

void Chain::requireSampled(const char* what) const {
  if (!m_sampled) throw std::logic_error(std::string("cannot ") + what + " before the chain has sampled");
}

void Chain::sample(const Eigen::Ref<const MatrixXd>& values, const Eigen::Ref<const MatrixXi>& flags,
                   const Eigen::Ref<const VectorXd>& left, const Eigen::Ref<const VectorXd>& right) {
  checkTable(values.rows(), flags.rows(), values.cols(), flags.cols(), left.size(), right.size());
  Progress& progress = m_model.progress();
  progress.start(m_settings.chainLength);
  m_model.sample(values, flags, left, right);
  // The model already holds the new samples here, yet finish() can still throw when the hook asks
  // to stop, so the previous fit has to be put back.
  try {
    progress.finish();
  } catch (...) {
    m_model.restorePreviousSamples();
    throw;
  }
  // Reached only when nothing threw. A failed refit leaves the flag as it was, so an earlier fit
  // stays usable.
  m_sampled = true;
}

MatrixXd Chain::forecast(const Eigen::Ref<const VectorXd>& predictors,
                         const Eigen::Ref<const Eigen::VectorXi>& flags,
                         const Eigen::Ref<const VectorXd>& left, const Eigen::Ref<const VectorXd>& right,
                         int sweeps) {
  checkTable(predictors.size(), flags.size(), 1, 1, left.size(), right.size());
  requireSampled("forecast");
  if (sweeps < 0 || sweeps > m_keptSamples)
    throw std::invalid_argument("sweeps must be in 0 .. " + std::to_string(m_keptSamples) +
                                " (the kept samples), got " + std::to_string(sweeps));
  Progress& progress = m_model.progress();
  progress.start(sweeps);
  MatrixXd draws = m_model.predict(predictors, flags, left, right, sweeps);
  // With burnIn 3, 7 sweeps give 4 members, while 3 or fewer give none instead of a negative
  // count.
  const int members = sweeps > m_settings.burnIn ? sweeps - m_settings.burnIn : 0;
  // The model returns one member per column; callers get one per row.
  MatrixXd out = draws.leftCols(members).transpose();
  progress.finish();
  return out;
}

void Chain::copySamples(double* mu, double* cov) const {
  const int n = m_settings.numVars;
  const VectorVecD& means = m_model.getMu();
  const VectorMatD& covs = m_model.getV();
  // Widened before multiplying, so that offsets into large buffers do not overflow int.
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(n) * n;
  for (int s = 0; s < m_keptSamples; ++s) {
    Eigen::Map<VectorXd>(mu + s * static_cast<std::ptrdiff_t>(n), n) = means[s];
    // The upper triangle, mirrored: what PyZAV's packed covariances unpack
    // to, whatever the last bits of the draw's lower triangle.
    double* target = cov + s * size;
    // For n = 2, element (0, 1) is written to both target[1] and target[2]; the draw's (1, 0) is
    // never read.
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) target[i * n + j] = target[j * n + i] = covs[s](i, j);
  }
}

int Chain::fold(const Eigen::Ref<const MatrixXd>& values, const Eigen::Ref<const MatrixXi>& flags,
                const Eigen::Ref<const VectorXd>& left, const Eigen::Ref<const VectorXd>& right,
                const Eigen::Ref<const VectorXd>& predictors,
                const Eigen::Ref<const Eigen::VectorXi>& predictorFlags, const ConstRowMap& noise,
                const std::vector<DensityRequest>& densities,
                const Eigen::Ref<const VectorXd>& caseValues,
                const Eigen::Ref<const Eigen::VectorXi>& caseFlags, const FoldOutput& out) {
  const int n = m_settings.numVars;
  const int burnIn = m_settings.burnIn;
  // Burn-in is taken off a second time: chainLength 10 with burnIn 3 keeps 7 samples and yields 4
  // members.
  const int members = m_keptSamples > burnIn ? m_keptSamples - burnIn : 0;
  // Everything that can be refused is refused before the chain runs.
  checkTable(predictors.size(), predictorFlags.size(), 1, 1, caseValues.size(), caseFlags.size());
  for (int i = 0; i < n; ++i)
    if (!isDataFlag(predictorFlags(i)) || !isDataFlag(caseFlags(i)))
      throw std::invalid_argument("the held-out case's flags must be 1 to 4");
  if (noise.rows() != members || noise.cols() != n)
    throw std::invalid_argument("noise must be " + std::to_string(members) + " x " +
                                std::to_string(n) + ", got " + std::to_string(noise.rows()) +
                                " x " + std::to_string(noise.cols()));
  for (const DensityRequest& request : densities) checkDensityRequest(request, n);

  sample(values, flags, left, right);
  MatrixXd members_ = forecast(predictors, predictorFlags, left, right, m_keptSamples);
  // The row-major map lays each member's n values side by side, whereas MatrixXd stores by column.
  Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      out.forecast, members, n) = members_;
  copySamples(out.mu, out.cov);

  // Reads the buffers that copySamples() has just filled, so the copy must come first.
  const SampleArrays kept(out.mu, out.cov, m_keptSamples, n);
  Eigen::LLT<Eigen::MatrixXd> llt(n);
  Eigen::VectorXd z(n);
  for (int s = 0; s < m_keptSamples; ++s) {
    llt.compute(kept.cov(s));
    // Burn-in samples are checked too, and the index returned counts from the first kept sample.
    if (llt.info() != Eigen::Success || !kept.mean(s).allFinite()) return s;
    if (s < burnIn) continue;
    // With burnIn 3, sample 3 takes noise row 0 and fills climatology row 0.
    z = noise.row(s - burnIn).transpose();
    Eigen::Map<VectorXd> member(out.climatology + static_cast<std::ptrdiff_t>(s - burnIn) * n, n);
    // For standard normal z, L * z has covariance L * L^T, the sample's own; adding the mean
    // completes the draw.
    member.noalias() = llt.matrixL() * z;
    member += kept.mean(s);
  }

  const SampleArrays used(out.mu + static_cast<std::ptrdiff_t>(burnIn) * n,
                          out.cov + static_cast<std::ptrdiff_t>(burnIn) * n * n, members, n);
  // The held-out case as a table with a single column, so one flag and one output slot per density
  // are enough.
  const ConstRowMap column(caseValues.data(), n, 1);
  for (std::size_t d = 0; d < densities.size(); ++d) {
    const DensityRequest& request = densities[d];
    const int flag = caseFlags(request.target);
    logDensitySums(used, request, column, &flag, left(request.target), right(request.target),
                   out.logDensitySums + d);
  }
  return -1;
}

const VectorVecD& Chain::mu() const { return m_model.getMu(); }

const VectorMatD& Chain::cov() const { return m_model.getV(); }

}  // namespace zav

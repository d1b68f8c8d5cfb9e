#include "Folds.h"

#include <chrono>
#include <stdexcept>
#include <string>

namespace zav {

namespace {

// The chains' own hook: hands on to the unit's hook once an interval has
// passed since the last time it did, so that a unit of short chains does
// not call back into its caller after every step of every chain. A call
// back takes the interpreter lock, which units running on other threads
// hold in turn for their Python parts: a fifth of a second between calls
// keeps a stop prompt and the waits for the lock rare.
struct UnitPoll {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{200};
  ProgressHook hook = nullptr;
  void* context = nullptr;
  Clock::time_point due;
  long long done = 0;
  long long total = 0;

  static bool poll(void* self, long long, long long) {
    UnitPoll& p = *static_cast<UnitPoll*>(self);
    const Clock::time_point now = Clock::now();
    if (now < p.due) return false;
    p.due = now + kInterval;
    return p.hook(p.context, p.done, p.total);
  }
};

void checkUnit(const FoldUnitSettings& s, const FoldUnitInput& in, const FoldUnitOutput& out) {
  if (s.numVars < 1 || s.chains < 1 || in.folds < 0)
    throw std::invalid_argument("a unit needs at least one variable and one chain, got " +
                                std::to_string(s.numVars) + " variables, " +
                                std::to_string(s.chains) + " chains and " +
                                std::to_string(in.folds) + " folds");
  if (static_cast<int>(in.densities.size()) != in.folds)
    throw std::invalid_argument("a unit of " + std::to_string(in.folds) +
                                " folds needs one list of densities per fold, got " +
                                std::to_string(in.densities.size()));
  for (int f = 0; f < in.folds; ++f) {
    if (in.periods[f] < 1)
      throw std::invalid_argument("fold " + std::to_string(f) + " has no periods");
    if (static_cast<int>(in.densities[f].size()) > out.maxDensities)
      throw std::invalid_argument("fold " + std::to_string(f) + " asks for " +
                                  std::to_string(in.densities[f].size()) +
                                  " densities, more than the " + std::to_string(out.maxDensities) +
                                  " its output holds");
    for (const DensityRequest& request : in.densities[f]) checkDensityRequest(request, s.numVars);
  }
  if ((out.mu == nullptr) != (out.cov == nullptr))
    throw std::invalid_argument("a unit keeps both the means and the covariances, or neither");
}

}  // namespace

void runFolds(const FoldUnitSettings& s, const FoldUnitInput& in, FoldUnitOutput& out) {
  checkUnit(s, in, out);
  const int n = s.numVars;
  const int C = s.chains;
  const int K = ZavG::keptSampleCount(s.chainLength, s.burnIn);
  const int M = K > s.burnIn ? K - s.burnIn : 0;
  const std::ptrdiff_t member = static_cast<std::ptrdiff_t>(M) * n;
  const std::ptrdiff_t means = static_cast<std::ptrdiff_t>(K > 0 ? K : 0) * n;
  out.errors.assign(in.folds, std::exception_ptr());

  UnitPoll poll;
  poll.hook = s.hook;
  poll.context = s.context;
  poll.due = UnitPoll::Clock::now() + UnitPoll::kInterval;
  poll.total = in.folds;

  ChainSettings chain;
  chain.numVars = n;
  chain.burnIn = s.burnIn;
  chain.chainLength = s.chainLength;
  chain.hasOrderSeed = true;
  chain.out = s.out;
  chain.hook = s.hook != nullptr ? &UnitPoll::poll : nullptr;
  chain.context = &poll;

  // The kept samples of a chain whose caller does not keep them.
  std::vector<double> scratchMu, scratchCov;
  if (out.mu == nullptr) {
    scratchMu.resize(means > 0 ? means : 1);
    scratchCov.resize(means > 0 ? means * n : 1);
  }

  std::ptrdiff_t offset = 0;  // of fold f's table in values and flags
  for (int f = 0; f < in.folds; ++f, poll.done = f) {
    const int T = in.periods[f];
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(n) * T;
    const ConstRowMap values(in.values + offset, n, T);
    const Eigen::Map<const Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> flags(
        in.flags + offset, n, T);
    offset += cells;
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(f) * n;
    const Eigen::Map<const VectorXd> left(in.left + at, n), right(in.right + at, n);
    const Eigen::Map<const VectorXd> predictors(in.predictors + at, n), caseValues(in.caseValues + at, n);
    const Eigen::Map<const Eigen::VectorXi> predictorFlags(in.predictorFlags + at, n),
        caseFlags(in.caseFlags + at, n);
    for (int c = 0; c < C; ++c) {
      const std::ptrdiff_t fc = static_cast<std::ptrdiff_t>(f) * C + c;
      FoldOutput fold;
      fold.forecast = out.forecast + fc * member;
      fold.climatology = out.climatology + fc * member;
      fold.logDensitySums = out.logDensitySums + fc * out.maxDensities;
      fold.mu = out.mu != nullptr ? out.mu + fc * means : scratchMu.data();
      fold.cov = out.cov != nullptr ? out.cov + fc * means * n : scratchCov.data();
      chain.randomSeed = in.randomSeeds[fc];
      chain.orderSeed = in.orderSeeds[fc];
      try {
        Chain run(chain);
        out.invalid[fc] = run.fold(values, flags, left, right, predictors, predictorFlags,
                                   ConstRowMap(in.noise + fc * member, M, n), in.densities[f],
                                   caseValues, caseFlags, fold);
      } catch (const Stopped&) {
        throw;
      } catch (const std::exception&) {
        // As a fold run by itself: its first failing chain ends it.
        out.errors[f] = std::current_exception();
        break;
      }
    }
  }
}

}  // namespace zav

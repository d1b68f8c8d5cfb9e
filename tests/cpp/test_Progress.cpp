/*
 * Checks how often each operation reports progress and what a stop leaves behind. A Session fits a
 * model once and installs a Recorder as its hook; the tests then run operations from one table, by
 * index, and look at the recorded calls or at the kept samples. The hook is set to fire at every
 * step, since the exact counts depend on it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "engine/Output.h"
#include "engine/Progress.h"
#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"
#include "probes.h"

namespace {

using zav::OutputSink;
using zav::ProgressProbe;
using zav::Stopped;
using zav::VectorMatD;
using zav::VectorVecD;
using zav::ZavG;
using zav::ZavWrapper;
using zav::ZavWrapperProbe;

typedef std::vector<std::pair<long long, long long>> Calls;

// A progress hook that records its calls and asks to stop at call number
// `stopAt` (0-based), or at the call with done == total when stopAt is kFinal.
struct Recorder {
  // Call indexes start at 0, so neither negative value can match one by accident.
  static constexpr long kNever = -2;
  static constexpr long kFinal = -1;
  Calls calls;
  long stopAt = kNever;

  static bool hook(void* context, long long done, long long total) {
    Recorder& r = *static_cast<Recorder*>(context);
    // Recorded before the decision, so the call that stops the operation is in the list too.
    r.calls.emplace_back(done, total);
    const long index = static_cast<long>(r.calls.size()) - 1;
    return index == r.stopAt || (r.stopAt == kFinal && done == total);
  }
};

// K = 10 kept samples, F = 8 members and P = 6 entries per packed covariance.
constexpr int N = 3, BURN = 2, CHAIN = 12, K = CHAIN - BURN, F = K - BURN, P = N * (N + 1) / 2, T = 25,
              CASES = 5;

// A sampled model of N variables whose hook records every step, and the
// arrays its operations read and write.
struct Session {
  // Must be declared before the wrapper, which takes its stream on construction; the sink is then
  // also destroyed after it.
  OutputSink sink{OutputSink::DISCARD};
  ZavWrapper w;
  Recorder recorder;
  std::vector<double> obs, left, right, pred, mu, cov, fc, clim, logd;
  std::vector<int> cm, pcm, flags;

  Session()
      : w(N, BURN, CHAIN, 9, sink.stream()),
        obs(N * T),
        left(N, -0.4),
        right(N, 0.7),
        pred{0.2, 0.0, 0.0},
        mu(K * N),
        cov(K * P),
        fc(F * N),
        clim(F * N),
        logd(CASES),
        cm(N * T, ZavG::OBSERVED),
        pcm{ZavG::OBSERVED, ZavG::MISSING, ZavG::RIGHTCENSORED},
        flags(N, ZavG::OBSERVED) {
    std::mt19937 engine(3);
    std::normal_distribution<double> normal;
    for (int k = 0; k < T; ++k) {
      const double common = normal(engine);
      for (int i = 0; i < N; ++i) obs[i * T + k] = 0.7 * common + 0.7 * normal(engine);
      if (obs[k] < left[0]) {
        obs[k] = left[0];
        cm[k] = ZavG::LEFTCENSORED;
      }
      if (k % 5 == 1) cm[2 * T + k] = ZavG::MISSING;
    }
    // Without this the hook would be polled only at intervals, and a chain this short could end
    // without a single call.
    ProgressProbe::callEveryStep(ZavWrapperProbe::model(w).progress());
    // The wrapper is given this recorder's address, so a Session must stay where it was built and
    // not be copied or moved.
    w.setProgressHook(&Recorder::hook, &recorder);
    // A first fit, so that each operation has kept samples to work from. Its calls are then
    // cleared and do not count in the tests.
    sampleParams();
    recorder.calls.clear();
  }

  void sampleParams() {
    w.sampleParams(obs.data(), cm.data(), T, left.data(), right.data(), mu.data(), cov.data());
  }
  void sampleParamsAndForecast() {
    w.sampleParamsAndForecast(obs.data(), cm.data(), T, pred.data(), pcm.data(), left.data(), right.data(),
                              mu.data(), cov.data(), fc.data());
  }
  void forecast() { w.forecast(pred.data(), pcm.data(), left.data(), right.data(), fc.data()); }
  void genClimatology() { w.genClimatology(clim.data()); }
  void calcDensities() {
    w.calcDensitiesOnePredictand(obs.data(), flags.data(), CASES, left.data(), right.data(), 1, logd.data());
  }
  // Refers to the model's own samples, which the next fit replaces; copy them to compare before
  // and after.
  const VectorVecD& keptMu() { return ZavWrapperProbe::model(w).getMu(); }
  const VectorMatD& keptV() { return ZavWrapperProbe::model(w).getV(); }
};

// The order is part of the tests: expected counts and stop cases refer to these entries by
// position, 0 to 4.
const struct Operation {
  const char* name;
  std::function<void(Session&)> run;
} kOperations[] = {
    {"sampleParams", [](Session& s) { s.sampleParams(); }},
    {"sampleParamsAndForecast", [](Session& s) { s.sampleParamsAndForecast(); }},
    {"forecast", [](Session& s) { s.forecast(); }},
    {"genClimatology", [](Session& s) { s.genClimatology(); }},
    {"calcDensities", [](Session& s) { s.calcDensities(); }},
};

// done = 0, 1, ..., total - 1 against `total`.
Calls counting(long long total) {
  // counting(3) is (0,3), (1,3), (2,3). The closing call (3,3) is left for the caller to add.
  Calls c;
  for (long long d = 0; d < total; ++d) c.emplace_back(d, total);
  return c;
}

Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Progress, EachOperationCountsItsStepsAndEndsWithDoneEqualToTotal) {
  // Forecast sweeps after a chain are not counted: the count holds at the
  // last iteration. Densities first prepare each used kept sample, at 0.
  const Calls expected[] = {
      counting(CHAIN) + Calls{{CHAIN, CHAIN}},
      counting(CHAIN) + Calls(K, {CHAIN - 1, CHAIN}) + Calls{{CHAIN, CHAIN}},
      counting(K) + Calls{{K, K}},
      counting(F) + Calls{{F, F}},
      Calls(K - BURN, {0, CASES}) + counting(CASES) + Calls{{CASES, CASES}},
  };
  Session s;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(kOperations[i].name);
    s.recorder.calls.clear();
    kOperations[i].run(s);
    // sampleParams makes 12 + 1 = 13 calls, and with the forecast 12 + 10 + 1 = 23. The densities
    // make 8 + 5 + 1 = 14, the first 8 while samples are prepared.
    EXPECT_EQ(s.recorder.calls, expected[i]);
  }
}

TEST(Progress, AStoppedOperationLeavesThePreviousFitInPlace) {
  const struct {
    int operation;
    // Counts all calls of the operation from 0. CHAIN + 4 = 16 falls in the forecast sweeps, which
    // are calls 12 to 21, and call 1 of the densities falls in their preparation.
    long stopAt;
  } cases[] = {
      {0, 0}, {0, 5}, {0, Recorder::kFinal},  // first iteration, mid-chain, after the chain
      {1, 3}, {1, CHAIN + 4}, {1, Recorder::kFinal},  // in the chain, in the forecast sweeps, at the end
      {2, 2}, {2, Recorder::kFinal}, {3, 1}, {3, Recorder::kFinal}, {4, 1}, {4, Recorder::kFinal},
  };
  for (const auto& c : cases) {
    const Operation& op = kOperations[c.operation];
    SCOPED_TRACE(testing::Message() << op.name << " stopped at call " << c.stopAt);
    // A new session for each case, so one stop cannot affect the next.
    Session s;
    // These must be copies, since references would follow the model and the comparison would hold
    // trivially.
    const VectorVecD mu = s.keptMu();
    const VectorMatD v = s.keptV();
    std::vector<double> climBefore(F * N);
    s.w.genClimatology(climBefore.data());

    // The climatology above has already made 9 calls; left in place, they would shift the index
    // that stopAt is compared with.
    s.recorder.calls.clear();
    s.recorder.stopAt = c.stopAt;
    EXPECT_THROW(op.run(s), Stopped);
    EXPECT_EQ(s.keptMu(), mu);
    EXPECT_EQ(s.keptV(), v);

    // Still usable: the same climatology, then a new fit.
    s.recorder.stopAt = Recorder::kNever;
    s.genClimatology();
    // Exact equality: a stopped operation may leave no trace in what the climatology is drawn
    // from.
    EXPECT_EQ(s.clim, climBefore);
    s.sampleParams();
    // The new fit must differ from the old one, which shows that the kept samples were really
    // replaced.
    EXPECT_NE(s.keptMu()[0], mu[0]);
  }
}

}  // namespace

// Separate models used from several threads at once: each must give what it
// gives alone. Run under ThreadSanitizer too (make test-sanitize), which
// reports any state the models share unsynchronised.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/Output.h"
#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"
#include "probes.h"

namespace {

using zav::OutputSink;
using zav::ZavG;
using zav::ZavWrapper;

constexpr int N = 3, BURN = 5, CHAIN = 60, K = CHAIN - BURN, F = K - BURN, P = N * (N + 1) / 2, T = 30;

// Everything one session of a model writes: fitted samples, forecasts,
// climatology, densities, the lines of a buffered sink and the progress
// reports seen.
struct Results {
  std::vector<double> mu, cov, fc, clim, logd;
  std::vector<std::string> lines;
  long long progressCalls = 0;
};

bool countCall(void* context, long long, long long) {
  ++static_cast<Results*>(context)->progressCalls;
  return false;
}

// A session on a model of its own: seed `seed`, censored and missing cells in
// several variables, a reproducible visit order when `orderSeed` >= 0.
Results session(int seed, long orderSeed, OutputSink::Mode mode) {
  OutputSink sink(mode);
  ZavWrapper w(N, BURN, CHAIN, seed, sink.stream());
  Results r{std::vector<double>(K * N), std::vector<double>(K * P), std::vector<double>(F * N),
            std::vector<double>(F * N), std::vector<double>(T), {}, 0};
  if (orderSeed >= 0) w.setOrderSeed(static_cast<std::uint32_t>(orderSeed));
  w.setProgressHook(&countCall, &r);
  zav::ProgressProbe::callEveryStep(zav::ZavWrapperProbe::model(w).progress());

  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  std::vector<double> obs(N * T), left(N, -0.5), right(N, 0.6);
  std::vector<int> cm(N * T, ZavG::OBSERVED);
  for (int k = 0; k < T; ++k) {
    const double common = normal(engine);
    for (int i = 0; i < N; ++i) {
      double& x = obs[i * T + k];
      x = 0.7 * common + 0.7 * normal(engine);
      if (x < left[i]) {
        x = left[i];
        cm[i * T + k] = ZavG::LEFTCENSORED;
      } else if (x > right[i] && i > 0) {
        x = right[i];
        cm[i * T + k] = ZavG::RIGHTCENSORED;
      }
    }
    if (k % 7 == 3) cm[(k % N) * T + k] = ZavG::MISSING;
  }
  std::vector<double> pred = {0.1, 0.0, 0.6};
  std::vector<int> pcm = {ZavG::OBSERVED, ZavG::MISSING, ZavG::RIGHTCENSORED};
  std::vector<int> flags(N, ZavG::OBSERVED);
  for (int round = 0; round < 2; ++round) {
    w.sampleParamsAndForecast(obs.data(), cm.data(), T, pred.data(), pcm.data(), left.data(), right.data(),
                              r.mu.data(), r.cov.data(), r.fc.data());
    w.genClimatology(r.clim.data());
    w.calcDensitiesOnePredictand(obs.data(), flags.data(), T, left.data(), right.data(), 2, r.logd.data());
  }
  r.lines = sink.takeLines();
  return r;
}

TEST(Threads, SeparateModelsOnThreadsGiveTheirSerialResults) {
  const struct {
    int seed;
    long orderSeed;
    OutputSink::Mode mode;
  } configs[] = {{1, 11, OutputSink::BUFFER}, {2, 12, OutputSink::DISCARD}, {3, 13, OutputSink::BUFFER},
                 {4, -1, OutputSink::DISCARD}, {5, -1, OutputSink::BUFFER}};
  const int count = sizeof(configs) / sizeof(configs[0]);
  std::vector<Results> serial, parallel(count);
  for (const auto& c : configs) serial.push_back(session(c.seed, c.orderSeed, c.mode));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back(
        [&, i] { parallel[i] = session(configs[i].seed, configs[i].orderSeed, configs[i].mode); });
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message() << "model " << i);
    EXPECT_EQ(parallel[i].lines, serial[i].lines);
    EXPECT_EQ(parallel[i].progressCalls, serial[i].progressCalls);
    if (configs[i].orderSeed >= 0) {
      EXPECT_EQ(parallel[i].mu, serial[i].mu);
      EXPECT_EQ(parallel[i].cov, serial[i].cov);
      EXPECT_EQ(parallel[i].fc, serial[i].fc);
      EXPECT_EQ(parallel[i].clim, serial[i].clim);
      EXPECT_EQ(parallel[i].logd, serial[i].logd);
    } else {
      // The device's orders differ from run to run; the results are still fits.
      for (double x : parallel[i].mu) EXPECT_TRUE(std::isfinite(x));
      for (double x : parallel[i].logd) EXPECT_TRUE(std::isfinite(x));
    }
  }
  EXPECT_EQ(serial[0].lines.front(), "\tThe number of variables is 3");
  EXPECT_TRUE(serial[1].lines.empty());
}

}  // namespace

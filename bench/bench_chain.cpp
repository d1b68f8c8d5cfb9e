// Throughput of the Gibbs chain against its floor, and of the predictive
// densities.
//
// The floor (floor.h) is the work any implementation of one iteration has to
// do. For each table the chain (ZavG::sample) and the floor run the same
// number of iterations on the same table, one after the other, for several
// rounds; the table shows the medians of the rounds and the median of the
// rounds' ratios of the chain's time per iteration to the floor's. Times are
// the thread's CPU time, so that other work on a shared machine does not
// count as the benchmark's (it still slows the caches down).

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <sys/resource.h>

#include <Eigen/Dense>

#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"
#include "floor.h"

namespace zav {
// The chain's own steps in sample()'s order over the visit order the model
// starts with, leaving out the visit-order shuffle, which the floor does not
// include either; kept samples are copied out as sample() keeps them.
class ZavGProbe {
 public:
  static void runSteps(ZavG& m, const MatrixXd& data, const MatrixXi& flags, const MatrixXd& left,
                       const MatrixXd& right, std::vector<MatrixXd>& keptV, std::vector<VectorXd>& keptMu) {
    m.m_inputData = data;
    m.m_inputDataFlags = flags;
    m.m_leftCensorThresholds = left;
    m.m_rightCensorThresholds = right;
    m.setNumTimePeriods(static_cast<int>(data.cols()));
    m.checkInputs();
    m.replaceMissingWithMean();
    for (std::size_t i = 0; i < keptV.size(); ++i) {
      m.sampleV();
      m.sampleMu();
      m.sweep();
      keptV[i] = m.m_currentV;
      keptMu[i] = m.m_currentMu;
    }
  }
};
}  // namespace zav

namespace {

constexpr int kRounds = 21;
constexpr double kRunSeconds = 0.1;

// CPU time of this thread: what the other work on a shared machine takes
// from the wall clock does not count.
double cpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Table {
  int n, T;
  Eigen::MatrixXd obs;
  Eigen::MatrixXi flags;
  Eigen::MatrixXd left, right;
};

// Correlated normal table (correlation 0.5). Cells at or below the
// `leftShare` quantile are left-censored there, cells at or above the
// 1 - `rightShare` quantile right-censored, and a share `missingShare` of the
// others missing.
Table makeTable(int n, int T, int seed, double leftShare, double rightShare, double missingShare) {
  zav::DistributionFactory rng(seed);
  Eigen::MatrixXd cov(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) cov(i, j) = i == j ? 1.0 : 0.5;
  const Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(cov).matrixL();
  const double left = leftShare > 0 ? rng.normalQuantile(leftShare) : -1e300;
  const double right = rightShare > 0 ? rng.normalQuantile(1.0 - rightShare) : 1e300;
  Table t{n, T, Eigen::MatrixXd(n, T), Eigen::MatrixXi::Ones(n, T), Eigen::MatrixXd::Constant(n, 1, left),
          Eigen::MatrixXd::Constant(n, 1, right)};
  for (int k = 0; k < T; ++k) {
    Eigen::VectorXd z(n);
    for (int i = 0; i < n; ++i) z(i) = rng.randNormal();
    t.obs.col(k) = L * z;
  }
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < T; ++k) {
      if (t.obs(i, k) <= left) {
        t.flags(i, k) = zav::ZavG::LEFTCENSORED;
        t.obs(i, k) = left;
      } else if (t.obs(i, k) >= right) {
        t.flags(i, k) = zav::ZavG::RIGHTCENSORED;
        t.obs(i, k) = right;
      } else if (rng.randUniform() < missingShare) {
        t.flags(i, k) = zav::ZavG::MISSING;
      }
    }
  }
  return t;
}

double share(const Table& t, int flag) {
  return static_cast<double>((t.flags.array() == flag).count()) / (t.n * t.T);
}

// Seconds for `iterations` iterations of sample(), every one kept. With many
// imputed cells a chain can occasionally wander off until the covariance
// draw gives up; such a run is repeated with another seed.
double chainSeconds(const Table& t, int iterations, int seed) {
  for (int failures = 0;; ++failures) {
    zav::ZavG model(t.n, 0, iterations, seed + 1000 * failures);
    const double start = cpuSeconds();
    try {
      model.sample(t.obs, t.flags, t.left, t.right);
    } catch (const std::runtime_error&) {
      if (failures == 4) throw;
      continue;
    }
    return cpuSeconds() - start;
  }
}

// The same for the chain's steps without the visit-order shuffle.
double stepsSeconds(const Table& t, int iterations, int seed) {
  std::vector<Eigen::MatrixXd> keptV(iterations, Eigen::MatrixXd::Zero(t.n, t.n));
  std::vector<Eigen::VectorXd> keptMu(iterations, Eigen::VectorXd::Zero(t.n));
  for (int failures = 0;; ++failures) {
    zav::ZavG model(t.n, 0, 0, seed + 1000 * failures);
    const double start = cpuSeconds();
    try {
      zav::ZavGProbe::runSteps(model, t.obs, t.flags, t.left, t.right, keptV, keptMu);
    } catch (const std::runtime_error&) {
      if (failures == 4) throw;
      continue;
    }
    return cpuSeconds() - start;
  }
}

// The same for the floor, which can wander off just the same.
double floorSeconds(const Table& t, int iterations, int seed) {
  for (int failures = 0;; ++failures) {
    zavbench::FloorChain floor(t.obs, t.flags, t.left.col(0), t.right.col(0), seed + 1000 * failures, iterations);
    const double start = cpuSeconds();
    try {
      floor.run(iterations);
    } catch (const std::runtime_error&) {
      if (failures == 4) throw;
      continue;
    }
    return cpuSeconds() - start;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Cases x kept samples per second of calcDensitiesOnePredictand.
double densityRate(const Table& t, int keptSamples, int nobs) {
  const int burnIn = keptSamples / 4;
  zav::ZavWrapper wrapper(t.n, burnIn, burnIn + keptSamples, 11);
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> obs = t.obs;
  Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> cm = t.flags;
  std::vector<double> left(t.n, t.left(0, 0)), right(t.n, t.right(0, 0));
  std::vector<double> mu(static_cast<size_t>(keptSamples) * t.n);
  std::vector<double> cov(static_cast<size_t>(keptSamples) * t.n * (t.n + 1) / 2);
  wrapper.sampleParams(obs.data(), cm.data(), t.T, left.data(), right.data(), mu.data(), cov.data());

  Table cases = makeTable(t.n, nobs, 99, 0.1, 0.1, 0.0);
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> caseObs = cases.obs;
  std::vector<int> flags(t.n, zav::ZavG::OBSERVED);
  std::vector<double> logDensities(nobs);
  int repeats = 1;
  for (;;) {
    const double start = cpuSeconds();
    for (int r = 0; r < repeats; ++r)
      wrapper.calcDensitiesOnePredictand(caseObs.data(), flags.data(), nobs, left.data(), right.data(), 0,
                                         logDensities.data());
    const double seconds = cpuSeconds() - start;
    if (seconds >= 0.5) return repeats * static_cast<double>(nobs) * (keptSamples - burnIn) / seconds;
    repeats *= 2;
  }
}

}  // namespace

int main() {
  // The model reports its progress on standard output; keep the table clean.
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());

  struct Case {
    int n, T;
    double left, right, missing;
  };
  const Case cases[] = {
      {3, 40, 0.25, 0.0, 0.0}, {10, 60, 0.1, 0.1, 0.1}, {30, 120, 0.1, 0.1, 0.1}, {5, 2000, 0.05, 0.05, 0.0}};
  std::vector<Table> tables;
  std::vector<int> iterations;
  for (const Case& c : cases) {
    tables.push_back(makeTable(c.n, c.T, 1000 + c.n * c.T, c.left, c.right, c.missing));
    // Enough iterations for a run of about kRunSeconds of the chain.
    int count = 4;
    while (chainSeconds(tables.back(), count, 7) < kRunSeconds / 4) count *= 2;
    iterations.push_back(count * 4);
  }

  std::vector<std::vector<double>> chainRates(tables.size()), stepsRates(tables.size()),
      floorRates(tables.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t c = 0; c < tables.size(); ++c) {
      const int seed = 7 + round;
      chainRates[c].push_back(iterations[c] / chainSeconds(tables[c], iterations[c], seed));
      stepsRates[c].push_back(iterations[c] / stepsSeconds(tables[c], iterations[c], seed));
      floorRates[c].push_back(iterations[c] / floorSeconds(tables[c], iterations[c], seed));
    }
  }

  std::printf("Gibbs chain against its floor, iterations per CPU second (medians of %d interleaved rounds)\n\n",
              kRounds);
  std::printf(
      "| n | T | left-censored | right-censored | missing | chain it/s | floor it/s | chain/floor "
      "| steps it/s | steps/floor |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  auto medianRatio = [](const std::vector<double>& rates, const std::vector<double>& floorRates) {
    std::vector<double> ratios(rates.size());
    for (std::size_t r = 0; r < ratios.size(); ++r) ratios[r] = floorRates[r] / rates[r];
    return median(ratios);
  };
  for (std::size_t c = 0; c < tables.size(); ++c) {
    const Table& t = tables[c];
    std::printf("| %d | %d | %.0f %% | %.0f %% | %.0f %% | %.0f | %.0f | %.2f | %.0f | %.2f |\n", t.n, t.T,
                100.0 * share(t, zav::ZavG::LEFTCENSORED), 100.0 * share(t, zav::ZavG::RIGHTCENSORED),
                100.0 * share(t, zav::ZavG::MISSING), median(chainRates[c]), median(floorRates[c]),
                medianRatio(chainRates[c], floorRates[c]), median(stepsRates[c]),
                medianRatio(stepsRates[c], floorRates[c]));
    std::fflush(stdout);
  }
  std::printf(
      "\nchain: sample(); steps: the chain's steps without the visit-order shuffle; floor: bench/floor.h.\n");

  std::printf("\nPredictive densities, cases x kept samples per CPU second of calcDensitiesOnePredictand()\n\n");
  std::printf("| n | kept samples used | cases | rate |\n");
  std::printf("|---:|---:|---:|---:|\n");
  for (const int n : {3, 10, 30}) {
    Table t = makeTable(n, 120, 2000 + n, 0.1, 0.1, 0.1);
    const int kept = 400;
    std::printf("| %d | %d | %d | %.3g |\n", n, kept - kept / 4, 60, densityRate(t, kept, 60));
    std::fflush(stdout);
  }
  std::cout.rdbuf(console);
  return 0;
}

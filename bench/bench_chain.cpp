// Throughput of the Gibbs chain and of the predictive densities.
//
// For each table size the chain runs once with the sweep that caches the
// precision matrix and the regression rows, and once with the reference
// sweep that recomputes them per variable and per cell; both on the same
// table, with about 30 % of the cells censored or missing.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "ZavG.h"
#include "ZavWrapper.h"

namespace zav {
class ZavGProbe {
 public:
  static void setPerCellSweep(ZavG& model, bool perCell) { model.m_perCellSweep = perCell; }
};
}  // namespace zav

namespace {

using Clock = std::chrono::steady_clock;

struct Table {
  int n, T;
  Eigen::MatrixXd obs;
  Eigen::MatrixXi flags;
  Eigen::MatrixXd left, right;
};

// Correlated normal table; about 10 % of the cells left-censored at the
// variable's 10 % quantile, 10 % right-censored at its 90 % quantile and
// 10 % missing.
Table makeTable(int n, int T, int seed) {
  zav::DistributionFactory rng(seed);
  Eigen::MatrixXd cov(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) cov(i, j) = i == j ? 1.0 : 0.5;
  Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(cov).matrixL();
  Table t{n, T, Eigen::MatrixXd(n, T), Eigen::MatrixXi::Ones(n, T), Eigen::MatrixXd::Constant(n, 1, -1.2816),
          Eigen::MatrixXd::Constant(n, 1, 1.2816)};
  for (int k = 0; k < T; ++k) {
    Eigen::VectorXd z(n);
    for (int i = 0; i < n; ++i) z(i) = rng.randNormal();
    t.obs.col(k) = L * z;
  }
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < T; ++k) {
      if (t.obs(i, k) <= t.left(i, 0)) {
        t.flags(i, k) = zav::ZavG::LEFTCENSORED;
        t.obs(i, k) = t.left(i, 0);
      } else if (t.obs(i, k) >= t.right(i, 0)) {
        t.flags(i, k) = zav::ZavG::RIGHTCENSORED;
        t.obs(i, k) = t.right(i, 0);
      } else if (rng.randUniform() < 0.1) {
        t.flags(i, k) = zav::ZavG::MISSING;
      }
    }
  }
  return t;
}

double censoredShare(const Table& t) {
  return static_cast<double>((t.flags.array() != zav::ZavG::OBSERVED).count()) / (t.n * t.T);
}

// Iterations per second of sample(), growing the chain until a run lasts 0.5 s.
// With many variables and many imputed cells a chain can occasionally wander
// off until the covariance draw gives up; such a run is repeated.
double chainRate(const Table& t, bool perCell) {
  int iterations = 5;
  int failures = 0;
  for (;;) {
    zav::ZavG model(t.n, 0, iterations, 7 + failures);
    zav::ZavGProbe::setPerCellSweep(model, perCell);
    const auto start = Clock::now();
    try {
      model.sample(t.obs, t.flags, t.left, t.right);
    } catch (const std::runtime_error&) {
      if (++failures == 5) throw;
      continue;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds >= 0.5) return iterations / seconds;
    iterations *= 2;
  }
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

  Table cases = makeTable(t.n, nobs, 99);
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> caseObs = cases.obs;
  std::vector<int> flags(t.n, zav::ZavG::OBSERVED);
  std::vector<double> logDensities(nobs);
  int repeats = 1;
  for (;;) {
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r)
      wrapper.calcDensitiesOnePredictand(caseObs.data(), flags.data(), nobs, left.data(), right.data(), 0,
                                         logDensities.data());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds >= 0.5) return repeats * static_cast<double>(nobs) * (keptSamples - burnIn) / seconds;
    repeats *= 2;
  }
}

}  // namespace

int main() {
  // The model reports its progress on standard output; keep the table clean.
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());

  std::vector<std::pair<int, int>> sizes = {{3, 40}, {3, 120}, {10, 40}, {10, 120}, {30, 120}};
  std::printf("Gibbs chain, iterations per second of sample()\n\n");
  std::printf("| n | T | censored or missing | cached sweep | per-cell sweep | speedup |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& [n, T] : sizes) {
    Table t = makeTable(n, T, 1000 + n * T);
    const double cached = chainRate(t, false);
    const double perCell = chainRate(t, true);
    std::printf("| %d | %d | %.0f %% | %.0f | %.0f | %.1fx |\n", n, T, 100.0 * censoredShare(t), cached, perCell,
                cached / perCell);
    std::fflush(stdout);
  }

  std::printf("\nPredictive densities, cases x kept samples per second of calcDensitiesOnePredictand()\n\n");
  std::printf("| n | kept samples used | cases | rate |\n");
  std::printf("|---:|---:|---:|---:|\n");
  for (const int n : {3, 10, 30}) {
    Table t = makeTable(n, 120, 2000 + n);
    const int kept = 400;
    std::printf("| %d | %d | %d | %.3g |\n", n, kept - kept / 4, 60, densityRate(t, kept, 60));
    std::fflush(stdout);
  }
  std::cout.rdbuf(console);
  return 0;
}

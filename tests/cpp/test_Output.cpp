/*
 * Checks where printed lines go: to standard output, to a buffer that hands them over, or nowhere.
 * The first two tests drive the sink directly. The last runs each entry of a table of scenarios
 * three times, first on standard output as the reference, then on a buffer and on a discarding
 * sink, and expects the same text in the buffer and the same error in each run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "engine/Errors.h"
#include "engine/Output.h"
#include "engine/ZavG.h"
#include "frozen/ZavWrapper.h"
#include "probes.h"

namespace {

using zav::MatrixXd;
using zav::MatrixXi;
using zav::OutputSink;
using zav::ZavG;
using zav::ZavWrapper;

TEST(OutputSink, BufferHandsOverCompleteLinesInOrder) {
  OutputSink sink(OutputSink::BUFFER);
  std::ostream& out = *sink.stream();
  // The last piece has no newline, so it is held back and joined to what comes next, giving
  // "unfinished line" below.
  out << "\tfirst " << 1 << std::endl << "second" << std::endl << "unfinished";
  EXPECT_EQ(sink.takeLines(), (std::vector<std::string>{"\tfirst 1", "second"}));
  // Taking the lines also removes them, so a second call returns nothing.
  EXPECT_EQ(sink.takeLines(), std::vector<std::string>{});
  out << " line\n\nlast" << std::endl;
  EXPECT_EQ(sink.takeLines(), (std::vector<std::string>{"unfinished line", "", "last"}));

  out << "dropped" << std::endl;
  // Setting the mode, even to the one already in force, drops the lines not yet taken.
  sink.setMode(OutputSink::BUFFER);
  EXPECT_EQ(sink.takeLines(), std::vector<std::string>{});
}

TEST(OutputSink, OnlyTheBufferKeepsLines) {
  for (OutputSink::Mode mode : {OutputSink::STDOUT, OutputSink::DISCARD}) {
    SCOPED_TRACE(mode);
    OutputSink sink(mode);
    // Compares two truth values, so it also checks that the discarding sink does not hand out
    // std::cout.
    EXPECT_EQ(sink.stream() == &std::cout, mode == OutputSink::STDOUT);
    zavtest::stdoutOf([&] { *sink.stream() << "a line" << std::endl; });
    EXPECT_EQ(sink.takeLines(), std::vector<std::string>{});
  }
}

// A small flat table of n correlated variables over T periods, row-major,
// with every third cell of variable 0 left-censored at its threshold.
struct Flat {
  int n, T;
  std::vector<double> obs;
  std::vector<int> cm;
  std::vector<double> left, right;
};

Flat flat(int n, int T) {
  Flat t{n, T, std::vector<double>(n * T), std::vector<int>(n * T, ZavG::OBSERVED),
         std::vector<double>(n, -0.5), std::vector<double>(n, 0.8)};
  std::mt19937 engine(4);
  std::normal_distribution<double> normal;
  for (int k = 0; k < T; ++k) {
    const double common = normal(engine);
    // The weights give unit variance, 0.64 + 0.36 = 1, and a correlation of 0.64 between
    // variables.
    for (int i = 0; i < n; ++i) t.obs[i * T + k] = 0.8 * common + 0.6 * normal(engine);
    if (k % 3 == 0) {
      // Every third period is overwritten with the threshold whatever was drawn. Variable 0 is row
      // 0, so its index is just k.
      t.obs[k] = t.left[0];
      t.cm[k] = ZavG::LEFTCENSORED;
    }
  }
  return t;
}

// Every kind of line the core prints, each reached by a run of the model or
// the wrapper on a given stream; a run may end in the error that follows its
// lines.
struct Scenario {
  const char* name;
  std::string error;  // the message of the error that ends it, if any
  // Takes the stream as an argument so that one body serves all three runs. Each body builds its
  // own model, so every run starts from the same state and can print the same text.
  std::function<void(std::ostream*)> run;
};

const Scenario kScenarios[] = {
    {"a whole session", "",
     [](std::ostream* out) {
       // A chain of 12 with burn-in 2 keeps K = 10 samples, and dropping the burn-in again leaves
       // F = 8 members. Each covariance is packed into 3 entries, the upper triangle of a 2 x 2
       // matrix.
       const int n = 2, K = 10, F = 8;
       ZavWrapper w(n, 2, 12, 1, out);
       Flat t = flat(n, 20);
       std::vector<double> pred = {0.1, 0.0}, mu(K * n), cov(K * 3), fc(F * n), clim(F * n), logd(t.T);
       std::vector<int> pcm = {ZavG::OBSERVED, ZavG::MISSING};
       // Has to come first: the forecast, climatology and densities below work from the samples it
       // keeps.
       w.sampleParamsAndForecast(t.obs.data(), t.cm.data(), t.T, pred.data(), pcm.data(), t.left.data(),
                                 t.right.data(), mu.data(), cov.data(), fc.data());
       w.forecast(pred.data(), pcm.data(), t.left.data(), t.right.data(), fc.data());
       w.genClimatology(clim.data());
       std::vector<int> flags = {ZavG::OBSERVED, ZavG::OBSERVED};
       w.calcDensitiesOnePredictand(t.obs.data(), flags.data(), t.T, t.left.data(), t.right.data(), 1,
                                    logd.data());
     }},
    {"refused construction", "cannot create std::vector larger than max_size()", [](std::ostream* out) { ZavWrapper(2, 10, 5, 1, out); }},
    {"Wishart draw given up", zav::message::kWishartFailed,
     [](std::ostream* out) {
       ZavWrapper w(2, 0, 3, 1, out);
       // A single period for two variables, with which the Wishart draw is expected to be given
       // up.
       std::vector<double> obs = {0.5, 0.5}, thr = {0.0, 0.0}, mu(6), cov(9);
       std::vector<int> cm = {ZavG::OBSERVED, ZavG::OBSERVED};
       w.sampleParams(obs.data(), cm.data(), 1, thr.data(), thr.data(), mu.data(), cov.data());
     }},
    {"table and flags of different sizes", zav::message::kInputSize,
     [](std::ostream* out) {
       ZavG m(2, 0, 3, 5, out);
       // Three periods of values against four of flags. The wrapper's calls take one length for
       // both arrays, so only a direct call to the model can disagree like this.
       m.sample(MatrixXd::Ones(2, 3), MatrixXi::Constant(2, 4, ZavG::OBSERVED), MatrixXd::Zero(2, 1),
                MatrixXd::Zero(2, 1));
     }},
    {"illegal predictor flag", zav::message::kIllegalFlag,
     [](std::ostream* out) {
       ZavWrapper w(2, 1, 4, 1, out);
       Flat t = flat(2, 10);
       std::vector<double> pred = {0.1, 0.0}, mu(6), cov(9), fc(4);
       // 9 is no legal flag, so the error comes from the predictors and not from the table, whose
       // flags are legal.
       std::vector<int> pcm = {ZavG::OBSERVED, 9};
       w.sampleParamsAndForecast(t.obs.data(), t.cm.data(), t.T, pred.data(), pcm.data(), t.left.data(),
                                 t.right.data(), mu.data(), cov.data(), fc.data());
     }},
    {"density with a missing variable", zav::message::kDensityMissing,
     [](std::ostream* out) {
       ZavWrapper w(2, 1, 6, 1, out);
       Flat t = flat(2, 10);
       std::vector<double> mu(10), cov(15), logd(t.T);
       w.sampleParams(t.obs.data(), t.cm.data(), t.T, t.left.data(), t.right.data(), mu.data(), cov.data());
       // The fit itself succeeds; the error comes only when variable 0 is scored with variable 1
       // marked missing.
       std::vector<int> flags = {ZavG::OBSERVED, ZavG::MISSING};
       w.calcDensitiesOnePredictand(t.obs.data(), flags.data(), t.T, t.left.data(), t.right.data(), 0,
                                    logd.data());
     }},
    {"kept means of the wrong shape", zav::message::kWrapperDims,
     [](std::ostream* out) {
       ZavWrapper w(2, 0, 2, 1, out);
       // Room for 2 samples of 2 variables, while the list passed in is empty.
       std::vector<double> target(4);
       w.copyMuParamsIntoArray(zav::VectorVecD(), target.data());
     }},
};

// What a run printed on standard output, and the message of its error.
struct Outcome {
  std::string out;
  std::string error;
};

Outcome runOn(const Scenario& s, std::ostream* stream) {
  Outcome o;
  testing::internal::CaptureStdout();
  // The error is caught before the captured text is fetched, so lines printed ahead of the error
  // are kept along with its message.
  try {
    s.run(stream);
  } catch (const std::exception& e) {
    o.error = e.what();
  }
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

TEST(OutputSink, ModelLinesGoToTheSinkOfTheirModelOnly) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    const Outcome plain = runOn(s, &std::cout);
    // A scenario that printed nothing would make the comparisons below pass without testing
    // anything.
    ASSERT_NE(plain.out, "");
    EXPECT_EQ(plain.error, s.error);

    OutputSink buffer(OutputSink::BUFFER);
    const Outcome buffered = runOn(s, buffer.stream());
    EXPECT_EQ(buffered.out, "");
    EXPECT_EQ(buffered.error, plain.error);
    std::string lines;
    // The buffer returns lines without their newline, so it is put back before comparing. An
    // unfinished last line would be absent here and show as a difference.
    for (const std::string& line : buffer.takeLines()) lines += line + "\n";
    EXPECT_EQ(lines, plain.out);

    OutputSink discard(OutputSink::DISCARD);
    const Outcome quiet = runOn(s, discard.stream());
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.error, plain.error);
  }
}

}  // namespace

#ifndef ZAVMODEL_FLAGS_H
#define ZAVMODEL_FLAGS_H

namespace zav {

/**
 * The data flag of a cell of a table, of a predictor or of a held-out case:
 * its value is observed, lies at or below its variable's left threshold, is
 * missing, or lies at or above its right threshold. Any other value is
 * refused. The engine (ZavG) and the layer's chains, kernels and bindings
 * read the same four numbers from here.
 */
constexpr int OBSERVED = 1;
constexpr int LEFTCENSORED = 2;
constexpr int MISSING = 3;
constexpr int RIGHTCENSORED = 4;

/** Whether `flag` is one of the four data flags. */
constexpr bool isDataFlag(int flag) { return flag >= OBSERVED && flag <= RIGHTCENSORED; }

}  // namespace zav

#endif  // ZAVMODEL_FLAGS_H

#ifndef ZAVMODEL_ERRORS_H
#define ZAVMODEL_ERRORS_H

#include <ostream>
#include <string>

namespace zav {

// The lines the core prints when it refuses input or gives up on a draw.
// Callers reading standard output rely on these exact texts.
namespace message {
inline constexpr const char* kInputSize = "Error in input data size. Exiting...";
inline constexpr const char* kIllegalFlag = "Illegal input data flag. Exiting...";
inline constexpr const char* kAllMissing = "All values are missing for variable ";
inline constexpr const char* kWishartRetry = "V not positive definite - retrying attempt #";
inline constexpr const char* kWishartFailed = "could not find a positive definite V. Exiting";
inline constexpr const char* kWrapperDims =
    "Problem in wrapper. Dimensions do not match target array. Exiting..";
inline constexpr const char* kDensityMissing =
    "Densities for cases with missing predictors is not implemented yet. Exiting.";
}  // namespace message

/**
 * Prints `line` to the model's output stream `out`, flushed, then throws
 * `Error(line)`.
 *
 * The core runs inside the caller's interpreter, so a fatal input error is
 * announced on the model's output and then handed back as an exception
 * instead of ending the process.
 */
template <typename Error>
[[noreturn]] void printAndThrow(std::ostream& out, const std::string& line) {
  out << line << std::endl;
  throw Error(line);
}

}  // namespace zav

#endif  // ZAVMODEL_ERRORS_H

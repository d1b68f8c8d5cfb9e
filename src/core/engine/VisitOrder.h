#ifndef ZAVMODEL_VISITORDER_H
#define ZAVMODEL_VISITORDER_H

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace zav {

/**
 * The order in which a sweep visits the variables: a uniform shuffle per
 * sweep, driven by the platform's random device (one read per sweep) or, once
 * seeded, by a generator of its own that continues from sweep to sweep.
 * Either way the model's random stream is not touched.
 *
 * The shuffle is Fisher-Yates over SplitMix64 outputs with unbiased bounded
 * draws, written out here so that a seed gives the same orders everywhere.
 */
class VisitOrder {
 public:
  VisitOrder();
  ~VisitOrder();

  /** Every later shuffle follows `seed` instead of the random device. */
  void seed(std::uint32_t seed);

  /**
   * Permutes `order` in place. With fewer than two entries nothing is
   * drawn, from the device or the seeded generator.
   */
  void shuffle(std::vector<int>& order);

 private:
  std::unique_ptr<std::random_device> m_device;  // opened on first use
  bool m_seeded = false;
  std::uint64_t m_state = 0;
};

}  // namespace zav

#endif  // ZAVMODEL_VISITORDER_H

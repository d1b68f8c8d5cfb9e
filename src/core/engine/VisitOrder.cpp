#include "VisitOrder.h"

#include <exception>
#include <utility>

namespace zav {

namespace {

// SplitMix64 (Steele, Lea and Flood 2014): a Weyl sequence through a
// 64-bit finaliser.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Uniform in [0, range) for 0 < range < 2^32 from the high 32 bits of each
// output, by Lemire's multiply-and-reject (2019), which rejects exactly the
// 2^32 mod range low products that would bias the result.
std::uint32_t bounded(std::uint64_t& state, std::uint32_t range) {
  std::uint64_t product = (splitmix64(state) >> 32) * range;
  std::uint32_t low = static_cast<std::uint32_t>(product);
  if (low < range) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(-range) % range;
    while (low < threshold) {
      product = (splitmix64(state) >> 32) * range;
      low = static_cast<std::uint32_t>(product);
    }
  }
  return static_cast<std::uint32_t>(product >> 32);
}

void fisherYates(std::vector<int>& order, std::uint64_t& state) {
  for (std::size_t i = order.size() - 1; i > 0; --i) {
    const std::uint32_t j = bounded(state, static_cast<std::uint32_t>(i + 1));
    std::swap(order[i], order[j]);
  }
}

// The hardware generator where the library offers it (a read costs about
// 0.1 us, the default device 0.5 to 3 us), else the default device.
std::unique_ptr<std::random_device> openDevice() {
  try {
    return std::make_unique<std::random_device>("rdrand");
  } catch (const std::exception&) {
    return std::make_unique<std::random_device>();
  }
}

}  // namespace

VisitOrder::VisitOrder() = default;
VisitOrder::~VisitOrder() = default;

void VisitOrder::seed(std::uint32_t seed) {
  m_seeded = true;
  m_state = seed;
}

void VisitOrder::shuffle(std::vector<int>& order) {
  if (order.size() < 2) return;
  if (m_seeded) {
    fisherYates(order, m_state);
    return;
  }
  if (!m_device) m_device = openDevice();
  std::uint64_t state = (*m_device)();
  fisherYates(order, state);
}

}  // namespace zav

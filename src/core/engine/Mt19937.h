#ifndef ZAVMODEL_MT19937_H
#define ZAVMODEL_MT19937_H

#include <cstdint>
#include <cstring>

namespace zav {

/**
 * The 32-bit Mersenne Twister MT19937 with the standard parameters and the
 * published seeding: the same outputs as std::mt19937 seeded alike.
 *
 * All 624 state words are regenerated in one pass and tempered as a block
 * into an output buffer, four words per vector operation, so that a draw is
 * one load. The state itself stays untempered for the next regeneration.
 */
class Mt19937 {
 public:
  /** Seeds x0 = seed, x_i = 1812433253 (x_{i-1} ^ (x_{i-1} >> 30)) + i. */
  explicit Mt19937(std::uint32_t seed) {
    m_state[0] = seed;
    for (int i = 1; i < kStateSize; ++i)
      m_state[i] = 1812433253u * (m_state[i - 1] ^ (m_state[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    m_next = kStateSize;
  }

  /** The next output. */
  std::uint32_t operator()() {
    if (m_next == kStateSize) regenerate();
    return m_output[m_next++];
  }

  /** True when both engines are at the same position of the same stream. */
  friend bool operator==(const Mt19937& a, const Mt19937& b) {
    return a.m_next == b.m_next && std::memcmp(a.m_state, b.m_state, sizeof a.m_state) == 0;
  }
  friend bool operator!=(const Mt19937& a, const Mt19937& b) { return !(a == b); }

 private:
  static constexpr int kStateSize = 624;
  static constexpr int kShift = 397;
  static constexpr std::uint32_t kMatrixA = 0x9908b0dfu;
  static constexpr std::uint32_t kUpper = 0x80000000u;
  static constexpr std::uint32_t kLower = 0x7fffffffu;

  typedef std::uint32_t Words __attribute__((vector_size(16)));

  static Words load(const std::uint32_t* p) {
    Words w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  static void store(std::uint32_t* p, Words w) { std::memcpy(p, &w, sizeof w); }

  // x_i = x_{i+397} ^ twist(upper bit of x_i, lower bits of x_{i+1}).
  static std::uint32_t twist(std::uint32_t far, std::uint32_t current, std::uint32_t next) {
    const std::uint32_t y = (current & kUpper) | (next & kLower);
    return far ^ (y >> 1) ^ (-(y & 1u) & kMatrixA);
  }
  static Words twist(Words far, Words current, Words next) {
    const Words y = (current & kUpper) | (next & kLower);
    const Words odd = -(y & 1u);
    return far ^ (y >> 1) ^ (odd & kMatrixA);
  }

  void regenerate() {
    std::uint32_t* x = m_state;
    constexpr int kFirst = kStateSize - kShift;  // 227 words read ahead of their own position
    int i = 0;
    // Four words at a time: each reads the next words before they are
    // rewritten and words 397 ahead (old) or 227 behind (already new).
    for (; i + 4 <= kFirst; i += 4) store(x + i, twist(load(x + i + kShift), load(x + i), load(x + i + 1)));
    for (; i < kFirst; ++i) x[i] = twist(x[i + kShift], x[i], x[i + 1]);
    for (; i + 4 <= kStateSize - 1; i += 4)
      store(x + i, twist(load(x + i - kFirst), load(x + i), load(x + i + 1)));
    for (; i < kStateSize - 1; ++i) x[i] = twist(x[i - kFirst], x[i], x[i + 1]);
    x[kStateSize - 1] = twist(x[kShift - 1], x[kStateSize - 1], x[0]);

    for (int k = 0; k < kStateSize; k += 4) {
      Words y = load(x + k);
      y ^= y >> 11;
      y ^= (y << 7) & 0x9d2c5680u;
      y ^= (y << 15) & 0xefc60000u;
      y ^= y >> 18;
      store(m_output + k, y);
    }
    m_next = 0;
  }

  std::uint32_t m_state[kStateSize];
  std::uint32_t m_output[kStateSize];
  int m_next;
};

}  // namespace zav

#endif  // ZAVMODEL_MT19937_H

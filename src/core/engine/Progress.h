#ifndef ZAVMODEL_PROGRESS_H
#define ZAVMODEL_PROGRESS_H

#include <chrono>
#include <stdexcept>

namespace zav {

/**
 * Hook that a long operation calls between its steps with the steps done and
 * the total; it returns true to stop the operation. A plain function and
 * context pointer, so the layer above can install one without the core
 * knowing anything about it.
 */
typedef bool (*ProgressHook)(void* context, long long done, long long total);

/**
 * Thrown out of an operation whose progress hook asked to stop. The operation
 * leaves the model's kept samples as they were before the call.
 */
class Stopped : public std::runtime_error {
 public:
  Stopped();
};

/**
 * Calls the progress hook of the running operation: from step() at most once
 * per interval of wall time (a step otherwise costs one clock read, or
 * nothing without a hook), and from finish() once with done == total.
 */
class Progress {
 public:
  /** Installs the hook; a null hook makes every call here a no-op. */
  void setHook(ProgressHook hook, void* context);

  /** Begins an operation of `total` steps; the hook is first due one interval later. */
  void start(long long total);

  /**
   * Records that `done` steps are complete and calls the hook when it is due.
   * After hold() the count stays where it was and only the hook is called.
   * @throw Stopped when the hook returns true
   */
  void step(long long done) {
    if (m_counting) m_done = done;
    if (m_hook != nullptr && Clock::now() >= m_due) poll(m_done);
  }

  /** Keeps the count where it is: later steps belong to work outside the total. */
  void hold();

  /**
   * Calls the hook with done == total: the last word on the operation.
   * @throw Stopped when the hook returns true
   */
  void finish();

 private:
  friend class ProgressProbe;  // test access to the interval
  using Clock = std::chrono::steady_clock;

  void poll(long long done);

  ProgressHook m_hook = nullptr;
  void* m_context = nullptr;
  Clock::duration m_interval = std::chrono::milliseconds(50);
  Clock::time_point m_due;
  long long m_done = 0;
  long long m_total = 0;
  bool m_counting = true;
};

}  // namespace zav

#endif  // ZAVMODEL_PROGRESS_H

#include "Progress.h"

namespace zav {

Stopped::Stopped() : std::runtime_error("stopped by the progress hook") {}

void Progress::setHook(ProgressHook hook, void* context) {
  m_hook = hook;
  m_context = context;
}

void Progress::start(long long total) {
  m_total = total;
  m_done = 0;
  m_counting = true;
  m_due = Clock::now() + m_interval;
}

void Progress::hold() { m_counting = false; }

void Progress::finish() {
  m_done = m_total;
  if (m_hook != nullptr) poll(m_total);
}

void Progress::poll(long long done) {
  const bool stop = m_hook(m_context, done, m_total);
  // Measured from the return, so a slow hook cannot take over the thread.
  m_due = Clock::now() + m_interval;
  if (stop) throw Stopped();
}

}  // namespace zav

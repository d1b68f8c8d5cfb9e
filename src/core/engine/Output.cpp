/*
 * Routes model text to one of three destinations by the current mode; in buffer mode the text
 * collects in a string buffer until it is drained as whole lines.
 */
#include "Output.h"

#include <iostream>

namespace zav {

OutputSink::OutputSink() : OutputSink(STDOUT) {}

OutputSink::OutputSink(Mode mode)
    : m_mode(mode),
      m_discard(&m_nullBuffer),
      m_lines(std::ios_base::out | std::ios_base::ate),
      m_buffer(&m_lines) {}

OutputSink::~OutputSink() = default;

void OutputSink::setMode(Mode mode) {
  m_mode = mode;
  m_lines.str(std::string());
}

OutputSink::Mode OutputSink::mode() const { return m_mode; }

std::ostream* OutputSink::stream() {
  switch (m_mode) {
    case DISCARD:
      return &m_discard;
    case BUFFER:
      return &m_buffer;
    default:
      return &std::cout;
  }
}

std::vector<std::string> OutputSink::takeLines() {
  std::vector<std::string> lines;
  if (m_mode != BUFFER) return lines;
  const std::string text = m_lines.str();
  std::string::size_type start = 0;
  for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // Here start is one past the last newline, or 0 if there was none and the buffer can stay as it
  // is. With "ab\ncd", "ab" is returned, start is 3 and "cd" is kept.
  if (start > 0) m_lines.str(text.substr(start));
  return lines;
}

}  // namespace zav

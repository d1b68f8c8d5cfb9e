#ifndef ZAVMODEL_OUTPUT_H
#define ZAVMODEL_OUTPUT_H

#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace zav {

/**
 * Where one model's lines go: standard output (the default), nowhere, or a
 * buffer that its owner drains line by line. The model, its random source and
 * its wrapper write to stream(); the sink must outlive them.
 *
 * A sink is written and drained by one thread at a time, like its model.
 */
class OutputSink {
 public:
  enum Mode { STDOUT = 0, DISCARD = 1, BUFFER = 2 };

  /** A sink on standard output. */
  OutputSink();
  explicit OutputSink(Mode mode);
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;
  ~OutputSink();

  /**
   * Chooses the destination; lines still buffered are dropped. stream()
   * depends on the mode, so choose it before handing the stream out.
   */
  void setMode(Mode mode);
  Mode mode() const;
  /** The stream to write to: std::cout, a stream that discards, or the buffer. */
  std::ostream* stream();
  /**
   * The complete lines written since the last call, in order, each without
   * its newline; an unfinished last line stays for the next call. Always
   * empty unless the mode is BUFFER.
   */
  std::vector<std::string> takeLines();

 private:
  class NullBuffer : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
  };

  Mode m_mode;
  NullBuffer m_nullBuffer;
  std::ostream m_discard;
  // ate: a reset to the unfinished remainder keeps appending after it.
  std::stringbuf m_lines;
  std::ostream m_buffer;
};

}  // namespace zav

#endif  // ZAVMODEL_OUTPUT_H

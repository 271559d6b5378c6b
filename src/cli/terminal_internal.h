// The frame's guard on a run's output: whatever a command writes reaches
// the terminal through ForTerminal, so a printer that forgets to clean a
// record's text still cannot move the cursor or retitle the window.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace zk::cli {

// A stream buffer that writes to its target what ForTerminal (keeping line
// breaks and tabs) makes of the bytes it is given. It passes each write on
// at once, holding back only a carriage return or a character whose bytes
// have not all come yet, so that a prompt shows before its answer is read.
class terminalBuf final : public std::streambuf {
 public:
  explicit terminalBuf(std::ostream& to) : to_(to) {}
  ~terminalBuf() override { emit(true); }
  terminalBuf(const terminalBuf&) = delete;
  terminalBuf& operator=(const terminalBuf&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void emit(bool all);

  std::ostream& to_;
  std::string pending_;
};

}  // namespace zk::cli

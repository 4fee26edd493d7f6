// Runs a program for the client's tests: with pipes (standard output and error apart), or on a
// pseudo-terminal (one stream, input typed in).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace jolvoctl::testing {

struct ProgramRun {
  std::string out;
  std::string err;  // empty on a pseudo-terminal: everything is in `out`
  int exit_code = -1;  // the 8-bit exit status; -1 when killed
};

using Environment = std::map<std::string, std::string>;

// Runs argv[0] with the process's environment plus `env`; standard input is `input`.
ProgramRun RunProgram(const std::vector<std::string>& argv, const Environment& env = {},
                      const std::string& input = "", int timeout_seconds = 60);
// Runs argv[0] on a pseudo-terminal, typing `input`.
ProgramRun RunOnTerminal(const std::vector<std::string>& argv, const Environment& env = {},
                         const std::string& input = "", int timeout_seconds = 60);

// A program on a pseudo-terminal driven step by step: wait for a text, then type.
class TerminalSession {
 public:
  // `columns` > 0: a terminal of that width and `rows` high; else one that tells no size.
  TerminalSession(const std::vector<std::string>& argv, const Environment& env = {}, int columns = 0,
                  int rows = 100);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;
  // Reads until what was seen from position `from` on holds `text` (true) or the time is up (false).
  bool expect(const std::string& text, int timeout_seconds = 20, size_t from = 0);
  void send(const std::string& keys);
  // Waits until the program has put the terminal in raw mode (no line editing), so keys sent
  // after it reach the program as typed; false when the time is up.
  bool wait_for_raw_mode(int timeout_seconds = 20);
  // Reads to the end and gives the exit status (-1 when killed).
  int wait(int timeout_seconds = 30);
  const std::string& seen() const { return seen_; }

 private:
  void read_some(int timeout_ms);
  int master_ = -1;
  int pid_ = -1;
  std::string seen_;
};

// The jolvoctl built beside these tests.
std::string JolvoctlBin();

}  // namespace jolvoctl::testing

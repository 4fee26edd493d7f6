// Questions to the user: menus, text input, yes/no and the no-echo key read. Commands ask
// through the process's Prompter; the terminal one draws on standard error and reads the
// terminal on standard input, tests put a scripted one in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jolvoctl/internal/jvutils/args.h"

namespace jolvoctl::jvutils {

// The error of a question the user broke off with Ctrl+C.
inline constexpr const char* kInterrupt = "^C";
inline bool IsInterrupt(const Error& e) { return e && e.message() == kInterrupt; }

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The position of the chosen entry. An empty menu is an error.
  virtual Result<int> Select(const std::string& message, const std::vector<std::string>& entries) = 0;
  // The positions of the chosen entries in menu order; choosing none is allowed.
  virtual Result<std::vector<int>> MultiSelect(const std::string& message, const std::vector<std::string>& entries) = 0;
  // One line of text; empty allowed.
  virtual Result<std::string> Input(const std::string& message) = 0;
  // Yes or no; Enter alone is no.
  virtual Result<bool> Confirm(const std::string& message) = 0;
  // One line from the terminal with echo off (the line end dropped); fails when standard input
  // is not a terminal.
  virtual Result<std::string> ReadSecret() = 0;
  // One line of standard input, whatever it is (a closed input gives an error).
  virtual Result<std::string> ReadLine() = 0;
};

// The terminal prompter. Menus and input run in raw mode, so Ctrl+C reaches it as a key and
// becomes the kInterrupt error; the terminal's mode is restored on every way out.
class TerminalPrompter : public Prompter {
 public:
  Result<int> Select(const std::string& message, const std::vector<std::string>& entries) override;
  Result<std::vector<int>> MultiSelect(const std::string& message, const std::vector<std::string>& entries) override;
  Result<std::string> Input(const std::string& message) override;
  Result<bool> Confirm(const std::string& message) override;
  Result<std::string> ReadSecret() override;
  Result<std::string> ReadLine() override;
};

// Entries shown at once by a multiple-choice menu.
inline constexpr int kMultiSelectPage = 12;

Prompter& GetPrompter();
std::unique_ptr<Prompter> SetPrompter(std::unique_ptr<Prompter> prompter);

}  // namespace jolvoctl::jvutils

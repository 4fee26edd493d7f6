// The command tree: one node per verb or object, from which both the parser (CLI11) and the
// shell completion are driven.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jolvoctl/pkg/common/error.h"

namespace jolvoctl {

enum class FlagType { Bool, String, Int32, Strings };

struct Flag {
  std::string name;       // long name, used as --name
  std::string shorthand;  // one character or empty
  FlagType type = FlagType::Bool;
  std::string default_value;  // text form of the default
  std::string usage;
  bool hidden = false;
  // What completion offers for the value: these words, or file names when `path` is set.
  std::vector<std::string> choices;
  bool path = false;

  // Filled by parsing.
  bool changed = false;
  std::string text;                 // Bool ("true"/"false"), String, Int32 as typed
  std::vector<std::string> values;  // Strings: every comma-separated value of every occurrence
  int32_t int_value = 0;

  void reset();
};

Flag BoolFlag(std::string name, std::string shorthand, std::string usage);
Flag StringFlag(std::string name, std::string shorthand, std::string default_value, std::string usage);
Flag Int32Flag(std::string name, std::string shorthand, int32_t default_value, std::string usage);
Flag StringsFlag(std::string name, std::string shorthand, std::string usage);

// Candidates for the word being completed, and what the shell adds: NoSpace, no blank behind a
// candidate; Files, file names where there is no candidate (only where a path is wanted).
struct CompletionAnswer {
  enum Mode { NoFileComp, NoSpace, Files };
  std::vector<std::string> candidates;
  Mode mode = NoFileComp;
};

class Command;
using Args = std::vector<std::string>;
using Hook = std::function<Error(Command&, const Args&)>;
using CandidateFn = std::function<CompletionAnswer(Command&, const Args&, const std::string& typed)>;

class Command {
 public:
  std::string use;  // usage line; its first word is the name
  std::vector<std::string> aliases;
  std::string short_text;
  std::string long_text;
  std::string example;
  bool hidden = false;
  bool hide_flags_in_use_line = false;

  // Run in this order: the nearest persistent pre-run (walking up to the root), pre-run, run,
  // the nearest persistent post-run after a run that succeeded.
  Hook persistent_pre_run;
  Hook pre_run;
  Hook run;
  Hook persistent_post_run;
  Hook args_validator;  // its error ends the command before any hook
  // The most positional arguments the command takes (-1: any number); a word beyond them is
  // refused with status 3 before any hook, so that no typed word is silently dropped.
  int max_args = -1;
  CandidateFn valid_args_function;
  // Set on the root: turns a flag that cannot be parsed into the command's error.
  std::function<Error(Command&, const Error&)> flag_error_func;
  // How many leading positional arguments may appear in the log in the clear (the rest, and
  // everything typed after them, is masked). Empty: all.
  std::function<size_t(const Args&)> loggable_args;
  // Set on the root: applies the flags of a completion request (the port) before a candidate
  // function runs.
  std::function<void(Command&)> before_completion;

  Command() = default;
  explicit Command(std::string usage) : use(std::move(usage)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string name() const;
  bool has_name(std::string_view word) const;  // the name or an alias, case-sensitive
  Command* parent() const { return parent_; }
  Command& root();
  std::string command_path() const;  // "jolvoctl create physical_drive"
  bool runnable() const { return static_cast<bool>(run); }

  Command& add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  std::vector<Command*> sorted_children() const;  // by name
  Command* find_child(std::string_view word) const;

  Flag& add_flag(Flag flag);
  Flag& add_persistent_flag(Flag flag);
  std::deque<Flag>& local_flags() { return flags_; }
  std::deque<Flag>& persistent_flags() { return persistent_flags_; }
  // Own flags, own persistent flags, then the persistent flags of the parents.
  Flag* find_flag(std::string_view name);
  Flag* find_shorthand(std::string_view shorthand);
  std::vector<Flag*> inherited_flags();

  bool GetBool(std::string_view name);
  std::string GetString(std::string_view name);
  int32_t GetInt32(std::string_view name);
  std::vector<std::string> GetStrings(std::string_view name);
  bool Changed(std::string_view name);

  // Positional arguments of the last parse.
  Args args;
  // Resets the flags and arguments of this node and every node below it.
  void reset();

 private:
  Flag& must_find(std::string_view name);
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::deque<Flag> flags_;
  std::deque<Flag> persistent_flags_;
};

}  // namespace jolvoctl

// Drives CLI11 from the command tree and runs the hooks of the command it selected.
#pragma once

#include <string>
#include <vector>

#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl {

// Thrown by a hook that must end the process at once with `code`.
struct ExitRequest {
  int code;
};

struct ExecuteResult {
  Command* command = nullptr;  // the command that ran (or failed to parse)
  Error error;
};

// `args`: the command line after the program name.
ExecuteResult ExecuteC(Command& root, const std::vector<std::string>& args);

// The command that `args` (after the program name) select, found as the parser will find it.
Command* SelectedCommand(Command& root, const std::vector<std::string>& args);

// A switch's value: 1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False; false for any other.
bool ReadBool(const std::string& text, bool* value);

// The process-wide settings that flag parsing fills (the root's persistent flags by name).
void SetSetting(const std::string& key, const std::string& value);
std::string GetSetting(const std::string& key);

// Help and usage texts of a command.
std::string HelpText(Command& cmd);
std::string UsageText(Command& cmd);

// The hidden command through which completion scripts ask for candidates.
inline constexpr const char* kCompleteCommand = "__complete";
// Answers one completion request: `words` are the words after the program name, the last one
// being the word under completion. Writes one candidate a line (a tab before its description)
// and a last line ":<directive>" (4: no file completion, 2: no blank behind the candidate).
void CompleteRequest(Command& root, const std::vector<std::string>& words);
// The completion script of the whole tree for "bash", "zsh" or "fish".
std::string CompletionScript(Command& root, const std::string& shell);

}  // namespace jolvoctl

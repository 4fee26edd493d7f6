// The root of jolvoctl: the command tree, the persistent flags and hooks, the first-argument check
// and the exit-code rule.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl::root {

inline constexpr const char* kBuildVersion = "1.2.6-185.ged154bd7.da120";
// The product and edition, as the server names its own line in its version answer.
inline constexpr const char* kProductLine = "Tessaradisk QE";
#ifdef JOLVOCTL_BUILD_MODE
inline constexpr const char* BuildMode = JOLVOCTL_BUILD_MODE;
#else
inline constexpr const char* BuildMode = "release";
#endif

// The whole tree, every verb attached.
std::unique_ptr<Command> NewRootCmd();

// Whether the command line may go to the parser; prints "Unknown command %s" and the root's
// usage when not.
bool CheckFirstArg(Command& root, const std::vector<std::string>& argv);
// The exit code of a refused first argument: 0 for the help words, 3 otherwise.
int RefusedFirstArgExitCode(const std::vector<std::string>& argv);

// Whether the command line needs the host's files (the log file, the drives): help, completion
// and version (which asks the server first) do without them.
bool NeedsMachine(Command& root, const std::vector<std::string>& argv);

// Runs the parser over argv (program name first) and gives the exit code.
int Execute(Command& root, const std::vector<std::string>& argv);

Error RootPersistentPreRun(Command& cmd, const Args& args);
Error FlagParseError(Command& cmd, const Error& error);

// The command line as the log file gets it: arguments that a command marks as secret masked.
std::string CommandLineForLog(const std::vector<std::string>& argv, Command& cmd);

}  // namespace jolvoctl::root

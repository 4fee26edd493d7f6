/*
 * Builds the command that writes a shell's completion script to standard output. The validator
 * narrows the arguments to exactly one known shell name, and the run step relies on that when it
 * passes the name to the script generator.
 */
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::subcmd {
namespace {

constexpr const char* kLong = R"(To load completions:

Bash:

  $ source <(yourprogram completion bash)

  # To load completions for each session, execute once:
  # Linux:
  $ yourprogram completion bash > /etc/bash_completion.d/yourprogram
  # macOS:
  $ yourprogram completion bash > /usr/local/etc/bash_completion.d/yourprogram

Zsh:

  # If shell completion is not already enabled in your environment,
  # you will need to enable it.  You can execute the following once:

  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  # To load completions for each session, execute once:
  $ yourprogram completion zsh > "${fpath[1]}/_yourprogram"

  # You will need to start a new shell for this setup to take effect.

fish:

  $ yourprogram completion fish | source

  # To load completions for each session, execute once:
  $ yourprogram completion fish > ~/.config/fish/completions/yourprogram.fish
)";

}  // namespace

std::unique_ptr<Command> NewCompletionCmd() {
  auto c = MakeCommand("completion [bash|zsh|fish]", {}, "Generate completion script", kLong);
  c->hide_flags_in_use_line = true;
  // The parser's own check: its error has no status, so nothing is printed and the exit code is 2.
  c->args_validator = [](Command&, const Args& args) -> Error {
    // The count comes first because the next check reads args[0], which an empty list does not
    // have.
    if (args.size() != 1) return Error::Plain("accepts 1 arg(s), received " + std::to_string(args.size()));
    // The match is exact, so "Bash" is refused just like an unknown shell.
    if (args[0] != "bash" && args[0] != "zsh" && args[0] != "fish")
      return Error::Plain("invalid argument \"" + args[0] + "\" for \"jolvoctl completion\"");
    return {};
  };
  c->run = [](Command& cmd, const Args& args) -> Error {
    // The script is made from the root command, not from this subcommand, so that it can serve the
    // whole program.
    Out() << CompletionScript(cmd.root(), args[0]);
    Out().flush();
    return {};
  };
  return c;
}

}  // namespace jolvoctl::subcmd

// The verbs of jolvoctl; each lives in its own folder and attaches itself to the root here.
#pragma once

#include <memory>

#include "jolvoctl/pkg/common/command.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewCreateCmd();
std::unique_ptr<Command> NewICreateCmd();
std::unique_ptr<Command> NewListCmd();
std::unique_ptr<Command> NewDescribeCmd();
std::unique_ptr<Command> NewDeleteCmd();
std::unique_ptr<Command> NewEditCmd();
std::unique_ptr<Command> NewReplaceCmd();
std::unique_ptr<Command> NewRestoreCmd();
std::unique_ptr<Command> NewSetCmd();
std::unique_ptr<Command> NewStartCmd();
std::unique_ptr<Command> NewStopCmd();
std::unique_ptr<Command> NewUpdateCmd();
std::unique_ptr<Command> NewVersionCmd();
std::unique_ptr<Command> NewCompletionCmd();
std::unique_ptr<Command> NewTestCmd();

// A command node with its usage, aliases and texts.
std::unique_ptr<Command> MakeCommand(std::string use, std::vector<std::string> aliases, std::string short_text,
                                     std::string long_text = "");

}  // namespace jolvoctl::subcmd

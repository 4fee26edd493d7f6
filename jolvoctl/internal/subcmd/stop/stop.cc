// The `stop` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewStopCmd() {
  auto verb = MakeCommand("stop", {}, "Stop the current task of a component");
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(MakeCommand("consistency_check current_task", {"cc"}, "Stop the current consistency check"));
  return verb;
}

}  // namespace jolvoctl::subcmd

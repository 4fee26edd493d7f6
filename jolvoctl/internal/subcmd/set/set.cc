// The `set` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewSetCmd() {
  auto verb = MakeCommand("set", {}, "Set the config value of a component");
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(MakeCommand("consistency_check schedule_mode|policy|excluded_dgs <Value>...", {"cc"},
                        "Set the consistency check configuration"));
  return verb;
}

}  // namespace jolvoctl::subcmd

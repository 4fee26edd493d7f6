// The `start` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewStartCmd() {
  auto verb = MakeCommand("start", {}, "Start a task of a component");
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto cc = MakeCommand("consistency_check manual_task [DG_ID]...", {"cc"}, "Start a consistency check");
  cc->add_flag(StringFlag("policy", "p", "", "consistency check policy"));
  verb->add(std::move(cc));
  return verb;
}

}  // namespace jolvoctl::subcmd

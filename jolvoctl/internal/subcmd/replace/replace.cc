// The `replace` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewReplaceCmd() {
  auto verb = MakeCommand("replace", {"rep"}, "Replace a RAID component", "Replace a RAID component");
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(MakeCommand("physical_drive <OLD_PD_ID> <NEW_DEV>", {"pd"}, "Replace a physical drive"));
  return verb;
}

}  // namespace jolvoctl::subcmd

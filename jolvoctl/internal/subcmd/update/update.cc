// The `update` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewUpdateCmd() {
  auto verb = MakeCommand("update", {"u", "up"}, "Update system config", "Update system config");
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(MakeCommand("mount_dependency", {}, "Update the systemd mount point dependencies"));
  return verb;
}

}  // namespace jolvoctl::subcmd

// The `restore` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewRestoreCmd() {
  // No server check: the restore runs while the server is stopped.
  auto verb = MakeCommand("restore", {"re"}, "Restore a RAID component", "Restore a RAID component");
  auto conf = MakeCommand("config", {"conf"}, "Restore the configuration from the drives");
  conf->add_flag(BoolFlag("auto", "a", "restore the latest configuration without asking"));
  verb->add(std::move(conf));
  return verb;
}

}  // namespace jolvoctl::subcmd

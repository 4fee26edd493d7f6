// The `icreate` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewICreateCmd() {
  auto verb = MakeCommand("icreate", {"ic", "icre", "icrt"}, "Create a RAID component in interactive mode",
                          "Create a RAID component in interactive mode.");
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto pd = MakeCommand("physical_drive", {"pd"}, "Create physical drives in interactive mode");
  pd->add_flag(BoolFlag("dblfwd", "f", "enable doorbell forwarding"));
  pd->add_flag(Int32Flag("numa-node", "n", -1, "NUMA node of the NVMe drives"));
  verb->add(std::move(pd));
  verb->add(MakeCommand("drive_group", {"dg"}, "Create a drive group in interactive mode"));
  verb->add(MakeCommand("virtual_drive", {"vd"}, "Create a virtual drive in interactive mode"));
  return verb;
}

}  // namespace jolvoctl::subcmd

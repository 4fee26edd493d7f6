// The `list` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewListCmd() {
  auto verb = MakeCommand("list", {"l", "ls"}, "List RAID component", "List RAID components.");
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto nd = MakeCommand("nvme_drive", {"nd"}, "List NVMe drives");
  nd->add_flag(Int32Flag("numa-node", "n", -1, "NUMA node"));
  verb->add(std::move(nd));
  auto pd = MakeCommand("physical_drive", {"pd"}, "List physical drives");
  pd->add_flag(Int32Flag("dg-id", "d", -1, "drive group ID"));
  pd->add_flag(Int32Flag("numa-node", "n", -1, "NUMA node"));
  pd->add_flag(BoolFlag("free", "f", "only physical drives in no drive group"));
  pd->add_flag(BoolFlag("locating", "l", "only physical drives being located"));
  verb->add(std::move(pd));
  auto dg = MakeCommand("drive_group", {"dg"}, "List drive groups");
  dg->add_flag(StringsFlag("dg-id", "d", "drive group IDs"));
  verb->add(std::move(dg));
  auto vd = MakeCommand("virtual_drive", {"vd"}, "List virtual drives");
  vd->add_flag(StringsFlag("dg-id", "d", "drive group IDs"));
  vd->add_flag(StringsFlag("vd-id", "v", "virtual drive IDs"));
  verb->add(std::move(vd));
  auto ev = MakeCommand("event", {"ev"}, "List events", "List events");
  ev->add_flag(StringFlag("severity", "s", "", "severity"));
  ev->add_flag(StringFlag("start-time", "", "", "start time"));
  ev->add_flag(StringFlag("end-time", "", "", "end time"));
  ev->add_flag(StringFlag("output", "o", "", "output file"));
  verb->add(std::move(ev));
  return verb;
}

}  // namespace jolvoctl::subcmd

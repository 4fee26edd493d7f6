// The `create` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewCreateCmd() {
  auto verb = MakeCommand("create", {"c", "cre", "crt"}, "Create a RAID component", "Create a RAID component.");
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto pd = MakeCommand("physical_drive <nqn or devpath>...", {"pd"}, "Create physical drives");
  pd->add_flag(BoolFlag("dblfwd", "f", "enable doorbell forwarding"));
  pd->add_flag(BoolFlag("quiet", "q", "do not show progress"));
  pd->add_flag(StringFlag("size", "s", "", "size of the physical drive")).hidden = true;
  verb->add(std::move(pd));
  auto dg = MakeCommand("drive_group <Mode> <PD_ID>...", {"dg"}, "Create a drive group");
  dg->add_flag(BoolFlag("background-init", "b", "initialize in the background"));
  dg->add_flag(BoolFlag("force-clean", "f", "clean the drives"));
  dg->add_flag(BoolFlag("foreground-init", "z", "initialize in the foreground"));
  dg->add_flag(BoolFlag("quiet", "q", "do not show progress"));
  verb->add(std::move(dg));
  auto vd = MakeCommand("virtual_drive <DG_ID> [size]", {"vd"}, "Create a virtual drive");
  vd->add_flag(BoolFlag("force-clean", "f", "clean the virtual drive"));
  verb->add(std::move(vd));
  return verb;
}

}  // namespace jolvoctl::subcmd

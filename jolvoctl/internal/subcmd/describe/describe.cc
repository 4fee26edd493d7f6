// The `describe` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewDescribeCmd() {
  auto verb = MakeCommand("describe", {"desc"}, "Show details of a RAID component", "Show details of a RAID component");
  verb->persistent_pre_run = jvapi::CommonCheck;
  verb->add(MakeCommand("drive_group <DG_ID>", {"dg"}, "Show details of a drive group"));
  verb->add(MakeCommand("virtual_drive <DG_ID> <VD_ID>", {"vd"}, "Show details of a virtual drive"));
  verb->add(MakeCommand("physical_drive <PD_ID>", {"pd"}, "Show details of a physical drive"));
  verb->add(MakeCommand("config led|sed", {"conf"}, "Show a configuration"));
  verb->add(MakeCommand("consistency_check", {"cc"}, "Show the consistency check configuration"));
  return verb;
}

}  // namespace jolvoctl::subcmd

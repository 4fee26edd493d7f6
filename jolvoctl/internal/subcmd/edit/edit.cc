// The `edit` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewEditCmd() {
  auto verb = MakeCommand("edit", {"e"}, "Edit a JOLVO component settings", "Edit a JOLVO component setting.");
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto conf = MakeCommand("config sed <GUID> | sed file <name>", {"conf"}, "Edit a configuration");
  // "sed <GUID>": what follows the GUID is key material and stays out of the log.
  conf->loggable_args = [](const Args& args) -> size_t {
    return !args.empty() && args[0] == "sed" ? 2 : args.size();
  };
  verb->add(std::move(conf));
  verb->add(MakeCommand("drive_group <DG_ID> <Attribute> <Value>", {"dg"}, "Edit a drive group"));
  verb->add(MakeCommand("physical_drive <PD_ID> <Attribute> <Value>", {"pd"}, "Edit physical drives"));
  return verb;
}

}  // namespace jolvoctl::subcmd

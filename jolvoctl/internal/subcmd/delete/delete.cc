// The `delete` verb and its objects; each object's run comes with its command.
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

namespace {

// Existing IDs not yet given; no blank behind the candidate when fewer than two remain.
CompletionAnswer existing_ids(std::vector<std::string> (*ids)(), const Args& args, const std::string& typed) {
  auto left = jvutils::GetAllMatchedPrefix(jvutils::RemoveExistArgs(ids(), args), typed);
  return {left, left.size() < 2 ? CompletionAnswer::NoSpace : CompletionAnswer::NoFileComp};
}

}  // namespace

std::unique_ptr<Command> NewDeleteCmd() {
  auto verb = MakeCommand("delete", {"d", "del"}, "Delete JOLVO component", "Delete RAID component.");
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto dg = MakeCommand("drive_group <DG_ID>...", {"dg"}, "Delete drive groups");
  dg->valid_args_function = [](Command&, const Args& args, const std::string& typed) {
    return existing_ids(jvapi::GetExistDGIDs, args, typed);
  };
  verb->add(std::move(dg));
  auto vd = MakeCommand("virtual_drive <DG_ID> <VD_ID>...", {"vd"}, "Delete virtual drives");
  vd->add_flag(BoolFlag("force", "f", "delete without confirmation"));
  verb->add(std::move(vd));
  auto pd = MakeCommand("physical_drive <PD_ID>...", {"pd"}, "Delete physical drives");
  pd->valid_args_function = [](Command&, const Args& args, const std::string& typed) {
    return existing_ids(jvapi::GetExistPDIDs, args, typed);
  };
  verb->add(std::move(pd));
  verb->add(MakeCommand("config led | sed <GUID>|all", {"conf"}, "Delete a configuration"));
  auto ev = MakeCommand("event", {"ev"}, "Delete events");
  ev->add_flag(StringFlag("date", "d", "", "delete the events before this date"));
  ev->add_flag(Int32Flag("entries", "e", -1, "number of events to delete"));
  verb->add(std::move(ev));
  return verb;
}

}  // namespace jolvoctl::subcmd

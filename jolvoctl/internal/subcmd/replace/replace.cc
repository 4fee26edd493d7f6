// The `replace` verb: a drive group member swapped for a new device.
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

// Builds the verb with its one subcommand and hands ownership to the caller. The subcommand works
// in two steps: pre_run checks the arguments and fills the request, run sends it.
std::unique_ptr<Command> NewReplaceCmd() {
  auto verb = MakeCommand("replace", {"rep"}, "Replace a RAID component", "Replace RAID component.");
  verb->example = "  # Replace a physical drive.\n    jolvoctl replace physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>";
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto pd = MakeCommand("physical_drive <OLD_PD_ID> <NEW_DEV_[NQN|WWID|PATH]>", {"pd"}, "replace a physical drive",
                        "replace a physical drive");
  pd->example = "  # replace PD0 with /dev/nvme1\n    jolvoctl replace physical_drive 0 /dev/nvme1";
  // Shared by both callbacks, which outlive this function; run takes no arguments of its own and
  // relies on pre_run having filled it.
  auto req = std::make_shared<::jvapi::PhysicalDriveReplaceRequest>();
  pd->max_args = 2;
  pd->pre_run = [req](Command& cmd, const Args& args) -> Error {
    // Must come first, since the checks below index args[0] and args[1].
    if (auto m = jvutils::ExactArgs(args, 2); !m.empty()) return Fail(cmd, jvoutput::SyntaxError("%s", m.c_str()));
    auto id = jvutils::ParseInt(args[0], 32);
    if (id.error)
      return Fail(cmd, jvoutput::SyntaxError("Specified incorrect PD ID format: %s", id.error.message().c_str()));
    // Upper and lower case count: the test has "NQN.x" refused.
    if (auto m = jvutils::CheckValidPrefix(
            {"/dev/nvme", "/dev/sd", "jolvo.blk:", "t10.", "naa.", "nqn.", "uuid.", "eui."}, {args[1]});
        !m.empty())
      return Fail(cmd, jvoutput::SyntaxError("%s", m.c_str()));
    // The request is written once all checks have passed, so a refused command leaves it
    // untouched.
    req->set_old_pd_id(static_cast<int32_t>(id.value));
    req->set_new_dev(args[1]);
    return {};
  };
  pd->run = [req](Command& cmd, const Args&) -> Error {
    return CallAndReport(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
      ::jvapi::PhysicalDriveReplaceReply reply;
      // The reply's content is dropped; the returned status alone decides what is reported.
      return c.Public().PhysicalDriveReplace(ctx, *req, &reply);
    });
  };
  verb->add(std::move(pd));
  return verb;
}

}  // namespace jolvoctl::subcmd

// The `start` verb: a manual consistency-check task.
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

// pre_run turns the arguments into a request and run sends it, so the work is split over two
// callbacks that share one object.
std::unique_ptr<Command> NewStartCmd() {
  auto verb = MakeCommand("start", {}, "Start a task of a component", "Start a task of a component.");
  verb->example = "  # Start a manual consistency check\n    jolvoctl start consistency_check manual_task";
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto cc = MakeCommand("consistency_check manual_task", {"cc"}, "Start consistency check manually",
                        "Start consistency check manually");
  cc->example =
      "  # Start CC on DGs 2,3 with policy auto_fix\n"
      "    jolvoctl start consistency_check manual_task -p auto_fix 2 3\n\n"
      "  Policies:\n\t- stop_on_error\n\t- auto_fix";
  // The default is empty, which lets pre_run tell an omitted flag from a chosen policy.
  cc->add_flag(StringFlag("policy", "p", "", "Specify CC policy")).choices = {"auto_fix", "stop_on_error"};
  cc->valid_args_function = [](Command&, const Args& args, const std::string& typed) -> CompletionAnswer {
    if (!args.empty()) return {};
    return {jvutils::GetAllMatchedPrefix({"manual_task"}, typed), CompletionAnswer::NoFileComp};
  };
  // Held by shared_ptr because both callbacks outlive this function; each keeps its own reference
  // to the same request.
  auto req = std::make_shared<::jvapi::CCStartManualTaskRequest>();
  cc->pre_run = [req](Command& cmd, const Args& args) -> Error {
    // The request lives as long as the command, so ids from an earlier run would otherwise stay in
    // the repeated field and be sent again.
    req->Clear();
    if (auto m = jvutils::MinArgs(args, 1); !m.empty()) return Fail(cmd, jvoutput::SyntaxError("%s", m.c_str()));
    if (args[0] != "manual_task") return Fail(cmd, jvoutput::SyntaxError("only manual_task supported"));
    // Without ids the list stays empty and the request goes out naming no group. Given ids must
    // lie in 0 to 3, and repeats collapse: `2 3 2` is sent as 2, 3.
    if (args.size() > 1) {
      auto ids = jvutils::ExpandRangeIdListArgs(Args(args.begin() + 1, args.end()), 0, 3);
      if (ids.error) return Fail(cmd, jvoutput::SyntaxError("Invalid DG IDs: %s", ids.error.message().c_str()));
      for (auto id : ids.value) req->add_dg_ids(id);
    }
    std::string p = cmd.GetString("policy");
    // An omitted flag is sent as CCP_NONE, so the client picks no policy on its own.
    if (p.empty()) req->set_policy(::jvapi::CCP_NONE);
    else if (p == "auto_fix") req->set_policy(::jvapi::CCP_AUTO_FIX);
    else if (p == "stop_on_error") req->set_policy(::jvapi::CCP_STOP_ON_ERROR);
    else return Fail(cmd, jvoutput::SyntaxError("Unknown consistency check policy: %s", p.c_str()));
    return {};
  };
  cc->run = [req](Command& cmd, const Args&) -> Error {
    // The inner lambda borrows req by reference, so it must be called before run returns.
    return CallAndReport(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
      ::jvapi::Void reply;
      return c.Public().CCStartManualTask(ctx, *req, &reply);
    });
  };
  verb->add(std::move(cc));
  return verb;
}

}  // namespace jolvoctl::subcmd

// The `stop` verb: the current consistency-check task.
#include "jolvoctl/internal/jvutils/args.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"

namespace jolvoctl::subcmd {

// The task name is a fixed word that carries no data: pre_run checks it and run sends an empty
// request. A wrong word therefore ends the command before a stop call can go out.
std::unique_ptr<Command> NewStopCmd() {
  auto verb = MakeCommand("stop", {}, "Stop the current task of a component", "Stop the current task of a component.");
  verb->example = "  # Stop the current consistency check task\n    jolvoctl stop consistency_check current_task";
  verb->persistent_pre_run = jvapi::CommonCheck;
  auto cc = MakeCommand("consistency_check current_task", {"cc"}, "Stop current consistency check task",
                        "Stop current consistency check task");
  cc->example = "  # Stop current CC task\n    jolvoctl stop consistency_check current_task";
  cc->max_args = 1;
  // Exactly one argument is required, which also covers the empty command line and makes args[0]
  // valid below.
  cc->pre_run = [](Command& cmd, const Args& args) -> Error {
    if (auto m = jvutils::ExactArgs(args, 1); !m.empty()) return Fail(cmd, jvoutput::SyntaxError("%s", m.c_str()));
    if (args[0] != "current_task")
      return Fail(cmd, jvoutput::SyntaxError("Unknown task: %s (Expects: current_task)", args[0].c_str()));
    return {};
  };
  cc->run = [](Command& cmd, const Args&) -> Error {
    // The reply has no content to show; the outcome reported to the user rests on the returned
    // status alone.
    return CallAndReport(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
      ::jvapi::Void reply;
      return c.Public().CCStopCurrentTask(ctx, {}, &reply);
    });
  };
  verb->add(std::move(cc));
  return verb;
}

}  // namespace jolvoctl::subcmd

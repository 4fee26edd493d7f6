/*
 * Fetches four request counters from the server and shows them to the user. The command's run
 * makes the private Test call, copies the reply into a TestResult and hands it to the output
 * helper together with PrintTestResult, which writes the text form.
 */
#include "jolvoctl/internal/subcmd/test/test.h"

#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvoutput/result.h"
#include "jolvoctl/internal/subcmd/helpers.h"
#include "jolvoctl/internal/subcmd/subcmd.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::test {

void PrintTestResult(Command&, const TestResult& r) {
  // Labels are padded to 30 characters, so the numbers line up from column 31.
  Out() << Sprintf("%-30s%d\n", "total gpu request:", r.TotalGpuSubCnt)
        << Sprintf("%-30s%d\n", "total cpu request:", r.TotalCpuSubCnt)
        << Sprintf("%-30s%d\n", "inflight gpu request:", r.InflightGpuSubCnt)
        << Sprintf("%-30s%d\n", "inflight cpu request:", r.InflightCpuSubCnt);
}

}  // namespace jolvoctl::test

namespace jolvoctl::subcmd {

std::unique_ptr<Command> NewTestCmd() {
  auto c = MakeCommand("test", {}, "Print the test information", "Print the test information");
  c->hidden = true;
  c->persistent_pre_run = jvapi::CommonCheck;
  c->max_args = 0;
  c->run = [](Command& cmd, const Args&) -> Error {
    ::jvapi::TestReply reply;
    // A failed call returns here, so a reply that was never filled is not printed as zeros.
    if (Error e = Call(cmd, [&](jvapi::JolvoAPIClient& c, grpc::ClientContext* ctx) {
          return c.Private().Test(ctx, {}, &reply);
        }))
      return e;
    // Designated initialisers must follow the declaration order of TestResult; reordering its
    // fields means reordering these.
    test::TestResult r{.TotalGpuSubCnt = reply.total_gpu_request(),
                       .InflightGpuSubCnt = reply.inflight_gpu_request(),
                       .TotalCpuSubCnt = reply.total_cpu_request(),
                       .InflightCpuSubCnt = reply.inflight_cpu_request()};
    jvoutput::OutputCommandResult<test::TestResult>(cmd, {}, r, test::PrintTestResult);
    return {};
  };
  return c;
}

}  // namespace jolvoctl::subcmd

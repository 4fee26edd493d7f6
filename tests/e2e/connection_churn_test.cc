// Another local user (uid 65534) who keeps thousands of connects to the API outstanding and makes
// each one again as soon as the server closes it, against a server run by root: root's calls are
// answered, and at once.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "jolvoapi_public_service.grpc.pb.h"
#include "tests/e2e/harness.h"
#include "tests/support/other_user.h"

namespace e2e {
namespace {

// The host's count of connections dropped for a full listen queue (TcpExt ListenOverflows).
long listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::stol(value);
  }
  return -1;
}

class ConnectionChurnTest : public E2eTest {
 protected:
  void SetUp() override {
    std::string why = test_support::cannot_run_through_setpriv_as(65534, 65534);
    if (!why.empty()) GTEST_SKIP() << why;
    E2eTest::SetUp();
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }
};

TEST_F(ConnectionChurnTest, RootIsAnsweredAtOnceWhileAnotherUserChurnsConnections) {
  start_server();
  create_pds(1);
  test_support::ReachableProgram churn(JOLVO_CHURN_BIN);
  ASSERT_FALSE(churn.path().empty()) << churn.error();
  test_support::Background attacker(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", churn.path(), std::to_string(port_), "3000"}, "",
      churn.environment());
  ASSERT_TRUE(attacker.wait_for_line("churning", Deadline(30000))) << attacker.output();
  // A second of churn first: the queue is as full as the attacker can make it.
  ASSERT_TRUE(attacker.wait_for_line("reconnects", Deadline(30000))) << attacker.output();

  // A dropped connect is sent again after a second: a call that took that long met a full queue.
  // Each call is timed on a connection of its own, made by a client in this process (a client
  // program's own start would take much of the bound on a loaded machine), and jolvoctl is run
  // beside it as root runs it.
  constexpr double kBoundMs = 1000;
  constexpr int kCalls = 20;
  const long overflows = listen_overflows();
  std::vector<double> call_ms, ctl_ms;
  int failed = 0;
  for (int i = 0; i < kCalls; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub = jvapi::JolvoAPIPublic::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    jvapi::VersionRequest request;
    jvapi::VersionReply reply;
    auto begin = std::chrono::steady_clock::now();
    grpc::Status status = stub->Version(&context, request, &reply);
    call_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (!status.ok()) {
      ++failed;
      ADD_FAILURE() << "call " << i << ": " << status.error_message();
    }
    begin = std::chrono::steady_clock::now();
    Ctl c = ctl({"list", "pd"});
    ctl_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (c.code != 0) {
      ++failed;
      ADD_FAILURE() << "jolvoctl list pd " << i << ": " << c.out << c.err;
    }
  }
  const long dropped = listen_overflows() - overflows;
  attacker.close_input();
  EXPECT_TRUE(attacker.wait().has_value());
  std::sort(call_ms.begin(), call_ms.end());
  std::sort(ctl_ms.begin(), ctl_ms.end());
  const std::string output = attacker.output();
  std::printf("root, %d calls and %d jolvoctl runs: %d failed; call median %.0f ms, max %.0f ms; jolvoctl "
              "median %.0f ms, max %.0f ms; listen overflows %ld; churn %s\n",
              kCalls, kCalls, failed, call_ms[kCalls / 2], call_ms.back(), ctl_ms[kCalls / 2], ctl_ms.back(), dropped,
              output.substr(output.rfind("reconnects")).c_str());
  EXPECT_EQ(failed, 0);
  EXPECT_LT(call_ms.back(), kBoundMs) << "the slowest of root's calls";
}

}  // namespace
}  // namespace e2e

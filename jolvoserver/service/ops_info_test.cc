/*
 * Checks the information calls against a simulated machine whose driver version and counters are
 * chosen here. Apart from the status test, which initializes the service halfway through, the
 * tests call a service they have not started. Driver refusals are switched on per command after a
 * successful call, so each test sees both outcomes. One test holds the service mutex itself to
 * show that ping, version and status do not need it.
 */
#include <gtest/gtest.h>

#include <future>

#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/service/testing/misc_ops.h"
#include "schema/jvapi_constants.h"

namespace {

sim::MachineBuilder info_machine() {
  sim::MachineBuilder b = sim::MachineBuilder::default_machine();
  b.state()["driver"]["version"] = "3.1.4-kmod";
  // Distinct counters, so a swapped word shows.
  b.state()["driver"]["test_counters"] = {
      {"total_gpu_request", 11}, {"inflight_gpu_request", 22}, {"total_cpu_request", 33}, {"inflight_cpu_request", 44}};
  return b;
}

class OpsInfoTest : public MiscOpsTest {
 protected:
  // The machine goes to the base at construction, so its driver values are in place before any
  // test body runs.
  OpsInfoTest() : MiscOpsTest(info_machine()) {}
};

TEST_F(OpsInfoTest, PingCombinesTheSeedWithTheSharedConstant) {
  // The answer is the seed XOR the constant: seed 0 gives back the constant, the constant itself
  // gives 0, and all ones give its complement.
  struct Case {
    uint32_t seed, answer;
  } const cases[] = {
      {0, jvapi::kPingConstant},
      {jvapi::kPingConstant, 0},
      {0xFFFFFFFFu, ~jvapi::kPingConstant},
      {0x12345678u, 0x12345678u ^ jvapi::kPingConstant},
  };
  for (auto& c : cases) {
    jvapi::PingRequest request;
    request.set_seed(c.seed);
    jvapi::PingReply reply;
    EXPECT_TRUE(service->Ping(nullptr, &request, &reply).ok());
    EXPECT_EQ(reply.seed(), c.answer) << c.seed;
  }
}

TEST_F(OpsInfoTest, VersionGivesTheBuildTextsAndTheConfigurationIdentifier) {
  // The two halves share no byte value, so swapped halves or a wrong byte order would show.
  msg().set_uuid_low(0x1122334455667788ull);
  msg().set_uuid_high(0x99AABBCCDDEEFF00ull);
  jvapi::VersionRequest request;
  jvapi::VersionReply reply;
  ASSERT_TRUE(service->Version(nullptr, &request, &reply).ok());
  EXPECT_EQ(reply.server_version(), "1.2.6-185.ged154bd7.da120");
  EXPECT_EQ(reply.product_line(), "Tessaradisk QE");
  EXPECT_EQ(reply.gpu_type(), 57);
  EXPECT_EQ(reply.uuid_low(), 0x1122334455667788ull);
  EXPECT_EQ(reply.uuid_high(), 0x99AABBCCDDEEFF00ull);
}

TEST_F(OpsInfoTest, ServiceStatusFollowsTheServiceFlags) {
  jvapi::ServiceStatusRequest request;
  jvapi::ServiceStatusReply reply;
  // The same reply is used throughout: the call sets all three fields each time, so nothing is
  // left from the call before.
  ASSERT_TRUE(service->ServiceStatus(nullptr, &request, &reply).ok());
  EXPECT_FALSE(reply.service_ready());
  EXPECT_TRUE(reply.controller_available());
  EXPECT_FALSE(reply.need_reboot());

  access().set_reboot_pending(true);
  ASSERT_TRUE(service->ServiceStatus(nullptr, &request, &reply).ok());
  EXPECT_TRUE(reply.need_reboot());
  access().set_reboot_pending(false);

  // Only a successful start turns the ready flag on; the controller is reported available before
  // and after it.
  ASSERT_EQ(service->Initialize(), 0);
  ASSERT_TRUE(service->ServiceStatus(nullptr, &request, &reply).ok());
  EXPECT_TRUE(reply.service_ready());
  EXPECT_TRUE(reply.controller_available());
}

TEST_F(OpsInfoTest, InformationAnswersWhileAnOperationHoldsTheService) {
  // Stands in for a long operation. The calls run on another thread, since this one owns the
  // mutex.
  std::unique_lock hold(service->mutex());
  auto answered = std::async(std::launch::async, [&] {
    jvapi::PingRequest ping;
    jvapi::PingReply pong;
    jvapi::VersionRequest vreq;
    jvapi::VersionReply vrep;
    jvapi::ServiceStatusRequest sreq;
    jvapi::ServiceStatusReply srep;
    return service->Ping(nullptr, &ping, &pong).ok() && service->Version(nullptr, &vreq, &vrep).ok() &&
           service->ServiceStatus(nullptr, &sreq, &srep).ok();
  });
  // The wait is bounded, so a call that does take the mutex fails the test instead of hanging it.
  bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before get(), which would otherwise wait for ever on a call blocked by this lock.
  hold.unlock();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(answered.get());
}

TEST_F(OpsInfoTest, ExtendedVersionIsEmptyWhenTheDriverRefuses) {
  jvapi::ExtendedVersionRequest request;
  jvapi::ExtendedVersionReply reply;
  ASSERT_TRUE(service->ExtendedVersion(nullptr, &request, &reply).ok());
  EXPECT_EQ(reply.kmod_version(), "3.1.4-kmod");

  fail_command(IOCTL_DRIVER_VERSION_GET);
  // A new reply is needed: on a refusal the call leaves the version field untouched, so the
  // earlier text would still be there.
  jvapi::ExtendedVersionReply refused;
  // The refusal is not passed on as an error: the status stays OK and only the text is missing.
  EXPECT_TRUE(service->ExtendedVersion(nullptr, &request, &refused).ok());
  EXPECT_EQ(refused.kmod_version(), "");
}

TEST_F(OpsInfoTest, TestCopiesTheDriverCountersOrFailsInternal) {
  jvapi::TestRequest request;
  jvapi::TestReply reply;
  ASSERT_TRUE(service->Test(nullptr, &request, &reply).ok());
  // Each counter has its own value, and the record's fields are copied by name, so 22 under any
  // other heading means a mix-up.
  EXPECT_EQ(reply.total_gpu_request(), 11);
  EXPECT_EQ(reply.inflight_gpu_request(), 22);
  EXPECT_EQ(reply.total_cpu_request(), 33);
  EXPECT_EQ(reply.inflight_cpu_request(), 44);

  fail_command(IOCTL_GET_TEST_INFO);
  jvapi::TestReply refused;
  auto status = service->Test(nullptr, &request, &refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to get test info");
  // A serialized size of 0 means that no counter was filled in before the failure was returned.
  EXPECT_EQ(refused.ByteSizeLong(), 0u);
}

TEST_F(OpsInfoTest, TargetCallsAreNoOpsAndRemoteTargetsUnsupported) {
  // Neither call uses its context, so null is enough here.
  EXPECT_TRUE(service->NVMeoFTargetNoop(nullptr).ok());
  auto status = service->RemoteTargetUnsupported(nullptr);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "Feature not supported for Windows");
}

}  // namespace

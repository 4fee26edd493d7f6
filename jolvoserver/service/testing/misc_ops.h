// A started service over the simulated machine for the configuration, CC, event, listing and
// snapshot tests: the worker is stopped so that no pass runs behind a test's back, and the saved
// configuration file can be read back.
#pragma once

#include <gtest/gtest.h>

#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/service/testing/service_machine.h"

class MiscOpsTest : public ServiceMachineTest {
 protected:
  using ServiceMachineTest::ServiceMachineTest;

  void start() {
    settings("[global]\nadaptive_gpu_kernel = false\n");
    ASSERT_EQ(service->Initialize(false), 0);
    access().stop_worker();
  }
  // A start that fails after the event database and the CC manager were made.
  void failed_start() {
    sim::faults().add({.fn = "gpu::set_device"});
    ASSERT_LT(service->Initialize(false), 0);
    sim::faults().clear();
  }
  // The configuration file as the last save wrote it.
  jvapi::JolvoConfig saved() const {
    jvapi::JolvoConfig out;
    EXPECT_TRUE(out.ParseFromString(read_host_file(config_file_path())));
    return out;
  }
  uint64_t requested_ipc_version() const { return ipc_load(service->ipc_page()->ipc_ver_requested); }
  // Fails every later call of one kernel-driver command.
  static void fail_command(uint32_t code) {
    sim::faults().add(
        {.fn = "KernelDriver", .match = [code](const sim::CallInfo& c) { return c.code == code; }, .times = -1});
  }
  static void expect_not_activated(const grpc::Status& status, const std::string& what) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << what;
    EXPECT_EQ(status.error_message(), "Service not activated") << what;
  }
};

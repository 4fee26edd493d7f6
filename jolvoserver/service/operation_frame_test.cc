#include <gtest/gtest.h>

#include <thread>

#include "jolvoserver/service/testing/service_machine.h"

namespace {

class Recorder : public ResourceUpdateListener {
 public:
  void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
    received.emplace_back(info.types().begin(), info.types().end());
  }
  void cancel_call() override {}
  std::vector<std::vector<int>> received;
};

using OperationFrameTest = ServiceMachineTest;

TEST_F(OperationFrameTest, GateRefusesUntilReadyAndPrefersTheRebootText) {
  struct Case {
    bool ready, reboot;
    std::optional<std::string> refusal;
  } const cases[] = {
      {false, false, "Service not activated"},
      {false, true,
       "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
       "service."},
      {true, true,
       "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
       "service."},
      {true, false, std::nullopt},
  };
  for (auto& c : cases) {
    access().set_ready(c.ready);
    access().set_reboot_pending(c.reboot);
    auto gate = service->ServiceReadyGate();
    ASSERT_EQ(gate.has_value(), c.refusal.has_value()) << c.ready << c.reboot;
    if (!gate) continue;
    EXPECT_EQ(gate->error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(gate->error_message(), *c.refusal);
    EXPECT_EQ(gate->error_details(), "");
  }
  access().set_ready(false);
}

TEST_F(OperationFrameTest, SaveConfigWritesTheFileThenNotifiesEveryKind) {
  Recorder listener;
  notifier->add_listener(&listener);
  uint64_t epoch = config->message().config_epoch();
  std::string before = read_host_file(config_file_path());
  service->save_config();
  EXPECT_EQ(config->message().config_epoch(), epoch + 1);
  std::string after = read_host_file(config_file_path());
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  // Notices wait for the push; the save happened before they were raised.
  EXPECT_TRUE(listener.received.empty());
  notifier->push();
  ASSERT_EQ(listener.received.size(), 1u);
  EXPECT_EQ(listener.received[0], (std::vector<int>{jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC}));
  notifier->remove_listener(&listener);
}

TEST_F(OperationFrameTest, OperationsUnderTheServiceMutexRunOneAfterAnother) {
  std::atomic<int> inside{0}, overlap{0};
  auto op = [&] {
    for (int i = 0; i < 20; ++i) {
      std::lock_guard lock(service->mutex());
      if (inside.fetch_add(1) != 0) overlap++;
      service->save_config();
      inside.fetch_sub(1);
    }
  };
  uint64_t epoch = config->message().config_epoch();
  std::thread a(op), b(op);
  a.join();
  b.join();
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_EQ(config->message().config_epoch(), epoch + 40);
}

}  // namespace

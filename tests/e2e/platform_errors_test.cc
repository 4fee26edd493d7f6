// The machine's lock held by another process past the server's bounded wait, while the server
// moves a controller between drivers outside any operation: at its start and on a device event.
// The move fails with a line, the drive stays as it is, and the server goes on serving.
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kLockFailure = "the lock of the simulated machine in";

class PlatformErrorTest : public E2eTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "no flock";
    E2eTest::SetUp();
  }
  // Another process holding the machine's lock shared (as a reader would) until it is dropped:
  // the server's changes of machine.json wait out their bound and fail, its reads go on. flock
  // alone holds it (-o), and its command ends with its input.
  std::unique_ptr<test_support::Background> hold_machine_lock() {
    auto holder = std::make_unique<test_support::Background>(
        "/usr/bin/flock", std::vector<std::string>{"-o", "-s", machine_ + "/machine.lock", "/bin/sh", "-c",
                                                   "echo held; read line"});
    EXPECT_TRUE(holder->wait_for_line("held")) << holder->output();
    return holder;
  }
  std::string driver_of(const std::string& id) const {
    const json state = machine_file();
    for (auto& c : state["nvme"])
      if (c["id"] == id) return c.value("driver", "inbox");
    return {};
  }
};

// A controller left bound to the product's driver without a PD (a kill between the bind and the
// save) is given back at the start, and on the driver's event for it. With the lock held, each is
// a line: the start goes on, the event thread too, and the controller stays bound until the next
// start or event.
TEST_F(PlatformErrorTest, AControllerLeftBoundIsGivenBackOnceTheLockIsFree) {
  expect_error_line(kLockFailure);
  start_server();
  std::string nqn;
  for (auto& d : ctl_json({"list", "nd"}))
    if (holds(d.at("DevPath").get<std::string>(), "&nvme7&")) nqn = d.at("NQN").get<std::string>();
  ASSERT_FALSE(nqn.empty());
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0,1"});
  ASSERT_TRUE(eventually([&] { return dg_state(0) == "OPTIMAL"; })) << describe_dg(0).dump(2);
  stop_server();
  json state = machine_file();
  for (auto& c : state["nvme"])
    if (c["id"] == "nvme7") c["driver"] = "jolvo";
  write_machine_file(state);

  auto holder = hold_machine_lock();
  start_server();
  const std::string line = "#nvme7#{2accfe60-c130-11d2-b082-00a0c91efb8b} back to the inbox driver; it stays bound";
  EXPECT_TRUE(holds(server_log(), line)) << server_log();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 2u);
  EXPECT_EQ(dg_state(0), "OPTIMAL");
  EXPECT_EQ(driver_of("nvme7"), "jolvo");

  // The driver's word that the controller is there: it is no PD's, and goes back, or would.
  const std::vector<std::string> event = {"live", "kernel_driver", "event", "code=0", "nqn=" + nqn};
  sim(event);
  EXPECT_TRUE(wait_for_log("Failed to give " + nqn)) << server_log();
  EXPECT_EQ(ctl_json({"list", "pd"}).size(), 2u);
  EXPECT_EQ(driver_of("nvme7"), "jolvo");
  holder.reset();
  sim(event);
  EXPECT_TRUE(eventually([&] { return driver_of("nvme7") == "inbox"; })) << server_log();
  EXPECT_EQ(dg_state(0), "OPTIMAL");
  stop_server();
}

}  // namespace
}  // namespace e2e

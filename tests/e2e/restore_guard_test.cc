// A restore against a server it cannot reach on the given port, and the file it replaces.
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "jolvoctl/testing/run.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using RestoreGuardTest = E2eTest;

TEST_F(RestoreGuardTest, RefusedWhileAServerOnAnotherPortHoldsTheMachine) {
  start_server();
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  const std::string live = read_text(config_file());

  // The server listens on port_, the restore is pointed elsewhere: the machine's lock still tells.
  auto other = jolvoctl::testing::RunProgram(
      {JOLVOCTL_BIN, "restore", "config", "--auto", "--daemon-port", std::to_string(test_support::unused_port())},
      {{"JOLVO_MACHINE", machine_}}, "", 120);
  EXPECT_EQ(other.exit_code, 9) << other.out << other.err;
  EXPECT_TRUE(holds(other.err, "Please stop the jolvo service before restoring the config")) << other.err;
  EXPECT_FALSE(holds(other.out, "Found")) << other.out;
  EXPECT_EQ(read_text(config_file()), live);
  stop_server();

  // Stopped: the restore goes ahead and keeps what it replaced.
  const std::string mine = "the administrator's hand-made file";
  { std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << mine; }
  Ctl restored = ctl_expect({"restore", "config", "--auto"});
  EXPECT_TRUE(holds(restored.out, "The replaced config is kept as C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf.before-restore-1"))
      << restored.out;
  fs::path kept = config_file().string() + ".before-restore-1";
  EXPECT_EQ(read_text(kept), mine);
  EXPECT_EQ(saved_config().dg_map_size(), 1);

  // Answers piped in: each answer ends its question's line, as a terminal's echo does.
  Ctl asked = ctl({"restore", "config"}, "0\ny\n");
  EXPECT_EQ(asked.code, 0) << asked.out << asked.err;
  EXPECT_TRUE(holds(asked.out, "): \nRestore to C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf (y/N)?: \n"
                               "The replaced config is kept as "))
      << asked.out;
}

// A FIFO where a drive's disk image should be (put there by whoever may write the machine's
// disks folder): the restore passes the drive over and goes on with the others, never waiting for
// a writer that never comes.
TEST_F(RestoreGuardTest, AFifoAsADiskImageHoldsNoRestore) {
  start_server();
  create_pds(2);
  ctl_expect({"create", "dg", "RAID1", "0", "1"});
  stop_server();
  const fs::path image = backing_file("nvme0");
  fs::remove(image);
  ASSERT_EQ(::mkfifo(image.c_str(), 0644), 0);
  { std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << "damaged"; }
  const auto begin = std::chrono::steady_clock::now();
  Ctl restored = ctl({"restore", "config", "--auto"});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_EQ(restored.code, 0) << restored.out << restored.err;
  EXPECT_EQ(saved_config().dg_map_size(), 1);
  fs::remove(image);
}

}  // namespace
}  // namespace e2e

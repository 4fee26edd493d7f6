// The server's files on a disk that fills up: the events of that time are listed once it has
// room again, in their order.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

class EventLogFullDiskTest : public E2eTest {
 protected:
  fs::path conf() const { return tessaradisk() / "conf"; }
  fs::path filler() const { return conf() / "filler"; }

  void SetUp() override {
    E2eTest::SetUp();
    // The configuration folder on a small file system of its own, holding what it held.
    std::map<fs::path, std::string> files;
    for (const auto& f : fs::directory_iterator(conf())) files[f.path()] = read_text(f.path());
    if (::mount("tmpfs", conf().c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "a small tmpfs needs root: " << std::strerror(errno);
    mounted_ = true;
    for (const auto& [path, text] : files) std::ofstream(path, std::ios::binary) << text;
  }
  void TearDown() override {
    if (server_running()) stop_server();
    if (mounted_) ::umount2(conf().c_str(), MNT_DETACH);
    E2eTest::TearDown();
  }
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  bool mounted_ = false;
};

TEST_F(EventLogFullDiskTest, EventsOfAFullDiskAreListedOnceItHasRoom) {
  expect_error_line("Failed to insert event");
  expect_error_line("could not be saved");
  expect_error_line("Failed to write file C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf: 112");
  expect_error_line("Failed to write config to file");
  expect_error_line("Configuration not saved (-112)");
  start_server();
  create_pds(2);
  fill();
  Ctl created = ctl({"create", "dg", "RAID1", "0", "1"});
  EXPECT_TRUE(holds(created.out + created.err, "could not be saved")) << created.out << created.err;
  fs::remove(filler());
  // The worker saves again; that event is stored, and those held back before it.
  ASSERT_TRUE(wait_for_log("The configuration has been saved again."));
  Ctl lines = ctl_expect({"list", "event"});
  const size_t dg = lines.out.find("Drive Group 0 has been successfully created.");
  const size_t failed = lines.out.find("The configuration could not be saved");
  const size_t saved = lines.out.find("The configuration has been saved again.");
  ASSERT_NE(dg, std::string::npos) << lines.out;
  ASSERT_NE(failed, std::string::npos) << lines.out;
  ASSERT_NE(saved, std::string::npos) << lines.out;
  // Stored as they came: the failed save, the creation, the save that succeeded.
  EXPECT_LT(failed, dg);
  EXPECT_LT(dg, saved);
  EXPECT_EQ(describe_dg(0).at("State"), "OPTIMAL");
}

}  // namespace
}  // namespace e2e

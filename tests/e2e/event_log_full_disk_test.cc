// The server's files on a disk that fills up: the events of that time are listed once it has
// room again, in their order, and those a kill took are counted at the next start.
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
  // Full but for `pages` pages: room for the configuration's save, none for an event's journal.
  void leave_room(int pages) {
    fill();
    const auto size = fs::file_size(filler());
    ASSERT_GT(size, static_cast<uintmax_t>(pages) * 4096);
    fs::resize_file(filler(), size - static_cast<uintmax_t>(pages) * 4096);
  }
  // Three changes whose saves fit and whose events are held; the rows are not in the log yet.
  void changes_on_a_nearly_full_disk() {
    create_pds(3);
    leave_room(1);
    ctl_expect({"create", "dg", "RAID1", "0", "1"});
    ctl_expect({"create", "vd", "0", "1G"});
    ctl_expect({"delete", "pd", "2"});
    ASSERT_EQ(saved_config().dg_map_size(), 1) << "the saves were to fit";
    ASSERT_FALSE(holds(server_log(), "could not be saved"));
    for (const char* held : kHeld) ASSERT_FALSE(holds(ctl_expect({"list", "event"}).out, held)) << held;
  }
  static constexpr const char* kHeld[] = {"Drive Group 0 has been successfully created.",
                                          "Virtual Drive 0 for Drive Group 0 has been created successfully.",
                                          "Physical Drive 2 has been deleted."};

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

// With room again and nothing else happening, the worker's pass writes them, in their order.
TEST_F(EventLogFullDiskTest, HeldEventsAreWrittenOnceTheDiskHasRoomWithoutANextEvent) {
  expect_error_line("Failed to insert event");
  start_server();
  changes_on_a_nearly_full_disk();
  fs::remove(filler());
  std::string listed;
  EXPECT_TRUE(eventually(
      [&] {
        listed = ctl_expect({"list", "event"}).out;
        return holds(listed, kHeld[2]);
      },
      Deadline(10000)))
      << listed;
  size_t at = 0;
  for (const char* held : kHeld) {
    const size_t next = listed.find(held);
    ASSERT_NE(next, std::string::npos) << held << "\n" << listed;
    EXPECT_GE(next, at) << held;
    at = next;
  }
  stop_server();
}

// A kill while rows are held loses them; the next start says how many.
TEST_F(EventLogFullDiskTest, HeldEventsAKillTookAreCountedAtTheNextStart) {
  expect_error_line("Failed to insert event");
  start_server();
  changes_on_a_nearly_full_disk();
  kill_server();
  fs::remove(filler());
  start_server();
  json events = ctl_json({"list", "event"});
  std::vector<json> counts;
  for (const auto& e : events)
    if (e.at("EventType") == 40016) counts.push_back(e);
  ASSERT_EQ(counts.size(), 1u) << events.dump(2);
  const std::string message = counts[0].at("Message");
  EXPECT_EQ(counts[0].at("Severity"), "WARNING");
  const size_t words = message.find(" events could not be stored while the event log could not be written");
  ASSERT_NE(words, std::string::npos) << message;
  const size_t digits = message.find_last_not_of("0123456789", words - 1) + 1;
  ASSERT_LT(digits, words) << message;
  // Each change gave at least its own event; they are gone, the count stands for them.
  EXPECT_GE(std::stoi(message.substr(digits, words - digits)), 3) << message;
  for (const char* held : kHeld) EXPECT_FALSE(holds(events.dump(), held)) << held;
  EXPECT_TRUE(holds(server_log(), "events could not be stored while the event log could not be written"));
  // Counted once: a second start gives no new count.
  stop_server();
  start_server();
  int again = 0;
  for (const auto& e : ctl_json({"list", "event"})) again += e.at("EventType") == 40016;
  EXPECT_EQ(again, 1);
  stop_server();
}

}  // namespace
}  // namespace e2e

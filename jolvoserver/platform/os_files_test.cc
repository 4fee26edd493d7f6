/*
 * Pins what the path, read, write and sleep helpers return and leave on disk, against a simulated
 * machine. Failures are expected as the negated system error, so -2 means a missing file and -112
 * a full disk. The tests seed and inspect files mostly through the host's file system, around the
 * helpers, so a mistake in reading cannot hide one in writing. Injected faults and the sleep scale
 * live outside the machine object, which is why the teardown resets them.
 */
#include "jolvoserver/platform/os_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "port/os/file.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"

namespace {
namespace fs = std::filesystem;

class OsFilesTest : public ::testing::Test {
 protected:
  sim::TestMachine machine{sim::MachineBuilder()};
  const std::string conf = "C:\\Program Files\\Tessaradisk\\conf\\";
  void TearDown() override {
    sim::faults().clear();
    sim::set_sleep_scale(1.0);
  }
  std::string host(const std::string& p) { return machine.host_path(p); }
  // Binary mode keeps CR LF pairs and zero bytes as they are on disk. A file that cannot be opened
  // also gives an empty string, so existence needs a check of its own.
  std::string slurp(const std::string& p) {
    std::ifstream in(host(p), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next call looks at it.
  void put(const std::string& p, const std::string& text) { std::ofstream(host(p), std::ios::binary) << text; }
};

TEST_F(OsFilesTest, PathsHangBelowTheProgramFilesFolder) {
  EXPECT_EQ(config_file_path(), "C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf");
  EXPECT_EQ(server_conf_path(), "C:\\Program Files\\Tessaradisk\\conf\\jolvoserver.conf");
  EXPECT_EQ(event_db_path(), "C:\\Program Files\\Tessaradisk\\conf\\event.db");
  EXPECT_EQ(log_dir_path(), "C:\\Program Files\\Tessaradisk\\logs\\");
  EXPECT_EQ(server_log_path(), "C:\\Program Files\\Tessaradisk\\logs\\jolvo_server.log");
  EXPECT_EQ(server_stdout_log_path(), "C:\\Program Files\\Tessaradisk\\logs\\jolvo_server.stdout.log");
  EXPECT_EQ(led_conf_dir_path(), "C:\\Program Files\\Tessaradisk\\led_conf\\");
  EXPECT_EQ(led_vendor_file_path(), "C:\\Program Files\\Tessaradisk\\led_conf\\vendor.yaml");
}

TEST_F(OsFilesTest, ReadMissingEmptyAndTrimmed) {
  // A start value that is not empty tells a string left alone from one that was cleared.
  std::string out = "untouched";
  EXPECT_EQ(read_file_content(conf + "absent", out, false), -2);
  EXPECT_EQ(out, "untouched");

  put(conf + "empty", "");
  EXPECT_EQ(read_file_content(conf + "empty", out, false), 0);
  EXPECT_EQ(out, "");

  // Trimming takes spaces, tabs, CR and LF off the end only: "  lead stays \t \n" keeps its two
  // leading spaces, and text that is all blank becomes empty.
  struct Case {
    std::string text;
    bool trim;
    std::string want;
  } cases[] = {
      {"line\r\n\r\n", true, "line"},
      {"line\r\n\r\n", false, "line\r\n\r\n"},
      {"  lead stays \t \n", true, "  lead stays"},
      {" \t\r\n", true, ""},
  };
  for (const auto& c : cases) {
    put(conf + "f", c.text);
    ASSERT_EQ(read_file_content(conf + "f", out, c.trim), 0);
    EXPECT_EQ(out, c.want) << c.text;
  }

  // Larger than one read chunk, with zero bytes inside.
  std::string big(10000, 'x');
  big[5000] = '\0';
  put(conf + "big", big);
  ASSERT_EQ(read_file_content(conf + "big", out, false), 0);
  EXPECT_EQ(out, big);
}

TEST_F(OsFilesTest, WriteReplacesAndKeepsAttributes) {
  // The explicit length of 3 keeps the zero byte; a plain literal would be cut to "a".
  ASSERT_EQ(write_file_content(conf + "new", std::string("a\0b", 3)), 0);
  EXPECT_EQ(slurp(conf + "new"), std::string("a\0b", 3));
  EXPECT_EQ(os::GetFileAttributesA(conf + "new"), os::FILE_ATTRIBUTE_NORMAL);

  // The old text has 11 bytes and the new one 3, so a write that did not truncate would leave a
  // visible tail.
  put(conf + "hidden", "old old old");
  ASSERT_TRUE(os::SetFileAttributesA(conf + "hidden", os::FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(write_file_content(conf + "hidden", "new"), 0);
  EXPECT_EQ(slurp(conf + "hidden"), "new");
  EXPECT_EQ(os::GetFileAttributesA(conf + "hidden"), os::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(fs::exists(host(conf + "hidden.tmp")));

  put(conf + "ro", "keep");
  ASSERT_TRUE(os::SetFileAttributesA(conf + "ro", os::FILE_ATTRIBUTE_READONLY));
  // A read-only target must be refused with -5, access denied, although the write goes through a
  // temporary file.
  EXPECT_EQ(write_file_content(conf + "ro", "new"), -5);
  EXPECT_EQ(slurp(conf + "ro"), "keep");

  EXPECT_EQ(write_file_content("C:\\NoSuchFolder\\x", "new"), -3);
}

// Whatever step fails, the old file stays whole and no temporary file is left.
TEST_F(OsFilesTest, FailedWriteLeavesTheOldFileIntact) {
  const std::string old_text(5000, 'o');
  // These are the calls a replacing write depends on: creating the temporary file, filling it,
  // flushing it and moving it over the target. Each is made to fail in turn.
  for (const char* fn : {"CreateFileA", "WriteFile", "FlushFileBuffers", "MoveFileExA"}) {
    put(conf + "jolvo.conf", old_text);
    sim::faults().add(sim::FaultRule{.fn = fn, .error = 112});  // ERROR_DISK_FULL
    EXPECT_EQ(write_file_content(conf + "jolvo.conf", std::string(8000, 'n')), -112) << fn;
    // A rule left in place would also hit the next round, which is meant to fail at a different
    // call.
    sim::faults().clear();
    EXPECT_EQ(slurp(conf + "jolvo.conf"), old_text) << fn;
    EXPECT_FALSE(fs::exists(host(conf + "jolvo.conf.tmp"))) << fn;
  }
  // A stale temporary file from an interrupted write does not get in the way, whatever it carries,
  // and not only once.
  for (uint32_t stale : {uint32_t{os::FILE_ATTRIBUTE_HIDDEN}, uint32_t{os::FILE_ATTRIBUTE_READONLY},
                         os::FILE_ATTRIBUTE_READONLY | os::FILE_ATTRIBUTE_HIDDEN | os::FILE_ATTRIBUTE_SYSTEM}) {
    put(conf + "jolvo.conf.tmp", "stale");
    ASSERT_TRUE(os::SetFileAttributesA(conf + "jolvo.conf.tmp", stale));
    // The second write runs against whatever the first one left behind. The attribute check shows
    // that the hidden, system or read-only bits of the stale file do not pass to the target.
    for (const char* text : {"fresh", "fresher"}) {
      ASSERT_EQ(write_file_content(conf + "jolvo.conf", text), 0) << stale;
      EXPECT_EQ(slurp(conf + "jolvo.conf"), text) << stale;
      EXPECT_EQ(os::GetFileAttributesA(conf + "jolvo.conf"), os::FILE_ATTRIBUTE_NORMAL) << stale;
    }
  }
}

TEST_F(OsFilesTest, WriteAtMakesZeroFilledFiles) {
  put(conf + "z", std::string(20000, 'q'));
  // The file shrinks from 20000 bytes to 4096, so the old content is dropped and not just
  // overwritten from the offset on.
  ASSERT_EQ(write_file_at(conf + "z", 0, 4096), 0);
  EXPECT_EQ(slurp(conf + "z"), std::string(4096, '\0'));
  // The size becomes offset plus length, 8192 + 10 = 8202, and the gap before the offset reads as
  // zeros too.
  ASSERT_EQ(write_file_at(conf + "z", 8192, 10), 0);
  EXPECT_EQ(slurp(conf + "z"), std::string(8202, '\0'));
  ASSERT_EQ(write_file_at(conf + "z", 0, 10000), 0);  // more than one chunk
  EXPECT_EQ(fs::file_size(host(conf + "z")), 10000u);

  // Failing only the second WriteFile shows that an error in a later chunk is reported even though
  // the first chunk went through.
  sim::faults().add(sim::FaultRule{.fn = "WriteFile", .nth = 2, .error = 29});
  EXPECT_EQ(write_file_at(conf + "z", 0, 10000), -29);
  sim::faults().clear();
  EXPECT_EQ(write_file_at("C:\\NoSuchFolder\\z", 0, 1), -3);
}

TEST_F(OsFilesTest, SleepsCountSimulatedTime) {
  // With a scale of 0 no real time passes while the counter still runs, so 2 seconds and 7 ms add
  // up to 2007.
  sim::set_sleep_scale(0);
  uint64_t before = sim::slept_milliseconds();
  sleep_seconds(0);
  EXPECT_EQ(sim::slept_milliseconds(), before);
  sleep_seconds(2);
  sleep_ms(7);
  EXPECT_EQ(sim::slept_milliseconds() - before, 2007u);
}

}  // namespace

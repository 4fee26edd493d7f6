/*
 * Checks the loggers by writing real files below a simulated machine's folders and by capturing
 * standard error. Levels and log file are process-wide: each test begins with New, which sets both
 * levels to info, closes the previous file and forgets an earlier failure to open. The TestMachine
 * has to exist before a host path is resolved, and CapturedStreams before the records whose output
 * is compared.
 */
#include "jolvoctl/internal/jvlog/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "jolvoctl/pkg/common/streams.h"
#include "port/sim/builder.h"

namespace jolvoctl::jvlog {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Log, FileLineFormatUnderProgramFiles) {
  sim::TestMachine m{sim::MachineBuilder()};
  std::string file = m.host_path("C:\\Program Files\\Tessaradisk\\logs\\jolvoctl.log");
  fs::remove_all(fs::path(file).parent_path());  // the folder is made when missing
  EXPECT_EQ(DefaultLogFile(), file);
  New();
  FileInfof("%s", "jolvoctl list pd");
  fileLog().Debugf("hidden at info");
  // The level is read at every record, so this takes effect without another New.
  FileLogLvl = Level::Debug;
  fileLog().Debugf("shown %d", 2);
  Free();
  std::string text = read(file);
  // Group 1 is the level, 2 the process ID and 3 the message.
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(INFO|DEBUG)\] jolvoctl\[(\d+)\] (.*))");
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) {
    std::smatch mm;
    ASSERT_TRUE(std::regex_match(l, mm, line)) << l;
    EXPECT_EQ(mm[2], std::to_string(getpid()));
    lines.push_back(mm[1].str() + " " + mm[3].str());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO jolvoctl list pd", "DEBUG shown 2"}));
}

TEST(Log, ConsoleLinesAreColoured) {
  sim::TestMachine m{sim::MachineBuilder()};
  // With no file name the file half of comboLog drops its record silently, so only console lines
  // are captured.
  New(Options{});
  CapturedStreams io;
  consoleLog().Infof("hello");
  consoleLog().Warnf("careful");
  consoleLog().Debugf("quiet");
  comboLog().Errorf("both");
  EXPECT_EQ(io.err(), "\33[32m[INFO]\33[0m hello\n\33[33m[WARN]\33[0m careful\n\33[31m[ERROR]\33[0m both\n");
  EXPECT_EQ(LevelColour(Level::Debug), 35);
  EXPECT_EQ(LevelColour(Level::Fatal), 31);
}

TEST(Log, RotatesBySizeAndKeepsSeven) {
  sim::TestMachine m{sim::MachineBuilder()};
  fs::path dir = m.host_path("C:\\Program Files\\Tessaradisk\\logs");
  fs::path file = dir / "jolvoctl.log";
  New(Options{.file = file.string(), .max_size = 200, .max_backups = 7});
  // A line takes 72 characters plus the digits of the process ID. Two fit into 200 bytes and a
  // third does not, so a rotation comes before records 2, 4 and so on up to 38: 19 rotations, of
  // which 7 files may stay.
  for (int i = 0; i < 40; ++i) FileInfof("record %02d with some padding", i);
  Free();
  std::vector<std::string> rotated;
  std::regex name(R"(jolvoctl-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n == "jolvoctl.log") continue;
    EXPECT_TRUE(std::regex_match(n, name)) << n;
    // The size is checked before a record is written, so a file is rotated before it can pass the
    // limit.
    EXPECT_LE(fs::file_size(e.path()), 200u);
    rotated.push_back(n);
  }
  EXPECT_EQ(rotated.size(), 7u);
  EXPECT_LE(fs::file_size(file), 200u);
  EXPECT_NE(read(file).find("record 39"), std::string::npos);
}

// A log file that cannot be opened loses its records and is named once on standard error.
TEST(Log, UnopenableFileIsSaidOnceAndSkipped) {
  sim::TestMachine m{sim::MachineBuilder()};
  fs::path blocker = m.host_path("C:\\blocker");
  // A regular file in place of a folder makes both mkdir and open fail below it, even for root,
  // whom plain permissions would not stop.
  std::ofstream(blocker) << "a file where the log folder would be";
  std::string file = (blocker / "logs" / "jolvoctl.log").string();
  New(Options{.file = file});
  CapturedStreams io;
  // The first record fails to open the file and prints the message; the other two are dropped
  // without another try.
  for (int i = 0; i < 3; ++i) FileInfof("record %d", i);
  Free();
  EXPECT_EQ(io.err(), "jolvoctl: cannot open the log file " + file + ": Not a directory; going on without it\n");
  EXPECT_EQ(io.out(), "");
  New(Options{});
}

// Only a regular file of this user's own takes the log: a link or a FIFO where the log goes is
// neither followed nor written, and a file that exists keeps the modes its owner gave it.
TEST(Log, OnlyARegularFileOfThisUsersOwnTakesTheLog) {
  sim::TestMachine m{sim::MachineBuilder()};
  fs::path dir = m.host_path("C:\\Program Files\\Tessaradisk\\logs");
  fs::create_directories(dir);
  fs::path file = dir / "jolvoctl.log", target = m.host_path("C:\\target");
  // Each call configures the log anew, so a refusal in one case does not silence the next. The
  // closing New(Options{}) also closes the file before the caller looks at it.
  auto write_a_record = [&] {
    New(Options{.file = file.string(), .on_host = true});
    CapturedStreams io;
    FileInfof("a record");
    Free();
    New(Options{});
    return io.err();
  };
  auto refusal = [&](const std::string& why) {
    return "jolvoctl: cannot open the log file " + file.string() + ": " + why + "; going on without it\n";
  };

  std::ofstream(target) << "kept\n";
  // 0600 differs from the 0644 given to new files, so a mode changed through the link would show.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, file);
  EXPECT_EQ(write_a_record(), refusal("it is a link"));
  EXPECT_EQ(read(target), "kept\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A FIFO with a reader would take the records without waiting.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  // Opened without blocking, as no writer exists yet. With a reader present the logger's own open
  // succeeds, so the refusal has to come from its check of the file type.
  int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_a_record(), refusal("it is not a regular file"));
  char byte;
  // 0 means end of file: the logger closed its end without writing a byte.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);

  fs::remove(file);
  std::ofstream(file) << "earlier\n";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(write_a_record(), "");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Finding the text at position 0 shows that the record was appended and the old content not
  // truncated.
  EXPECT_EQ(read(file).rfind("earlier\n", 0), 0u);
  EXPECT_NE(read(file).find("a record"), std::string::npos);
}

}  // namespace
}  // namespace jolvoctl::jvlog

/*
 * Checks parsing, packing and formatting of versions against known numbers, along with the
 * messages that parsing logs. The last test covers parts that are out of range: these end the
 * process, so they run as death tests, which look at the exit code and the error output of a child
 * process.
 */
#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/log.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>

#include "jolvoserver/platform/testing/log_capture.h"

namespace {

TEST(VersionTest, ParseTable) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"1.2.6-185.ged154bd7.da120", (1ll << 40) + (2ll << 32) + (6ll << 16) + 185},
      {"2.0.1rc-70000", (2ll << 40) + (0ll << 32) + (1ll << 16) + 65535},
      {"1.2.3-4-5", (1ll << 40) + (2ll << 32) + (3ll << 16) + 5},  // the last hyphen with digits
      {"1.2.6", -1},
      {"1.2-3", -1},
      {"v1.2.6-185", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_running_version(c.text), c.want) << c.text;
  // The default argument is the server's own version, so this text has to change together with
  // kJolvoBuildVersion.
  EXPECT_EQ(parse_running_version(), parse_running_version("1.2.6-185.ged154bd7.da120"));

  LogCapture log;
  parse_running_version("2.0.1rc-70000");
  EXPECT_TRUE(log.has("warning", "Local build number 70000 detected; Build number set to 65535"));
  // The debug line is written before the cap, so it shows 70000 and not the 65535 that gets
  // packed.
  EXPECT_TRUE(log.has("debug", "Jolvo running version: 2.0.1rc-70000"));
  parse_running_version("1.2.6");
  EXPECT_TRUE(log.has("error", "Faile to parse Jolvo version string: 1.2.6"));
}

TEST(VersionTest, PackAndFormat) {
  // 1 << 40, 2 << 32 and 6 << 16 add up to 0x10200060000; the build number fills the low 16 bits.
  EXPECT_EQ(pack_version(1, 2, 6, 185), 0x10200060000ull + 185);
  // The largest allowed parts set all 48 bits.
  EXPECT_EQ(pack_version(255, 255, 65535, 65535), 0xFFFFFFFFFFFFull);
  EXPECT_EQ(format_version(pack_version(1, 2, 6, 185)), "1.2.6-185");
  EXPECT_EQ(format_version(pack_version(1, 0, 0, 0)), "1.0.0-0");
  // Ties the hand-written limit to version 1.2.3-0.
  EXPECT_EQ(pack_version(1, 2, 3, 0), kRunningVersionFixLimit);
}

// Exit code 999 as the host reports it (Linux keeps its low 8 bits).
constexpr int kBugcheckExit = 999 & 0xFF;

// A death test matches its pattern against standard error, so the report must go there. The call
// stands inside the tested statement, so the sink is added in the child and the parent's logger
// stays as it is.
void to_stderr() { jolvo_log()->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

TEST(VersionDeathTest, OutOfRangePartIsABugcheck) {
  EXPECT_EXIT((to_stderr(), pack_version(256, 0, 0, 0)), ::testing::ExitedWithCode(kBugcheckExit),
              "BUGCHECK FAILED: jolvo_version : 35");
  EXPECT_EXIT((to_stderr(), pack_version(0, 256, 0, 0)), ::testing::ExitedWithCode(kBugcheckExit), "jolvo_version : 36");
  EXPECT_EXIT((to_stderr(), pack_version(0, 0, 65536, 0)), ::testing::ExitedWithCode(kBugcheckExit),
              "jolvo_version : 37");
  EXPECT_EXIT((to_stderr(), pack_version(0, 0, 0, 65536)), ::testing::ExitedWithCode(kBugcheckExit),
              "jolvo_version : 38");
  // The text has the expected form, so it does not yield -1 but reaches pack_version with major
  // 300.
  EXPECT_EXIT((to_stderr(), parse_running_version("300.1.1-1")), ::testing::ExitedWithCode(kBugcheckExit),
              "jolvo_version : 35");
}

}  // namespace

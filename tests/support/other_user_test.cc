// A program run as another user in a run whose report folder and suppressions lie where only root
// may go, as in a private clone: its ThreadSanitizer report still reaches the run's folder, and the
// run's check fails on it.
#include "tests/support/other_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/background.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

// Reads TSAN_OPTIONS as the runtime would, shows its suppressions and writes the report in $1 where
// its log_path says: what an instrumented program does when it finds a race.
constexpr const char* kWriteReport = R"(
for flag in $TSAN_OPTIONS; do
  case $flag in
    log_path=*) log=${flag#log_path=} ;;
    suppressions=*) cat "${flag#suppressions=}" || exit 3 ;;
  esac
done
printf '%s' "$1" > "$log.$$" || exit 4
)";

std::string read_file(const fs::path& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

TEST(OtherUserReportsTest, AReportOfTheOtherUsersProgramFailsTheRunsCheck) {
  std::string why = cannot_run_as(65534, 65534);
  if (!why.empty()) GTEST_SKIP() << why;
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  std::string closed = (fs::temp_directory_path() / "jolvo-closed-XXXXXX").string();
  ASSERT_NE(::mkdtemp(closed.data()), nullptr);  // 0700
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{closed};
  const fs::path reports = fs::path(closed) / "tsan-reports", suppressions = fs::path(closed) / "suppressions.txt";
  fs::create_directory(reports);
  std::ofstream(suppressions) << "called_from_lib:libnone.so\n";
  const std::string report = read_file(fs::path(JOLVO_SOURCE_DIR) / "tools/tsan/fixtures/our-threads.txt");
  ASSERT_FALSE(report.empty());

  std::optional<std::string> saved;
  if (const char* options = std::getenv("TSAN_OPTIONS")) saved = options;
  ::setenv("TSAN_OPTIONS", ("suppressions=" + suppressions.string() + " log_path=" + (reports / "report").string() +
                            " exitcode=0").c_str(), 1);
  {
    ReachableProgram shell("/bin/sh");
    if (saved) ::setenv("TSAN_OPTIONS", saved->c_str(), 1);
    else ::unsetenv("TSAN_OPTIONS");
    ASSERT_FALSE(shell.path().empty()) << shell.error();
    Outcome run = test_support::run("/usr/bin/setpriv",
                                    {"--reuid=65534", "--regid=65534", "--clear-groups", shell.path(), "-c",
                                     kWriteReport, "sh", report},
                                    "", shell.environment());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "called_from_lib:libnone.so\n");
  }
  // The copy is gone; the report is the run's.
  std::vector<fs::path> files;
  for (auto& entry : fs::directory_iterator(reports)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("report.other-user.", 0), 0u) << files[0];
  EXPECT_EQ(read_file(files[0]), report);
  Outcome check = test_support::run(JOLVO_SOURCE_DIR "/tools/tsan/check-reports", {reports.string(), JOLVO_SOURCE_DIR, closed});
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("tsan: 1 report(s) in our code"), std::string::npos) << check.output;
}

}  // namespace
}  // namespace test_support

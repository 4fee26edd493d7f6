/*
 * Runs one listing from open to close against real files on a built test machine, then an open
 * that fails. The open yields the first entry and the loop the rest; the last error is read before
 * FindClose, which sets it anew. Handle counts taken at both ends show that neither path leaves a
 * handle open.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "port/os/file.h"
#include "port/sim/builder.h"
#include "port/sim/handles.h"

namespace {

TEST(FolderListing, DotEntriesFirstThenNamesWithoutRegardToCase) {
  sim::TestMachine machine{sim::MachineBuilder()};
  // Other tests of this process may keep handles for its lifetime (standard streams).
  const size_t handles_before = sim::open_handle_count();
  const std::string folder = "C:\\Program Files\\Tessaradisk\\led_conf";
  const std::string host = machine.host_path(folder);
  std::filesystem::create_directories(host + "/beta");
  // Byte order would put "Zed.yaml" before "alpha.yaml"; "X200 Plus.yaml" precedes "X200.yaml"
  // because a space sorts before a dot.
  for (const char* f : {"Zed.yaml", "alpha.yaml", "X200 Plus.yaml", "X200.yaml"}) std::ofstream(host + "/" + f) << "x";

  os::FindData d;
  os::Handle h = os::FindFirstFileA(folder + "\\*", &d);
  ASSERT_NE(h, os::INVALID_HANDLE_VALUE);
  std::vector<std::string> names{d.name};
  std::vector<bool> dirs{(d.attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0};
  while (os::FindNextFileA(h, &d)) {
    names.push_back(d.name);
    dirs.push_back((d.attributes & os::FILE_ATTRIBUTE_DIRECTORY) != 0);
  }
  EXPECT_EQ(os::GetLastError(), os::ERROR_NO_MORE_FILES);
  EXPECT_TRUE(os::FindClose(h));
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "alpha.yaml", "beta", "X200 Plus.yaml", "X200.yaml", "Zed.yaml"}));
  EXPECT_EQ(dirs, (std::vector<bool>{true, true, false, true, false, false, false}));

  EXPECT_EQ(os::FindFirstFileA(folder + "\\missing\\*", &d), os::INVALID_HANDLE_VALUE);
  EXPECT_EQ(os::GetLastError(), os::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(sim::open_handle_count(), handles_before);
}

}  // namespace

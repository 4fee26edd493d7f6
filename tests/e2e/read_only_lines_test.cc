// What the calls open to every user may write to the server's log: a drive the server refuses
// or cannot use is said when it is first met, never again at each listing, so that any local
// user's loop of listings cannot fill the disk.
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "metadata/meta_header.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using ReadOnlyLinesTest = E2eTest;

// The size of every file the server writes in the log folder (the client keeps its own there).
std::map<fs::path, uint64_t> file_sizes(const fs::path& folder) {
  std::map<fs::path, uint64_t> sizes;
  for (auto& f : fs::recursive_directory_iterator(folder))
    if (f.is_regular_file() && !f.path().filename().string().starts_with("jolvoctl")) sizes[f.path()] = f.file_size();
  return sizes;
}

// The bytes the log folder's files gained since `before`, and what they gained, for a failure's message.
uint64_t growth_since(const std::map<fs::path, uint64_t>& before, const fs::path& folder, std::string* added) {
  uint64_t total = 0;
  for (auto& [path, size] : file_sizes(folder)) {
    auto was = before.find(path);
    const uint64_t from = was == before.end() ? 0 : std::min(was->second, size);
    total += size - from;
    if (size == from) continue;
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *added += "--- " + path.filename().string() + "\n" + text.substr(0, 6000) + "\n";
  }
  return total;
}

// The metadata area of a drive's backing file: 64 MiB before its end (its size rounded to 4 KiB).
void write_metadata(const fs::path& image, const std::string& bytes) {
  std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(fs::file_size(image) / 4096 * 4096 - (uint64_t{64} << 20)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << image;
}

// Two drives refused for a zero byte in their identity are said at the start; 150 listings of
// the machine's drives, which any local user may ask for, then add next to nothing to the log folder.
TEST_F(ReadOnlyLinesTest, ListingsBesideTwoRefusedDrivesLeaveTheLogFolderAsItWas) {
  json state = machine_file();
  state["nvme"][0]["serial"] = std::string("AB\0CD", 5);
  state["nvme"][1]["subnqn"] = std::string("nqn.2024-01.com.example:ab\0cd", 29);
  write_machine_file(state);
  start_server();
  ASSERT_EQ(ctl_json({"list", "nd"}).size(), 6u);
  const fs::path logs = tessaradisk() / "logs";
  const auto before = file_sizes(logs);
  for (int i = 0; i < 150; ++i) ctl_expect({"list", "nd"});
  std::string added;
  const uint64_t growth = growth_since(before, logs, &added);
  std::cout << "log folder growth over 150 listings: " << growth << " bytes\n";
  EXPECT_LT(growth, 1024u) << added;
  // A refused drive that leaves and returns is said again, once (for its disk; its controller is
  // said once by its own path as well).
  std::string lines;
  auto said = [&] {
    std::istringstream log(server_log());
    size_t n = 0;
    lines.clear();
    for (std::string line; std::getline(log, line);)
      if (holds(line, "scsi#disk") && holds(line, "a zero byte inside its serial")) ++n, lines += line + "\n";
    return n;
  };
  ASSERT_EQ(said(), 1u) << lines;
  sim({"live", "storage", "pull", "id=nvme0"});
  ASSERT_TRUE(eventually([&] { return ctl_json({"list", "nd"}).size() == 6u && said() == 1u; }));
  sim({"live", "storage", "insert", "id=nvme0"});
  EXPECT_TRUE(eventually([&] { return said() == 2u; })) << server_log();
  for (int i = 0; i < 5; ++i) ctl_expect({"list", "nd"});
  EXPECT_EQ(said(), 2u);
  stop_server();
}

// Every odd drive state the machine can make at once: two drives refused for a zero byte in
// their identity, one whose interface path that zero cuts, a locked self-encrypting drive with
// no key, a member failed, a free PD pulled, a copy of another configuration and a header that
// cannot be read. Repeated listings and descriptions then add nothing to the log folder.
TEST_F(ReadOnlyLinesTest, RepeatedListingsBesideOddDrivesAddNoLines) {
  sim({"add", "nvme", "nvme8", "--bdf", "0000:dc:00.0", "--serial", "SIMS00002000", "--size-mib", "4096"});
  start_server();
  // PD0 on nvme3 comes up locked, PD1 and PD2 on nvme4 and nvme5 make DG0, PD3 on nvme6 and PD4 on
  // nvme7 get copies the start cannot take, PD5 on nvme8 is pulled.
  const std::vector<std::string> paths = nvme_paths();
  ASSERT_EQ(paths.size(), 9u);
  for (size_t i = 3; i < paths.size(); ++i) ctl_expect({"create", "pd", paths[i]});
  ctl_expect({"create", "dg", "RAID1", "1", "2"});
  ctl_expect({"create", "vd", "0", "1G"});
  stop_server();
  jvapi::JolvoConfig own;
  ASSERT_TRUE(drive_copy(backing_file("nvme4"), &own));
  {
    jvapi::JolvoConfig other = own;
    other.set_uuid_low(own.uuid_low() ^ 1);
    const std::string bytes = other.SerializeAsString();
    const MetaHeaderBytes h = build_meta_header(other.uuid_low(), other.uuid_high(), 4000000000,
                                                {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    const std::string header(reinterpret_cast<const char*>(h.data()), h.size());
    write_metadata(backing_file("nvme6"), header + bytes);
    std::string damaged = header;
    damaged[100] ^= 0x5A;
    write_metadata(backing_file("nvme7"), damaged);
  }
  json state = machine_file();
  state["nvme"][0]["serial"] = std::string("AB\0CD", 5);
  state["nvme"][1]["subnqn"] = std::string("nqn.2024-01.com.example:ab\0cd", 29);
  state["nvme"][2]["model"] = std::string("Mo\0del", 6);
  write_machine_file(state);
  sim({"sed", "enable", "nvme3", "--key", "no-key-given"});
  // What the start and the planted faults say, each once.
  for (const char* line : {"IOCTL_PCI_INTERNAL_IO with error 5", "Failed to do internal IO to PD0: -5",
                           "PD0: failed to read metadata header; mark offline", "PD3: config UUID mismatch; mark offline",
                           "PD4: config UUID mismatch; mark offline", "Physical Drive 1 state has transitioned from online to failed.",
                           "Drive Group 0 state has transitioned from optimal to degraded.",
                           "Failed to CreateFile \\\\?\\scsi#disk&ven_nvme&prod_mo: 2",
                           "Physical Drive 5 state has transitioned from unconfigured good to missing."})
    expect_error_line(line);

  start_server();
  gpu_fail_pd(1);
  ASSERT_TRUE(eventually([&] { return dg_state(0) != "OPTIMAL"; }));
  // A listing or description of VDs also wakes the GPU kernels (the adaptive mode): their launch
  // and idle lines come with each wake, and they are left out here.
  const std::vector<std::vector<std::string>> calls = {
      {"list", "nd"}, {"list", "pd"}, {"list", "dg"}, {"describe", "dg", "0"}, {"describe", "consistency_check"},
      {"list", "event"}, {"describe", "config", "sed"}, {"version"}};
  auto all_calls = [&] {
    for (const auto& call : calls) ctl(call);
    for (int pd = 0; pd < 6; ++pd) ctl({"describe", "pd", std::to_string(pd)});
  };
  // The first round meets every drive as it is: what it says is said once.
  all_calls();
  sim({"live", "storage", "pull", "id=nvme8"});
  ASSERT_TRUE(eventually([&] { return ctl_json({"describe", "pd", "5"}).at("State") == "MISSING"; }));
  all_calls();
  const fs::path logs = tessaradisk() / "logs";
  const auto before = file_sizes(logs);
  for (int round = 0; round < 10; ++round) all_calls();
  std::string added;
  EXPECT_EQ(growth_since(before, logs, &added), 0u) << added;
  stop_server();
}

}  // namespace
}  // namespace e2e

// A self-encrypting drive: its key stored through the client, the drive unlocked by the server
// whenever it comes up locked, and the key never written anywhere a user can read it.
#include <fstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kKey = "Zq7-opal-Key-5521";
constexpr const char* kNqn = "nqn.2019-10.com.example:sed-0001";

class SedTest : public E2eTest {
 protected:
  bool locked(const std::string& id = "nvme8") {
    return sim_json({"live", "opal", "status"}).at(id).at("read_locked").get<bool>();
  }
  // Every run of the client, kept to search for the key later.
  Ctl run(const std::vector<std::string>& args, int code = 0) {
    Ctl c = ctl_expect(args, code);
    seen_ += c.out + c.err;
    return c;
  }
  // The metadata area of a drive: its last 64 MiB.
  static std::string metadata_area(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    uint64_t size = fs::file_size(image);
    std::string area(uint64_t{64} << 20, '\0');
    in.seekg(static_cast<std::streamoff>(size - area.size()));
    in.read(area.data(), static_cast<std::streamsize>(area.size()));
    return area;
  }
  std::string seen_;
};

TEST_F(SedTest, KeyFromAFileUnlocksAtStartAndAfterReinsertionAndIsNowhereInTheClear) {
  sim({"add", "nvme", "nvme8", "--bdf", "0000:dc:00.0", "--serial", "SIMS00002000", "--subnqn", kNqn, "--size-mib",
       "4096"});
  sim({"sed", "enable", "nvme8", "--key", kKey});
  // While the drive is locked under the server its writes fail, and its group goes offline
  // while it is out.
  expect_error_line("Physical Drive 0 state has transitioned from online to missing.");
  expect_error_line("Drive Group 0 state has transitioned from optimal to offline.");
  expect_pull_race_lines(0, 8);
  start_server();
  EXPECT_TRUE(locked());

  std::string keys = root_ + "/keys.txt";
  std::ofstream(keys) << kNqn << ", " << kKey << "\r\n\r\n";
  Ctl edited = run({"edit", "config", "sed", "file", keys});
  EXPECT_TRUE(holds(edited.err, "Edit config successfully.")) << edited.err;
  Ctl described = run({"describe", "config", "sed"});
  EXPECT_TRUE(holds(described.out, "Totally 1 SED keys.")) << described.out;
  EXPECT_TRUE(holds(described.out, std::string("    ") + kNqn)) << described.out;
  EXPECT_EQ(ctl_json({"describe", "config", "sed"}).at("guids"), json::array({kNqn}));
  // A key file line without a key separator is refused as a whole.
  std::string broken = root_ + "/broken.txt";
  std::ofstream(broken) << kNqn << "\n";
  Ctl refused = run({"edit", "config", "sed", "file", broken}, 3);
  EXPECT_TRUE(holds(refused.err, "Invalid format in file")) << refused.err;

  run({"create", "pd", kNqn});
  ASSERT_EQ(ctl_json({"list", "pd"}).size(), 1u);

  // Switched off and on: it comes up locked, and the server unlocks it as it starts.
  stop_server();
  sim({"sed", "lock", "nvme8"});
  start_server();
  EXPECT_TRUE(eventually([&] { return !locked(); }));
  EXPECT_EQ(pd_state(0), "UNCONFIGURED_GOOD");
  run({"create", "dg", "RAID0", "0"});
  run({"create", "vd", "0", "1G"});

  // Locked while the server runs (a power loss of the drive alone), pulled and put back.
  sim({"live", "opal", "lock", "id=nvme8"});
  EXPECT_TRUE(locked());
  sim({"live", "storage", "pull", "id=nvme8"});
  ASSERT_TRUE(eventually([&] { return pd_state(0) == "MISSING"; }));
  sim({"live", "storage", "insert", "id=nvme8"});
  EXPECT_TRUE(eventually([&] { return !locked(); }));
  EXPECT_TRUE(eventually([&] { return pd_state(0) == "ONLINE"; })) << describe_pd(0).dump(2);
  EXPECT_EQ(dg_state(0), "OPTIMAL");
  seen_ += ctl_expect({"list", "event"}).out;
  seen_ += ctl_expect({"describe", "pd", "0"}).out;
  stop_server();

  // The key in none of the files the server and client keep, nor on the drive, nor in output.
  EXPECT_FALSE(holds(seen_, kKey));
  for (auto& file : fs::recursive_directory_iterator(tessaradisk())) {
    if (!file.is_regular_file()) continue;
    EXPECT_FALSE(holds(read_text(file.path()), kKey)) << file.path();
  }
  EXPECT_FALSE(holds(read_text(config_file()), kKey));
  EXPECT_FALSE(holds(read_text(event_db()), kKey));
  for (auto& file : fs::directory_iterator(fs::path(machine_) / "disks"))
    EXPECT_FALSE(holds(metadata_area(file.path()), kKey)) << file.path();
  // The key does reach the drive's store: the server starts with the drive's key set.
  EXPECT_EQ(saved_config().sed_conf().key_map().count(kNqn), 1u);
}

// A drive of the default machine: its NQN holds its serial and model padded with blanks, and a
// key file names it as `list nd` shows it, with blanks around both fields.
TEST_F(SedTest, KeyFileKeepsTheBlanksInsideADefaultDrivesNqn) {
  sim({"sed", "enable", "nvme0", "--key", kKey});
  start_server();
  EXPECT_TRUE(locked("nvme0"));
  std::string nqn;
  for (auto& d : ctl_json({"list", "nd"}))
    if (holds(d.at("NQN").get<std::string>(), "SIMN00001000")) nqn = d.at("NQN").get<std::string>();
  ASSERT_TRUE(holds(nqn, "  ")) << nqn;

  std::string keys = root_ + "/keys.txt";
  std::ofstream(keys) << "  " << nqn << " ,  " << kKey << "  \n";
  EXPECT_TRUE(holds(run({"edit", "config", "sed", "file", keys}).err, "Edit config successfully."));
  EXPECT_EQ(ctl_json({"describe", "config", "sed"}).at("guids"), json::array({nqn}));
  run({"create", "pd", nqn});

  stop_server();
  sim({"sed", "lock", "nvme0"});
  start_server();
  EXPECT_TRUE(eventually([&] { return !locked("nvme0"); }));
  EXPECT_EQ(pd_state(0), "UNCONFIGURED_GOOD");
  EXPECT_FALSE(holds(seen_, kKey));
}

}  // namespace
}  // namespace e2e

// Texts that are not UTF-8: what drives name themselves and what stored files hold reach the
// replies repaired, and a drive keeps one identity from the driver to the record to the reply.
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

class TextsTest : public E2eTest {
 protected:
  json pd_row(int pd) {
    for (auto& row : ctl_json({"list", "pd"}))
      if (row.at("PdId") == pd) return row;
    ADD_FAILURE() << "no PD " << pd;
    return json();
  }
};

// A 40-byte model field that cuts a two-byte character in half; with a blank SUBNQN the
// controller's NQN is built from that field and ends in the cut byte too.
TEST_F(TextsTest, ADriveWhoseModelCutsACharacterIsOnePdAcrossARestart) {
  const std::string model = std::string(39, 'M') + "\xC3\xA9";
  json state = machine_file();
  state["nvme"][0]["model"] = model;
  write_machine_file(state);

  start_server();
  std::string path;
  for (auto& row : ctl_json({"list", "nd"}))
    if (holds(row.at("DevPath").get<std::string>(), "nvme0&")) path = row.at("DevPath");
  ASSERT_FALSE(path.empty());
  ctl_expect({"create", "pd", path});

  const std::string shown_model = std::string(39, 'M') + kReplacement;
  json before = pd_row(0);
  EXPECT_EQ(before.at("State"), "UNCONFIGURED_GOOD") << before.dump();
  EXPECT_EQ(before.at("Model"), shown_model) << before.dump();
  const std::string guid = before.at("Guid");
  EXPECT_TRUE(holds(guid, kReplacement)) << guid;
  EXPECT_EQ(describe_pd(0).at("GUID"), guid);
  // The driver's events name the drive by its own bytes; the server still knows it.
  EXPECT_FALSE(holds(server_log(), "Got PD added event of unknown NVMe")) << server_log();

  stop_server();
  jvapi::JolvoConfig saved = saved_config();
  ASSERT_EQ(saved.pd_map_v3_size(), 1);
  EXPECT_EQ(saved.pd_map_v3().at(0).guid(), guid);

  start_server();
  json after = pd_row(0);
  EXPECT_EQ(after.at("Guid"), guid);
  EXPECT_EQ(after.at("Model"), shown_model);
  EXPECT_EQ(after.at("State"), "UNCONFIGURED_GOOD") << after.dump();
  ctl_expect({"create", "dg", "RAID0", "0"});
  EXPECT_EQ(dg_state(0), "OPTIMAL");
}

// A record whose GUID holds a 0xff byte is listed from the first start, and under the same text
// after the next one.
TEST_F(TextsTest, AStoredGuidThatIsNotUtf8IsListedTheSameBeforeAndAfterARestart) {
  start_server();
  create_pds(2);
  stop_server();

  jvapi::JolvoConfig config = saved_config();
  const std::string marker = "nqn.placeholder.for.a.bad.byte";
  (*config.mutable_pd_map_v3())[1].set_guid(marker);
  std::string bytes = config.SerializeAsString();
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  bytes[at + marker.size() - 1] = '\xFF';
  std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << bytes;

  // No drive answers to that GUID: its PD is missing.
  expect_error_line("Failed to get devpath of nqn nqn.placeholder.for.a.bad.byt");
  expect_error_line("Physical Drive 1 state has transitioned from unknown to missing.");
  start_server();
  EXPECT_EQ(pd_row(0).at("State"), "UNCONFIGURED_GOOD");
  const std::string shown = marker.substr(0, marker.size() - 1) + kReplacement;
  json first = pd_row(1);
  EXPECT_EQ(first.at("Guid"), shown) << first.dump();
  EXPECT_EQ(first.at("State"), "MISSING");
  EXPECT_EQ(describe_pd(1).at("GUID"), shown);

  stop_server();
  start_server();
  json second = pd_row(1);
  EXPECT_EQ(second.at("Guid"), shown) << second.dump();
  EXPECT_EQ(pd_row(0).at("State"), "UNCONFIGURED_GOOD");
}

// A zero byte inside the identity the NQN is made of: the lookup's NQN would end at it while the
// driver's does not, so no query could ever find the drive. It is refused at once, by either
// name a caller may give, and the service is not held while it is.
TEST_F(TextsTest, AZeroByteInADrivesIdentityIsRefusedAtOnce) {
  start_server();
  std::string path, nqn;
  for (auto& row : ctl_json({"list", "nd"}))
    if (holds(row.at("DevPath").get<std::string>(), "nvme0&")) path = row.at("DevPath"), nqn = row.at("NQN");
  ASSERT_FALSE(path.empty());
  stop_server();
  // The built NQN up to the zero: what a lookup gave when it cut the field there.
  const std::string head = nqn.substr(0, nqn.find("SIMN00001000"));
  const std::string cut_serial = head + "AB", cut_model = head + "SIMN00001000        Mo";
  const json clean = machine_file();

  // The product part of the model's interface path ends at the zero as well: that drive cannot
  // even be opened, and only its NQN can be given.
  const std::string model_path = "\\\\?\\scsi#disk&ven_nvme&prod_mo";
  expect_error_line("Failed to CreateFile " + model_path + ": 2");
  struct Row {
    const char* field;
    std::string value;
    std::vector<std::string> names;
    std::string line;
  } rows[] = {
      {"serial", std::string("AB\0CD", 5), {path, cut_serial}, "nvme " + path + ": a zero byte inside its serial"},
      {"model", std::string("Mo\0del", 6), {cut_model}, "Failed to CreateFile " + model_path + ": 2"},
      {"subnqn", std::string("nqn.2024-01.com.example:ab\0cd", 29), {path},
       "nvme " + path + ": a zero byte inside its subsystem NQN"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    json state = clean;
    state["nvme"][0][row.field] = row.value;
    write_machine_file(state);
    start_server();
    for (const auto& name : row.names) {
      SCOPED_TRACE(name);
      using Clock = std::chrono::steady_clock;
      const auto started = Clock::now();
      Ctl created;
      std::thread create([&] { created = ctl({"create", "pd", name}); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto listing = Clock::now();
      ctl_expect({"list", "pd"});
      const auto listed = Clock::now();
      create.join();
      const auto answered = Clock::now();
      EXPECT_NE(created.code, 0) << created.out << created.err;
      // Named by its path, the client is told why the server refuses the drive.
      if (name == path && row.line.starts_with("nvme ")) {
        EXPECT_TRUE(holds(created.out + created.err, "Invalid device path " + path + ": " + row.line.substr(7 + path.size())))
            << created.out << created.err;
      }
      EXPECT_LT(answered - started, std::chrono::seconds(5));
      EXPECT_LT(listed - listing, std::chrono::milliseconds(1500));
      EXPECT_EQ(ctl_json({"list", "pd"}).size(), 0u);
    }
    EXPECT_TRUE(holds(server_log(), row.line)) << server_log();
    stop_server();
  }
}

}  // namespace
}  // namespace e2e

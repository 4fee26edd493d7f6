/*
 * Calls the three configuration handlers of JolvoService directly, on a simulated machine, and
 * judges them by the returned status, the saved configuration, the log and the simulator's
 * journals. The fixture's helpers build a request, pass it to the handler and return its status. A
 * start installs an LED configuration, so tests that change the machine's LED files or the stored
 * LED settings do that before start(). Two tests check refusals by comparing the saved
 * configuration byte for byte with a copy taken earlier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/misc_ops.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/journal.h"
#include "port/sim/pci_space.h"
#include "port/sim/testing.h"

namespace {

constexpr const char* kGuidA = "nqn.2014-08.org.example:sed-a";
constexpr const char* kGuidB = "nqn.2014-08.org.example:sed-b";
// The enable command of the machine's LED files in the tests that give it one, and what the BMC
// sees of it.
constexpr const char* kPlatformCmd = "ipmitool raw 0x30 0x70 0x0c 0x01";
// The journal is expected to hold the bytes without the tool's name and the 0x prefixes: "raw 0x30
// 0x70 0x0c 0x01" becomes "30 70 0c 01".
constexpr const char* kPlatformRequest = "30 70 0c 01";

class OpsConfigTest : public MiscOpsTest {
 protected:
  OpsConfigTest() : MiscOpsTest(machine_with_scsi_disks({256ull << 20})) {}

  using KeyMap = std::map<std::string, std::map<uint32_t, std::string>>;
  static jvapi::ConfigEditRequest sed_edit(const KeyMap& keys) {
    jvapi::ConfigEditRequest request;
    request.set_type(jvapi::CT_SED);
    auto& map = *request.mutable_sed_conf()->mutable_key_map();
    // The entry for a GUID is created by map[guid] in the inner loop: a GUID given without ranges
    // leaves no trace in the request, while an empty GUID with a range does reach the handler.
    for (auto& [guid, ranges] : keys)
      for (auto& [range, key] : ranges) (*map[guid].mutable_range_key())[range] = key;
    return request;
  }
  grpc::Status edit(const jvapi::ConfigEditRequest& request) {
    jvapi::ConfigEditReply reply;
    return service->ConfigEdit(nullptr, &request, &reply);
  }
  // Takes an int so that a number outside the known types, such as 9, can be sent to reach the
  // handler's default branch.
  grpc::Status describe(int type, jvapi::ConfigDescribeReply* reply) {
    jvapi::ConfigDescribeRequest request;
    request.set_type(static_cast<jvapi::ConfigType>(type));
    return service->ConfigDescribe(nullptr, &request, reply);
  }
  std::vector<std::string> sed_guids() {
    jvapi::ConfigDescribeReply reply;
    EXPECT_TRUE(describe(jvapi::CT_SED, &reply).ok());
    std::vector<std::string> out(reply.sed_reply().guids().begin(), reply.sed_reply().guids().end());
    // Sorted because a protobuf map is walked in no fixed order, and the handler adds the GUIDs as
    // it walks.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Without `sed` the request's sed_req stays unset; for CT_SED the handler then reads the default
  // message, with flags 0 and an empty GUID, and answers INVALID_ARGUMENT.
  grpc::Status remove(int type, std::optional<jvapi::SedDeleteRequest> sed = std::nullopt) {
    jvapi::ConfigDeleteRequest request;
    request.set_type(static_cast<jvapi::ConfigType>(type));
    if (sed) *request.mutable_sed_req() = *sed;
    jvapi::ConfigDeleteReply reply;
    return service->ConfigDelete(nullptr, &request, &reply);
  }
  // With flags 1 the handler removes every key and reads no GUID. With another value it removes
  // range 0 of the GUID, whatever `range` says.
  static jvapi::SedDeleteRequest sed_delete(const std::string& guid, uint32_t flags = 0, uint32_t range = 0) {
    jvapi::SedDeleteRequest r;
    r.set_guid(guid);
    r.set_flags(flags);
    r.set_range(range);
    return r;
  }
  // Every LED file of the machine's vendor enables its LEDs with `cmd`.
  void platform_command(const std::string& cmd) {
    namespace fs = std::filesystem;
    for (auto& e : fs::directory_iterator(machine.host_path(led_conf_dir_path() + "simulated"))) {
      std::string text = read_host_file(e.path().string());
      const std::string from = "enabled_cmd: \"null\"";
      // A file without the expected text would keep its old command and the test would run on a
      // wrong premise. ASSERT macros return from the function they stand in, which therefore has
      // to return void.
      ASSERT_NE(text.find(from), std::string::npos) << e.path();
      text.replace(text.find(from), from.size(), "enabled_cmd: \"" + cmd + "\"");
      std::ofstream(e.path()) << text;
    }
  }
  static void expect_status(const grpc::Status& s, grpc::StatusCode code, const std::string& text) {
    EXPECT_EQ(s.error_code(), code) << text;
    EXPECT_EQ(s.error_message(), text);
  }
};

TEST_F(OpsConfigTest, LedConfigurationIsInstalledDescribedAndCleared) {
  LogCapture log;  // before the service threads, which log too
  start();
  jvapi::ConfigDescribeReply reply;
  ASSERT_TRUE(describe(jvapi::CT_LED, &reply).ok());  // the start installed the machine's files
  EXPECT_EQ(reply.led_conf().SerializeAsString(), msg().led_conf().SerializeAsString());

  ASSERT_TRUE(remove(jvapi::CT_LED).ok());
  EXPECT_TRUE(log.has("info LED config cleared"));
  EXPECT_FALSE(saved().has_led_conf());
  expect_status(describe(jvapi::CT_LED, &reply), grpc::StatusCode::NOT_FOUND, "LED config does not exist");

  // A request without a configuration installs an empty one.
  jvapi::ConfigEditRequest request;
  request.set_type(jvapi::CT_LED);
  ASSERT_TRUE(edit(request).ok());
  // A fresh reply, because has_led_conf() would be true in the old one from the first describe,
  // whatever this call did.
  jvapi::ConfigDescribeReply described;
  ASSERT_TRUE(describe(jvapi::CT_LED, &described).ok());
  // Present but empty is a state of its own: ConfigDescribe asks led_manager whether a
  // configuration is applied, not whether it holds anything, so zero bytes still answer OK.
  EXPECT_TRUE(described.has_led_conf());
  EXPECT_EQ(described.led_conf().ByteSizeLong(), 0u);
  EXPECT_TRUE(saved().has_led_conf());
}

// The enable command reaches the BMC as raw requests, whatever they ask for, and the slots take
// register writes: a caller may give neither of its own.
TEST_F(OpsConfigTest, ACallersLedConfigurationSendsOnlyThePlatformsCommandToRealSlots) {
  platform_command(kPlatformCmd);
  start();
  const jvapi::LedConfig platform = msg().led_conf();
  ASSERT_EQ(platform.enabled_cmd(), kPlatformCmd);
  ASSERT_GT(platform.led_bdf_size(), 0);
  const std::string before = saved().SerializeAsString();
  // The address of a drive the machine does have: the row using it shows that being present is not
  // enough to count as an LED slot.
  const uint64_t nvme0 = *sim::parse_bdf(sim::Machine::get().section("nvme")[0].value("bdf", ""));
  struct Row {
    const char* what;
    std::function<void(jvapi::LedConfig&)> change;
  } const refused[] = {
      {"chassis power off", [](jvapi::LedConfig& c) { c.set_enabled_cmd("ipmitool raw 0x00 0x02 0x00"); }},
      {"a BMC user's name", [](jvapi::LedConfig& c) { c.set_enabled_cmd("raw 6 0x45 2 0x65 0x76 0x65"); }},
      {"the platform's and more",
       [](jvapi::LedConfig& c) { c.set_enabled_cmd(std::string(kPlatformCmd) + " && raw 0 2 0"); }},
      {"a drive's own function",
       [&](jvapi::LedConfig& c) {
         c.add_led_bdf(static_cast<uint32_t>(nvme0 & 0xFFFFFF));
         c.add_led_domain(0);
       }},
      {"a function that is not there",
       [](jvapi::LedConfig& c) {
         c.add_led_bdf(0x990000);
         c.add_led_domain(0);
       }},
      // Another maker's vendor name drives the LEDs through that maker's backplane commands.
      {"another vendor", [](jvapi::LedConfig& c) { c.set_vendor("Dell Inc."); }},
      {"another product", [](jvapi::LedConfig& c) { c.set_product("another product"); }},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.what);
    jvapi::ConfigEditRequest request;
    request.set_type(jvapi::CT_LED);
    *request.mutable_led_conf() = platform;
    // Each row alters a new copy of the platform's configuration in one respect, so the refusal
    // can be laid to that change alone.
    r.change(*request.mutable_led_conf());
    sim::journal("ipmi").clear();
    sim::journal("kernel_driver").clear();
    // ConfigEdit runs check_api_led_config before it touches the stored configuration, so this
    // refusal has nothing to roll back.
    EXPECT_EQ(edit(request).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_TRUE(sim::journal("ipmi").lines().empty());
    EXPECT_EQ(saved().SerializeAsString(), before);
    for (auto& line : sim::journal("kernel_driver").lines()) EXPECT_NE(line, "IOCTL_PCI_CONFIG_WRITE");
  }
  // The platform's own command, or none.
  for (const char* cmd : {kPlatformCmd, "", "null"}) {
    SCOPED_TRACE(cmd);
    jvapi::ConfigEditRequest request;
    request.set_type(jvapi::CT_LED);
    *request.mutable_led_conf() = platform;
    request.mutable_led_conf()->set_enabled_cmd(cmd);
    request.mutable_led_conf()->set_auto_import(false);
    sim::journal("ipmi").clear();
    ASSERT_TRUE(edit(request).ok());
    // An empty command and the word null both send nothing, so the journal must stay empty for
    // them. cmd is turned into a std::string because == on two char pointers compares addresses.
    EXPECT_EQ(sim::journal("ipmi").lines(),
              std::string(cmd) == kPlatformCmd ? std::vector<std::string>{kPlatformRequest} : std::vector<std::string>{});
    EXPECT_EQ(saved().led_conf().enabled_cmd(), cmd);
  }
}

// A configuration kept from before (or written by hand) is installed at every start without the
// files: its command is sent only when it is the platform's.
TEST_F(OpsConfigTest, AStoredLedConfigurationReplaysOnlyThePlatformsCommand) {
  platform_command(kPlatformCmd);
  // With auto_import off the start takes the stored configuration instead of the files; the files
  // still tell which command is the platform's.
  msg().mutable_led_conf()->set_auto_import(false);
  msg().mutable_led_conf()->set_enabled_cmd("ipmitool raw 0x00 0x02 0x00");
  sim::journal("ipmi").clear();
  LogCapture log;
  start();
  EXPECT_TRUE(sim::journal("ipmi").lines().empty());
  EXPECT_TRUE(log.has("warning Stored LED enable command is not this platform's; not sent: ipmitool raw 0x00 0x02 0x00"));
  EXPECT_TRUE(service->is_ready());
}

// The foreign names are dropped, but the configuration itself still counts as applied, with vendor
// and product left empty.
TEST_F(OpsConfigTest, AStoredLedConfigurationOfAnotherVendorIsInstalledWithoutIt) {
  msg().mutable_led_conf()->set_auto_import(false);
  msg().mutable_led_conf()->set_vendor("Dell Inc.");
  msg().mutable_led_conf()->set_product("another product");
  LogCapture log;
  start();
  EXPECT_TRUE(log.has("warning Stored LED vendor and product are not this platform's; not used: Dell Inc. another product"));
  LedRuntimeConfig installed = access().led_config();
  EXPECT_TRUE(installed.applied);
  EXPECT_EQ(installed.vendor, "");
  EXPECT_EQ(installed.product, "");
}

// Counterpart of the two tests above: the stored command equals the one in the files and is sent
// exactly once, as the one-line journal shows.
TEST_F(OpsConfigTest, AStoredLedConfigurationWithThePlatformsCommandSendsIt) {
  platform_command(kPlatformCmd);
  msg().mutable_led_conf()->set_auto_import(false);
  msg().mutable_led_conf()->set_enabled_cmd(kPlatformCmd);
  sim::journal("ipmi").clear();
  start();
  EXPECT_EQ(sim::journal("ipmi").lines(), std::vector<std::string>{kPlatformRequest});
}

TEST_F(OpsConfigTest, RefusalsChangeAndSaveNothing) {
  start();
  // A stored key gives the failing calls something to damage: an edit that overwrites it and then
  // fails must put k-a back.
  ASSERT_TRUE(edit(sed_edit({{kGuidA, {{0, "k-a"}}}})).ok());
  const std::string before = saved().SerializeAsString();
  jvapi::ConfigDescribeReply described;
  struct Case {
    const char* what;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string text;
  } const cases[] = {
      {"edit type 2", [&] { auto r = sed_edit({{kGuidB, {{0, "k"}}}}); r.set_type(jvapi::CT_JOLVO); return edit(r); },
       grpc::StatusCode::NOT_FOUND, "Unknown config type: 2"},
      {"describe type 9", [&] { return describe(9, &described); }, grpc::StatusCode::NOT_FOUND,
       "Unknown config type: 9"},
      {"delete type 2", [&] { return remove(2, sed_delete(kGuidA, 1)); }, grpc::StatusCode::NOT_FOUND,
       "Unknown config type: 2"},
      {"empty GUID beside a sound one", [&] { return edit(sed_edit({{kGuidB, {{0, "k-b"}}}, {"", {{0, "k"}}}})); },
       grpc::StatusCode::INVALID_ARGUMENT, "SED GUID must not be empty"},
      {"delete an empty GUID", [&] { return remove(jvapi::CT_SED, sed_delete("")); },
       grpc::StatusCode::INVALID_ARGUMENT, "SED GUID must not be empty"},
      {"delete without a request", [&] { return remove(jvapi::CT_SED); }, grpc::StatusCode::INVALID_ARGUMENT,
       "SED GUID must not be empty"},
      {"delete an unknown GUID", [&] { return remove(jvapi::CT_SED, sed_delete(kGuidB)); },
       grpc::StatusCode::NOT_FOUND, std::string(kGuidB) + " not found in SED key map"},
      {"the second key cannot be protected",
       [&] {
         // The first key of the request is protected, the second CryptProtectData call fails, and
         // ConfigEdit puts the whole earlier sed_conf back. A protobuf map has no fixed order, so
         // either range may come first; the outcome has to be the same. The fault is cleared
         // before returning so that it cannot strike a later call.
         sim::faults().add({.fn = "CryptProtectData", .nth = 2});
         auto status = edit(sed_edit({{kGuidA, {{0, "k-a-new"}, {1, "k-a1"}}}}));
         sim::faults().clear();
         return status;
       },
       grpc::StatusCode::INTERNAL, std::string("Failed to store the SED key of ") + kGuidA},
  };
  for (auto& c : cases) {
    expect_status(c.call(), c.code, c.text);
    // Equal bytes also rule out a save without changes, since a save raises config_epoch.
    EXPECT_EQ(saved().SerializeAsString(), before) << c.what;
  }
  EXPECT_EQ(sed_guids(), std::vector<std::string>{kGuidA});
  EXPECT_EQ(config->get_sed_key(kGuidA, 0), "k-a");
  EXPECT_FALSE(config->has_sed_key(kGuidA, 1));
}

TEST_F(OpsConfigTest, SedKeysAreStoredListedByGuidAndDeleted) {
  start();
  // kGuidB gets range 1 and no range 0, which is why the delete further down is refused for it.
  ASSERT_TRUE(edit(sed_edit({{kGuidA, {{0, "a0"}, {1, "a1"}}}, {kGuidB, {{1, "b1"}}}})).ok());
  EXPECT_EQ(sed_guids(), (std::vector<std::string>{kGuidA, kGuidB}));
  EXPECT_TRUE(config->has_sed_key(kGuidA, 1));
  EXPECT_EQ(config->get_sed_key(kGuidA, 0), "a0");
  jvapi::JolvoConfig file = saved();
  EXPECT_TRUE(file.sed_conf().key_map().contains(kGuidA));
  EXPECT_TRUE(file.sed_conf().key_map().contains(kGuidB));

  // A later edit replaces one range and keeps the others; an edit without keys still saves.
  ASSERT_TRUE(edit(sed_edit({{kGuidA, {{0, "a0-new"}}}})).ok());
  EXPECT_EQ(config->get_sed_key(kGuidA, 0), "a0-new");
  EXPECT_EQ(config->get_sed_key(kGuidA, 1), "a1");
  // An edit without keys passes the loops over the keys without doing anything and still reaches
  // save_config_answer, so the epoch goes up by one.
  const uint64_t epoch = saved().config_epoch();
  jvapi::ConfigEditRequest empty;
  empty.set_type(jvapi::CT_SED);
  ASSERT_TRUE(edit(empty).ok());
  EXPECT_EQ(saved().config_epoch(), epoch + 1);

  // Only range 0 is looked up, whatever range the request names.
  expect_status(remove(jvapi::CT_SED, sed_delete(kGuidB, 0, 1)), grpc::StatusCode::NOT_FOUND,
                std::string(kGuidB) + " not found in SED key map");
  ASSERT_TRUE(remove(jvapi::CT_SED, sed_delete(kGuidA, 0, 1)).ok());
  EXPECT_FALSE(config->has_sed_key(kGuidA, 0));
  EXPECT_TRUE(config->has_sed_key(kGuidA, 1));
  // A GUID is listed as long as its entry is in the key map, and kGuidA still has range 1 there.
  EXPECT_EQ(sed_guids(), (std::vector<std::string>{kGuidA, kGuidB}));

  // flags 1 removes every key, with the empty GUID the client sends, and again when none is left.
  ASSERT_TRUE(remove(jvapi::CT_SED, sed_delete("", 1)).ok());
  EXPECT_TRUE(sed_guids().empty());
  EXPECT_EQ(saved().sed_conf().key_map_size(), 0);
  EXPECT_TRUE(remove(jvapi::CT_SED, sed_delete("", 1)).ok());
}

TEST_F(OpsConfigTest, AKeyAppearsInNoReplyLogFileOrDriveCopy) {
  const std::string wwid = disk_wwid("sas0");
  // The record of PD1 gets the disk's own wwid as its GUID in the next step, so that after the
  // start physical_drives() holds the disk under that name.
  add_pd(1, -1, jvapi::PDT_SCSI);
  (*msg().mutable_pd_map_v3())[1].set_guid(wwid);
  LogCapture log;  // before the service threads, which log too
  start();
  ASSERT_TRUE(service->physical_drives().contains(wwid));
  // Blank media hold no copy, which takes the drive offline at the start; as a drive with a
  // current copy it is usable and receives the next ones.
  access().locked([&] { service->physical_drives().at(wwid)->state = jvapi::PDS_UNCONFIGURED_GOOD; });

  const std::string secret = "Zq7-unique-sed-secret-4471";
  // The drive is present when ConfigEdit looks, so this passes only if the simulated disk reports
  // a locking feature. The second key begins with the first, so one search finds either of them.
  ASSERT_TRUE(edit(sed_edit({{wwid, {{0, secret}}}, {kGuidA, {{3, secret + "-r3"}}}})).ok());
  jvapi::ConfigDescribeReply described;
  ASSERT_TRUE(describe(jvapi::CT_SED, &described).ok());
  EXPECT_EQ(described.SerializeAsString().find(secret), std::string::npos);
  jvapi::ManagedResourcesInfo snapshot;
  service->ManagedResources(&snapshot);
  EXPECT_EQ(snapshot.SerializeAsString().find(secret), std::string::npos);
  // The capture began before the start, so this covers the lines of the start, the edit and the
  // two read calls.
  for (auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // The drive's copy was written (it names the GUIDs), and no file holds the key.
  const std::string disk_file = machine.folder() + "/disks/sas0.img";
  EXPECT_TRUE(file_holds(disk_file, kGuidA));
  EXPECT_TRUE(file_holds(machine.host_path(config_file_path()), kGuidA));
  EXPECT_EQ(machine_files_holding(secret), std::vector<std::string>{});
}

// No start() here: ServiceReadyGate comes first in the three handlers, so even a well-formed
// request is turned away before it is looked at.
TEST_F(OpsConfigTest, EveryCallIsGatedBeforeAStart) {
  jvapi::ConfigDescribeReply reply;
  expect_not_activated(edit(sed_edit({{kGuidA, {{0, "k"}}}})), "edit");
  expect_not_activated(describe(jvapi::CT_LED, &reply), "describe");
  expect_not_activated(remove(jvapi::CT_SED, sed_delete("", 1)), "delete");
  // The refused edit must not have reached the configuration in memory either.
  EXPECT_FALSE(config->has_sed_key(kGuidA, 0));
}

}  // namespace

/*
 * Runs the WMI, registry and CPU brand functions against a simulated machine and checks their
 * results together with the traces they leave in the journals and the log. A test describes its
 * machine with a builder, brings it up as a sim::TestMachine, injects faults where a step has to
 * fail, and then makes the call. Faults and journals are reached through global functions and not
 * through the machine, so the fixture clears them and the table tests clear what they use again
 * for each row.
 */
#include "jolvoserver/platform/sysinfo.h"

#include <gtest/gtest.h>

#include "jolvoserver/platform/testing/storage_log_capture.h"
#include "port/os/registry.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"

namespace {

// The four strings come back as sys_vendor, product_name, product_version and bios_version.
// HwSchMode is not set here, which the rows with an initial value of -1 rely on.
sim::MachineBuilder machine() {
  sim::MachineBuilder b;
  b.set_sysinfo("Maker Inc", "Model 9", "Rev B", "BIOS 1.2.3");
  return b;
}

class SysinfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::faults().clear();
    sim::clear_journals();
  }
  // Also runs after a failed ASSERT, so a fault left armed cannot reach the next test.
  void TearDown() override { sim::faults().clear(); }
};

TEST_F(SysinfoTest, KeysChooseClassAndProperty) {
  sim::TestMachine m{machine()};
  struct Case {
    const char* key;
    const char* query;
    const char* value;
  } cases[] = {
      {"sys_vendor", "ROOT\\CIMV2 SELECT * FROM Win32_ComputerSystem", "Maker Inc"},
      {"product_name", "ROOT\\CIMV2 SELECT * FROM Win32_ComputerSystem", "Model 9"},
      {"product_version", "ROOT\\CIMV2 SELECT * FROM Win32_ComputerSystemProduct", "Rev B"},
      {"bios_version", "ROOT\\CIMV2 SELECT * FROM Win32_BIOS", "BIOS 1.2.3"},
      {"Manufacturer", "ROOT\\CIMV2 SELECT * FROM Win32_ComputerSystem", "Maker Inc"},
      {"Name", "ROOT\\CIMV2 SELECT * FROM Win32_ComputerSystem", "JOLVO-SIM"},
  };
  for (const auto& c : cases) {
    // The comparison below is with exactly one query; lines of the row before would break it.
    sim::journal("wmi").clear();
    std::string out = "old";
    ASSERT_EQ(get_sysinfo(out, c.key), 0) << c.key;
    EXPECT_EQ(out, c.value) << c.key;
    EXPECT_EQ(sim::journal("wmi").lines(), std::vector<std::string>{c.query}) << c.key;
  }
}

TEST_F(SysinfoTest, LastInstanceWinsAndNonTextIsEmpty) {
  sim::MachineBuilder b = machine();
  // The first instance has text for Model and Tag, the last has null and a number. An empty result
  // therefore shows that a non-text value replaces earlier text instead of being skipped.
  b.state()["wmi"]["ROOT\\CIMV2"]["Win32_ComputerSystem"] = {
      {{"Manufacturer", "First"}, {"Model", "A"}, {"Tag", "t1"}},
      {{"Manufacturer", "Second"}, {"Model", nullptr}, {"Tag", 7}},
  };
  sim::TestMachine m{b};
  std::string out;
  ASSERT_EQ(get_sysinfo(out, "sys_vendor"), 0);
  EXPECT_EQ(out, "Second");
  out = "old";
  ASSERT_EQ(get_sysinfo(out, "product_name"), 0);
  EXPECT_EQ(out, "");
  out = "old";
  ASSERT_EQ(get_sysinfo(out, "Tag"), 0);
  EXPECT_EQ(out, "");
}

// COM lets a process set its security once and refuses later calls, which must not fail the second
// and third query.
TEST_F(SysinfoTest, RepeatedQueriesSucceedAfterSecuritySetOnce) {
  sim::TestMachine m{machine()};
  for (int i = 0; i < 3; ++i) {
    std::string out;
    ASSERT_EQ(get_sysinfo(out, "bios_version"), 0) << i;
    EXPECT_EQ(out, "BIOS 1.2.3");
  }
  EXPECT_GE(sim::journal("com").lines().size(), 3u);
}

TEST_F(SysinfoTest, EachFailedStepLogsItsHresultAndLeavesOutUntouched) {
  sim::TestMachine m{machine()};
  struct Case {
    const char* fn;
    // Given to the fault as it stands. The plain Win32 code 5 of the CoSetProxyBlanket row is
    // logged as an HRESULT: 0x80070000 | 5 = 0x80070005.
    uint32_t error;
    const char* line;
  } cases[] = {
      {"CoInitializeEx", 0x80010106u, "Failed to initialize COM library. Error code = 0x80010106"},
      {"CoInitializeSecurity", 0x80070005u, "Failed to initialize security. Error code = 0x80070005"},
      {"CoCreateInstance", 0x80040154u, "Failed to create IWbemLocator object. Error code = 0x80040154"},
      {"ConnectServer", 0x8004100Eu, "Could not connect. Error code = 0x8004100e"},
      {"CoSetProxyBlanket", 5, "Could not set proxy blanket. Error code = 0x80070005"},
      {"ExecQuery", 0x80041003u, "Query for operating system name failed.. Error code = 0x80041003"},
  };
  for (const auto& c : cases) {
    // With the previous row's fault still armed, the query would stop at that earlier step.
    sim::faults().clear();
    sim::faults().add({.fn = c.fn, .error = c.error});
    StorageLogCapture log;
    std::string out = "untouched";
    EXPECT_EQ(get_sysinfo(out, "bios_version"), -1) << c.fn;
    EXPECT_EQ(out, "untouched") << c.fn;
    EXPECT_TRUE(log.has("error", c.line)) << c.fn;
    EXPECT_TRUE(log.contains("Failed to get sysinfo bios_version error: ")) << c.fn;
  }
  // Nothing of a failed query stays open.
  sim::faults().clear();
  std::string out;
  EXPECT_EQ(get_sysinfo(out, "bios_version"), 0);
}

// Goes below get_sysinfo, which takes an unknown key as a property name and so cannot ask for a
// missing class.
TEST_F(SysinfoTest, UnknownClassFails) {
  sim::TestMachine m{machine()};
  std::string out = "x";
  EXPECT_EQ(wmi_query_property(u"ROOT\\CIMV2", u"Name", "Win32_NoSuchClass", out), -1);
  EXPECT_EQ(out, "x");
}

// Reads the machine's file and not the registry API, so the RegGetValueA fault, still armed at
// that point, cannot disturb the check.
uint32_t stored_hwschmode(const sim::TestMachine& m) {
  sim::json reg = sim::read_machine_file(m.folder())["registry"];
  return reg["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"]["data"].get<uint32_t>();
}

TEST_F(SysinfoTest, HwSchModeTable) {
  struct Case {
    const char* name;
    int initial;  // -1: value absent
    const char* fail_fn;
    bool reboot;
    // Expected lines in the registry journal; a write that fails leaves none.
    int writes;
    const char* line;
  } cases[] = {
      {"missing", -1, nullptr, true, 1, "debug: Failed to read reg HwSchMode. rc=2"},
      {"one", 1, nullptr, true, 1, nullptr},
      {"two", 2, nullptr, false, 0, nullptr},
      {"open fails", 1, "RegCreateKeyExA", false, 0, "error: Failed to open reg HwSchMode. rc=5"},
      {"write fails", -1, "RegSetValueExA", false, 0, "error: Failed to set reg HwSchMode. rc=5"},
      {"read fails", 2, "RegGetValueA", true, 1, "debug: Failed to read reg HwSchMode. rc=5"},
  };
  for (const auto& c : cases) {
    sim::MachineBuilder b = machine();
    if (c.initial >= 0)
      b.state()["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = {
          {"type", 4}, {"data", c.initial}};
    sim::TestMachine m{b};
    // Comes after the machine is set up, so that only writes of the call under test are counted.
    sim::clear_journals();
    sim::faults().clear();
    if (c.fail_fn) sim::faults().add({.fn = c.fail_fn, .error = 5});
    StorageLogCapture log;
    // Starts as the opposite of the expected answer, so a call that left it alone would fail the
    // row.
    bool reboot = !c.reboot;
    enable_hw_gpu_scheduling(reboot);
    EXPECT_EQ(reboot, c.reboot) << c.name;
    EXPECT_EQ(static_cast<int>(sim::journal("registry").lines().size()), c.writes) << c.name;
    if (c.line) {
      std::string line = c.line;
      // "debug: Failed to read" splits at index 5 into the level "debug" and the text from index
      // 7.
      auto colon = line.find(": ");
      EXPECT_TRUE(log.has(line.substr(0, colon), line.substr(colon + 2))) << c.name;
    }
    if (c.writes) {
      EXPECT_EQ(stored_hwschmode(m), 2u) << c.name;
      // The value persists: the next start finds 2 and asks for no reboot.
      sim::faults().clear();
      sim::Machine::use(m.folder());
      enable_hw_gpu_scheduling(reboot);
      EXPECT_FALSE(reboot) << c.name;
    }
  }
}

TEST_F(SysinfoTest, CpuBrandComesFromTheMachine) {
  sim::MachineBuilder b = machine();
  b.set_cpu("Intel(R) Xeon(R) Platinum 8480+", 112);
  {
    sim::TestMachine m{b};
    EXPECT_EQ(cpu_brand_string(), "Intel(R) Xeon(R) Platinum 8480+");
  }
  // A brand that fills all 48 bytes has no terminator of its own.
  std::string full(48, 'X');
  // 52 characters are offered, but three CPUID leaves of 16 bytes carry 48, so "tail" must not
  // appear.
  b.set_cpu(full + "tail", 8);
  sim::TestMachine m{b};
  EXPECT_EQ(cpu_brand_string(), full);
}

}  // namespace

/*
 * Runs the LED file lookup, index matching and YAML parsing against a simulated machine whose
 * install folder holds a copy of the LED test tree. Each test calls make() first, which builds the
 * machine, copies the tree and opens the handle; it may then change files below root before it
 * calls the code under test. root is the host's path of the folder that the tested code knows by
 * its Windows path, so files are written through root and expected paths are built with win(). The
 * later tests go through JolvoLedManager to check how the default file and the product file are
 * layered.
 */
#include "jolvoserver/led/led_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"

#ifndef JOLVO_LED_TESTDATA
#error "the build passes the LED test tree"
#endif

namespace {
namespace fs = std::filesystem;

// A machine of "ACME Corp." / "Server X200 Plus" with the repository's LED tree in its install
// folder; the die byte of 0000:ff:1e.3 and the CPU brand vary per test.
class LedFilesTest : public ::testing::Test {
 protected:
  std::unique_ptr<sim::TestMachine> machine;
  std::shared_ptr<JolvoHandle> handle;
  std::string root;

  // May be called again within one test to get a machine with other values. The ASSERT at its end
  // leaves only this function: a test that calls make() runs on after a failed open.
  void make(int die = 0xC0, const std::string& brand = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz",
            const std::string& product = "Server X200 Plus", const std::string& vendor = "ACME Corp.") {
    // The handle goes before the machine it was opened on, the same order as in TearDown.
    handle.reset();
    machine.reset();
    sim::MachineBuilder b;
    b.set_sysinfo(vendor, product, "1.0", "BIOS 1");
    b.set_cpu(brand, 16);
    b.state()["pci"]["functions"] = {{{"bdf", "0000:ff:1e.3"}, {"bytes", {{"0x94", die}}}}};
    machine = std::make_unique<sim::TestMachine>(b);
    root = machine->host_path(led_conf_dir_path());
    fs::copy(fs::path(JOLVO_LED_TESTDATA) / "led_conf", root,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
  }
  // Replaces a file that is already there. The stream is a temporary, so the text is flushed and
  // the file closed before put() returns and the tested code reads it.
  void put(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + relative).parent_path());
    std::ofstream(root + "/" + relative) << text;
  }
  // The relative path is appended as it is, then each slash is turned, those of the folder path
  // included.
  std::string win(const std::string& relative) {
    std::string p = led_conf_dir_path() + relative;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }
  void TearDown() override {
    handle.reset();
    machine.reset();
  }
};

TEST_F(LedFilesTest, VendorFolderIsTheFirstByNameWhoseListHoldsTheExactVendor) {
  make();
  // zeta stands first in the file and lists the vendor too, so "beta" shows that names decide and
  // not the order in the file. acme holds only a part of the vendor text and does not count.
  put("vendor.yaml", "vendors:\n  zeta: [\"ACME Corp.\"]\n  beta: [\"Other\", \"ACME Corp.\"]\n  acme: [\"ACME\"]\n");
  std::string folder;
  EXPECT_EQ(check_led_vendor(folder, "ACME Corp."), 0);
  EXPECT_EQ(folder, "beta");
  EXPECT_EQ(check_led_vendor(folder, "acme corp."), -2);
  put("vendor.yaml", "vendors: [unclosed\n");
  LogCapture log;
  EXPECT_EQ(check_led_vendor(folder, "ACME Corp."), -5);
  EXPECT_TRUE(log.has("error", "Failed to parse"));
  // A file that is gone reads as "no such vendor" (-2), unlike the broken file above (-5).
  fs::remove_all(root);
  EXPECT_EQ(check_led_vendor(folder, "ACME Corp."), -2);
}

TEST_F(LedFilesTest, ProductFolderIndexPicksTheEntryOfThisMachine) {
  struct Row {
    int die;
    std::string brand;
    int rc;
    std::string file;
  } rows[] = {
      {0xC0, "Intel(R) Xeon(R) Gold 6338 CPU", 0, "acme/X200/x200_xcc.yaml"},
      {0x40, "Intel(R) Xeon(R) Gold 6338 CPU", 0, "acme/X200/x200_mcc.yaml"},
      {0xC0, "AMD EPYC 7763", -2, ""},   // cpu_gen must match the whole brand
      {0xFF, "Intel(R) Xeon(R)", -2, ""},  // an unreadable die is "none"
  };
  // The die and the brand are fixed when a machine is built, so each row needs a make() of its
  // own. The first two rows differ only in the die byte, which alone moves the choice from the xcc
  // file to the mcc file.
  for (const Row& r : rows) {
    make(r.die, r.brand);
    std::string path;
    EXPECT_EQ(select_led_config(handle, path, false), r.rc) << r.die << " " << r.brand;
    if (r.rc == 0) {
      EXPECT_EQ(path, win(r.file)) << r.die << " " << r.brand;
    }
  }
}

// The last argument of select_led_config asks for the vendor folder's default file instead of a
// product's.
TEST_F(LedFilesTest, DefaultFileOfTheVendorFolder) {
  make();
  std::string path;
  EXPECT_EQ(select_led_config(handle, path, true), 0);
  EXPECT_EQ(path, win("acme/default.yaml"));
  fs::remove(root + "/acme/default.yaml");
  EXPECT_EQ(select_led_config(handle, path, true), -2);
}

TEST_F(LedFilesTest, ProductFilesMatchBySubstringInListingOrder) {
  make();
  // The X200 folder fits "Server X200 Plus" as well and would answer from its index before the
  // plain files are reached.
  fs::remove_all(root + "/acme/X200");
  put("acme/X200 Plus.yaml", "product: plus\n");
  put("acme/X200.yaml", "product: short\n");
  put("acme/Y300.yaml", "product: other\n");
  std::string path;
  ASSERT_EQ(select_led_config(handle, path, false), 0);
  EXPECT_EQ(path, win("acme/X200 Plus.yaml"));  // " " sorts before "."
  // With the longer name gone the shorter one is taken, so both had matched and only the order
  // chose between them.
  fs::remove(root + "/acme/X200 Plus.yaml");
  ASSERT_EQ(select_led_config(handle, path, false), 0);
  EXPECT_EQ(path, win("acme/X200.yaml"));
}

TEST_F(LedFilesTest, AFittingFolderWithoutIndexEndsTheSearch) {
  make();
  fs::remove(root + "/acme/X200/index.yaml");
  // This file fits the product too, but the X200 folder fits first; the -2 shows that the search
  // does not move on to it.
  put("acme/X200 Plus.yaml", "product: later\n");
  LogCapture log;
  std::string path;
  EXPECT_EQ(select_led_config(handle, path, false), -2);
  EXPECT_TRUE(log.has("warning", "Missing index.yaml in"));
}

TEST_F(LedFilesTest, TheFolderItselfIsNoProduct) {
  // A product name with a dot would otherwise send the search to the vendor folder's own index.
  make(0xC0, "Xeon", "Server v2.0");
  // Gives the vendor folder an index that could be read, so a search that took the "." entry would
  // not pass unnoticed.
  put("acme/index.yaml", "index:\n  default: {}\n");
  std::string path;
  EXPECT_EQ(select_led_config(handle, path, false), -2);
}

TEST_F(LedFilesTest, IndexRulesAndMalformedIndexes) {
  make();
  // Expressions must match the whole value: "Server" fails on "Server X200 Plus" and the search
  // goes on to b. Keys of one entry must hold together, so a fitting sys_vendor does not save the
  // wrong product_name. Unknown keys are passed over, yet an entry with no key at all is
  // malformed. The codes keep apart no match (-2), a malformed index (-22) and text that is not
  // YAML (-5).
  struct Row {
    const char* index;
    int rc;
    const char* file;
  } rows[] = {
      {"index:\n  a: {sysinfo: {product_name: \"Server\"}}\n  b: {sysinfo: {product_name: \"Server.*\"}}\n", 0, "b"},
      {"index:\n  a: {sysinfo: {sys_vendor: \"ACME.*\", product_name: \"X200\"}}\n", -2, ""},
      {"index:\n  a: {cpu_gen: \".*Xeon.*\", other: 1}\n", 0, "a"},
      {"index:\n  a: {unknown_key: 1}\n", 0, "a"},
      {"other: {}\n", -22, ""},
      {"index: [a, b]\n", -22, ""},
      {"index:\n  a: {}\n", -22, ""},
      {"index:\n  a: {sysinfo: {product_name: \"Server[\"}}\n", -22, ""},  // invalid expression
      {"index:\n  a: {cpu_sku: [xcc]}\n", -22, ""},                         // not a text
      {"index: {a: [\n", -5, ""},
  };
  for (const Row& r : rows) {
    put("acme/X200/index.yaml", r.index);
    std::string path;
    EXPECT_EQ(match_led_index(handle, path, win("acme/X200")), r.rc) << r.index;
    if (r.rc == 0) {
      EXPECT_EQ(path, win(std::string("acme/X200/") + r.file + ".yaml")) << r.index;
    }
  }
  put("acme/X200/index.yaml", "index:\n  a: {sysinfo: {bios_version: \".*\"}}\n");
  // Even ".*" does not match an attribute that cannot be read: the result is -22, not a match and
  // not -2.
  int fault = sim::faults().add({.fn = "ExecQuery", .times = -1});
  LogCapture log;
  std::string path;
  EXPECT_EQ(match_led_index(handle, path, win("acme/X200")), -22);
  EXPECT_TRUE(log.has("warning", "Failed to get sysinfo attr bios_version"));
  sim::faults().remove(fault);
}

TEST_F(LedFilesTest, SpecialPatternSteps) {
  make();
  // Lengths are rounded up to whole 125 ms steps, so 1 gives 125 and 126 gives 250. Together they
  // may fill 1000 ms: eight steps of 125 fit, a ninth drops the whole pattern. In 32 bits, 1000 +
  // 4294966375 would wrap to 79 and seem to fit.
  struct Row {
    const char* yaml;
    std::vector<uint32_t> ms;  // of the LP_REBUILD steps; empty: none installed
  } rows[] = {
      {"REBUILD:\n  - PWR: [on, 1]\n", {125}},
      {"rebuild:\n  - PWR: [on, 126]\n  - ATTN: [blink, 250]\n", {250, 250}},
      {"rebuild: [{PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]},"
       " {PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]}]\n",
       {125, 125, 125, 125, 125, 125, 125, 125}},
      {"rebuild: [{PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]},"
       " {PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 125]}, {PWR: [on, 1]}]\n",
       {}},
      // Lengths near 2^32 ms are over the period, whatever they would wrap to in 32 bits.
      {"rebuild:\n  - PWR: [on, 4294967295]\n", {}},
      {"rebuild:\n  - PWR: [on, 4294967172]\n", {}},
      {"rebuild:\n  - PWR: [on, 1000]\n  - ATTN: [on, 4294966375]\n", {}},
      {"rebuild:\n  - PWR: [on, 0]\n  - ATTN: [on, 1000]\n", {0, 1000}},
      {"rebuild:\n  - PWR: [on]\n", {}},
      {"rebuild:\n  - PWR: [on, 125]\n    ATTN: [on, 125]\n", {}},
  };
  for (const Row& r : rows) {
    jvapi::LedConfig c;
    parse_special_pattern(c, YAML::Load(r.yaml));
    // Looked up with find because a pattern that was not installed is an expected outcome and must
    // compare as an empty list.
    auto it = c.special_pattern().find(jvapi::LP_REBUILD);
    std::vector<uint32_t> got;
    if (it != c.special_pattern().end())
      for (auto& s : it->second.pattern_steps()) got.push_back(s.ms());
    EXPECT_EQ(got, r.ms) << r.yaml;
  }
  jvapi::LedConfig c;
  // An unknown pattern name lands on LP_NORMAL, and an unknown LED name keeps its step as
  // LT_UNKNOWN. Names are read without regard to case.
  parse_special_pattern(c, YAML::Load("whatever:\n  - attn: [Blink, 500]\n  - led: [on, 125]\n"));
  ASSERT_EQ(c.special_pattern().count(jvapi::LP_NORMAL), 1u);
  const auto& steps = c.special_pattern().at(jvapi::LP_NORMAL).pattern_steps();
  ASSERT_EQ(steps.size(), 2);
  EXPECT_EQ(steps[0].type(), jvapi::LT_ATTN);
  EXPECT_EQ(steps[0].stat(), jvapi::LS_BLINK);
  EXPECT_EQ(steps[1].type(), jvapi::LT_UNKNOWN);
}

TEST_F(LedFilesTest, ProductFileOverDefaultFile) {
  make();
  JolvoLedManager manager(handle);
  jvapi::LedConfig c;
  LogCapture log;
  ASSERT_EQ(manager.load_led_config(c), 0);
  EXPECT_TRUE(log.has("info Read product LED config: " + win("acme/X200/x200_xcc.yaml")));
  EXPECT_TRUE(c.auto_import());
  EXPECT_EQ(c.product(), "Server X200");
  EXPECT_EQ(c.enabled_cmd(), "ipmitool raw 0x30 0x70 0x0c 0x01 && raw 6 1");
  EXPECT_EQ(c.slot_id_offset(), 1u);
  EXPECT_FALSE(c.use_conf_addr());
  // Both files' slots, the default file's first; domain and bus apart.
  EXPECT_EQ(std::vector<uint32_t>(c.led_bdf().begin(), c.led_bdf().end()),
            (std::vector<uint32_t>{0x5d0200, 0x3a0000, 0x3a0800, 0x170000}));
  // Runs parallel to led_bdf: the fourth address, 0x170000, lies in domain 1.
  EXPECT_EQ(std::vector<uint32_t>(c.led_domain().begin(), c.led_domain().end()), (std::vector<uint32_t>{0, 0, 0, 1}));
  // The default file's values stay where the product file has none of its own.
  EXPECT_EQ(c.attn_state().at(jvapi::LS_ON), 0x40u);
  EXPECT_EQ(c.pattern().at(jvapi::LP_LOCATE).pwr(), jvapi::LS_ON);
  EXPECT_EQ(c.special_pattern().count(jvapi::LP_FAILURE), 1u);
  EXPECT_EQ(c.special_pattern().at(jvapi::LP_REBUILD).pattern_steps_size(), 4);
  // A missing text key empties the default file's value.
  EXPECT_EQ(c.reset_pattern_before_set(), "");

  // A product file with almost nothing in it shows which missing keys are reported: vendor is,
  // special_pattern is not.
  put("acme/X200/x200_xcc.yaml", "product: bare\n");
  jvapi::LedConfig bare;
  ASSERT_EQ(manager.load_led_config(bare), 0);
  EXPECT_EQ(bare.vendor(), "");
  EXPECT_TRUE(log.has("warning Missing LED config key \"vendor\""));
  EXPECT_FALSE(log.has("warning Missing LED config key \"special_pattern\""));
}

TEST_F(LedFilesTest, LoadFallsBackToTheDefaultFileOnly) {
  make(0xFF, "AMD EPYC");  // no index entry fits
  JolvoLedManager manager(handle);
  jvapi::LedConfig c;
  EXPECT_EQ(manager.load_led_config(c), 0);
  EXPECT_EQ(c.product(), "generic");
  fs::remove(root + "/acme/default.yaml");
  // A fresh message, so that values from the first load cannot hide that nothing was read.
  jvapi::LedConfig none;
  EXPECT_EQ(manager.load_led_config(none), -2);
}

TEST_F(LedFilesTest, BrokenValuesFailTheFileButKeepWhatWasRead) {
  make();
  // "maybe" is no boolean, so reading stops there: product, which comes before it, is kept, and
  // led_bdf, which comes after it, stays empty.
  put("x.yaml", "vendor: v\nproduct: p\ninit_all_led: maybe\nled_bdf: [1]\n");
  jvapi::LedConfig c;
  LogCapture log;
  EXPECT_EQ(parse_led_yaml(c, win("x.yaml"), true), -5);
  EXPECT_EQ(c.product(), "p");
  EXPECT_EQ(c.led_bdf_size(), 0);
  EXPECT_TRUE(log.has("error", "Failed to parse " + win("x.yaml")));
  // A file that cannot be opened gives the same code as one that cannot be parsed.
  EXPECT_EQ(parse_led_yaml(c, win("missing.yaml"), true), -5);
  put("y.yaml", "use_conf_addr: true\n");  // its led_state is not there
  EXPECT_EQ(parse_led_yaml(c, win("y.yaml"), true), -5);
}

}  // namespace

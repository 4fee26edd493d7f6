/*
 * Exercises the configuration store against a simulated machine. A test builds a message, writes
 * its bytes to the config file's host path, loads a store through the fixture's rules, and then
 * compares the message in memory, the log lines and the bytes left in the file and on the drives.
 * Drives are plain files whose region writers record each call and can be told to fail. Host
 * failures come from the fault rules shared through sim::faults(), so a rule has to be in place
 * before the load or save it should hit, and teardown clears them.
 */
#include "jolvoserver/persistence/jolvo_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "metadata/meta_header.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/persistence/unique_id.h"
#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/storage/raid_levels.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "jvapi_text.h"

namespace {
namespace fs = std::filesystem;
using jvapi::JolvoConfig;  // the message; the store is ::JolvoConfig
using Store = ::JolvoConfig;

// Binary mode keeps line ends and control bytes as stored, which the byte comparisons need. A file
// that cannot be opened gives an empty string, just as an empty one does, so a result of "" does
// not prove that the file exists.
std::string slurp(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A drive whose metadata area lives in a file of its own, at sects x 512 like on a disk.
struct FileDrive {
  // Host path of the backing file. It holds the usable sectors first and the metadata area behind
  // them.
  std::string file;
  // The values bind() copies from. A change to the type, state or flags reaches the store only
  // through a later bind().
  PdView view;
  // Region numbers in the order the writer was called, failed and refused calls included. Tests
  // clear it before a save whose calls they want to see alone.
  std::vector<int> regions_written;
  // With -1 no region matches and writes go through. The bound writer reads this field and
  // fail_code at each call, so setting them affects views that were bound earlier.
  int fail_region = -1;
  int fail_code = -5;

  // Creating the file here is needed: the region writer opens it for reading and writing, a mode
  // that does not create a missing file. Truncating drops whatever an earlier drive at the same
  // path left.
  FileDrive(const std::string& path, int pd_id, jvapi::PhysicalDriveState state = jvapi::PDS_ONLINE)
      : file(path) {
    view.pd_id = pd_id;
    view.guid = "nqn.2020-01.sim:drive" + std::to_string(pd_id);
    view.pd_type = jvapi::PDT_NVME_PCI;
    view.state = state;
    view.sects = 2048;
    std::ofstream(file, std::ios::binary | std::ios::trunc);
  }
  // The writer keeps a pointer to this object, so the drive must outlive each view bound from it
  // and must not move in memory. Tests with several drives therefore hold them through unique_ptr.
  PdView bind() {
    PdView v = view;
    v.write_metadata = [this](int region, const void* buffer, uint32_t length) {
      // Recorded before the failure check, so a test can tell a drive that was tried and failed
      // from one that was left alone.
      regions_written.push_back(region);
      if (region == fail_region) return fail_code;
      // A buffer larger than its region is turned down before the file is touched, so it cannot
      // run over the region behind it.
      if (length > metadata_regions[region].size) return -132;
      // Opening for both reading and writing keeps the existing content. Output mode alone would
      // truncate the file, and writing region 1 would then wipe the header written just before it.
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      // The area starts right behind the usable sectors. With 2048 sectors, region 0 at offset 0
      // would land at byte 2048 * 512 = 1048576.
      out.seekp(static_cast<std::streamoff>(view.sects * 512 + metadata_regions[region].offset));
      out.write(static_cast<const char*>(buffer), length);
      return out ? 0 : -5;
    };
    return v;
  }
  // The offset counts from the start of the metadata area, not of the file. A drive without a byte
  // at that place gives an empty string, and a range running past the end gives what is there, so
  // callers check the size before they decode.
  std::string area(size_t offset, size_t length) const {
    std::string all = slurp(file);
    size_t at = view.sects * 512 + offset;
    return at >= all.size() ? std::string() : all.substr(at, length);
  }
};

class ConfigTest : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order and conf_host below asks the machine
  // for its path.
  sim::TestMachine machine{sim::MachineBuilder()};
  std::set<std::string> present;  // NQNs the NVMe inventory knows bound to the product's driver
  std::set<std::string> inbox;    // and those it knows on the inbox driver
  // Where the simulated machine keeps the server's config file on the host. The tests read and
  // write it directly, past the store.
  std::string conf_host = machine.host_path(config_file_path());

  // The level rules the server loads with, over an inventory of `present` and `inbox`.
  ConfigRules rules{.devpath_lookup =
                        [this](const std::string& nqn, std::string& path, bool driver_bound) {
                          // The driver_bound argument picks the set, so an NQN in inbox alone is
                          // found by the question for the inbox driver and not by the other. The
                          // lookup reads the sets through the fixture at call time, so a test can
                          // change them between two loads without building new rules.
                          if (!(driver_bound ? present : inbox).count(nqn)) return -2;
                          path = "\\\\?\\pci#" + nqn;
                          return 0;
                        },
                    .level_redundant = dg_mode_redundant};

  // The fault rules are shared beyond this fixture. One left behind would fail file or key calls
  // in the next test.
  void TearDown() override { sim::faults().clear(); }
  std::shared_ptr<Store> load() { return Store::load(config_file_path(), rules); }
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next statement loads them.
  void write_conf(const JolvoConfig& m) { std::ofstream(conf_host, std::ios::binary) << m.SerializeAsString(); }
  void write_raw(const std::string& bytes) { std::ofstream(conf_host, std::ios::binary) << bytes; }
  // The parse is strict: a text that is not UTF-8 fails it. A test whose file may hold such bytes
  // has to look at slurp() instead.
  JolvoConfig on_file() {
    JolvoConfig m;
    EXPECT_TRUE(m.ParseFromString(slurp(conf_host)));
    return m;
  }
  // The configuration copy a drive holds, decoded as strictly as the drives' readers do.
  static JolvoConfig copy_on(const FileDrive& d) {
    // The header is read first because it alone tells how long the configuration behind it is. A
    // drive that was not written fails the test here and gives an empty message, so the decode
    // below does not run on a short buffer.
    const std::string header = d.area(0, kMetaHeaderSize);
    JolvoConfig m;
    if (header.size() != kMetaHeaderSize) {
      ADD_FAILURE() << "no header on " << d.file;
      return m;
    }
    const JolvoMetaHeader h = decode_meta_header(
        std::span<const uint8_t, kMetaHeaderSize>(reinterpret_cast<const uint8_t*>(header.data()), kMetaHeaderSize));
    // The length has to come from the header. A shorter save leaves the tail of a longer, older
    // copy in the region, and parsing the whole region would take those bytes in too.
    EXPECT_TRUE(m.ParseFromString(d.area(metadata_regions[1].offset, h.JolvoConfSize))) << d.file;
    return m;
  }
  static uint64_t running() { return static_cast<uint64_t>(parse_running_version()); }
  // A file that needs no upgrade: present layout, running version and a nonzero UUID. Loading it
  // as it stands leads to no save, so changes a test sees come from what it altered. Passing zeros
  // asks for a file without a UUID.
  static JolvoConfig current(uint64_t lo = 0x2000000000000001ull, uint64_t hi = 0x3000000000000002ull) {
    JolvoConfig m;
    m.set_config_ver(4);
    m.set_jolvo_ver(running());
    m.set_uuid_low(lo);
    m.set_uuid_high(hi);
    m.set_config_epoch(10);
    return m;
  }
};

TEST_F(ConfigTest, NoFileOrEmptyFileCreatesANewConfiguration) {
  for (bool empty_file : {false, true}) {
    fs::remove(conf_host);
    // The first pass has no file and the second one of zero bytes. Both give a new configuration,
    // but only the missing file is created by the load itself.
    if (empty_file) write_raw("");
    LogCapture log;
    auto c = load();
    ASSERT_TRUE(c);
    const JolvoConfig& m = c->message();
    EXPECT_EQ(m.config_ver(), 4u);
    // 0, then the save; an empty file is kept as it is until a change is saved.
    EXPECT_EQ(m.config_epoch(), empty_file ? 0u : 1u);
    EXPECT_EQ(m.jolvo_ver(), running());
    EXPECT_NE(m.uuid_low(), 0u);
    EXPECT_NE(m.uuid_high(), 0u);
    if (empty_file) {
      EXPECT_EQ(slurp(conf_host), "");
      EXPECT_TRUE(c->keeps_empty_file());
      ASSERT_EQ(c->save(), 0);
      EXPECT_FALSE(c->keeps_empty_file());
    }
    // Both passes meet here at epoch 1: the missing file was saved by the load, the empty one by
    // the explicit save above, which raised the epoch from 0.
    EXPECT_EQ(on_file().config_epoch(), 1u);
    EXPECT_TRUE(log.has("info", "Config UUID: " + c->uuid_string()));
    EXPECT_EQ(load()->uuid_string(), c->uuid_string());  // the one it saved loads again
  }
}

TEST_F(ConfigTest, RefusedFilesStayUntouched) {
  JolvoConfig newer = current();
  newer.set_config_ver(5);
  // The DG holds VDs 0 and 2. Layout 0 has no offsets, and the upgrade derives each one from the
  // sizes of the VDs before it, so a gap in the ids makes it fail.
  JolvoConfig broken_upgrade;  // layout 0 whose DG lacks VD 1
  (*(*broken_upgrade.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_block_num(1);
  (*(*broken_upgrade.mutable_dg_map())[0].mutable_virtual_drives_map())[2].set_block_num(1);
  // An epoch that cannot grow: the next save would wrap it to 0. Layout 3's upgrade would save.
  JolvoConfig last_epoch = current(), last_epoch_v3 = current();
  last_epoch.set_config_epoch(UINT64_MAX), last_epoch_v3.set_config_epoch(UINT64_MAX);
  last_epoch_v3.set_config_ver(3);
  JolvoConfig missing_pd;  // layout 2 naming a PD without a record
  missing_pd.set_config_ver(2);
  (*missing_pd.mutable_pd_id_map())[0] = "nqn.nowhere";
  struct Case {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"this is not a configuration", "Invalid Jolvo config file: " + config_file_path()},
      {newer.SerializeAsString(), "Detected config of newer version; abort..."},
      {broken_upgrade.SerializeAsString(), "Failed to upgrade config from version 0 to 4"},
      {missing_pd.SerializeAsString(), "Failed to upgrade config from version 2 to 4"},
      {last_epoch.SerializeAsString(),
       "Invalid Jolvo config file " + config_file_path() + ": config_epoch 18446744073709551615 cannot grow"},
      {last_epoch_v3.SerializeAsString(),
       "Invalid Jolvo config file " + config_file_path() + ": config_epoch 18446744073709551615 cannot grow"},
  };
  for (const auto& c : cases) {
    // Comparing the file with the exact bytes after the load shows that a refused configuration is
    // neither upgraded in place nor replaced by a new one.
    write_raw(c.bytes);
    LogCapture log;
    EXPECT_FALSE(load()) << c.line;
    EXPECT_TRUE(log.has("error", c.line)) << c.line;
    EXPECT_EQ(slurp(conf_host), c.bytes) << c.line;
  }
  // A read failure other than "no such file" fails the load too; a later call tries again.
  write_conf(current());
  // Windows error 5 is access denied, logged as "Permission denied". The file exists and is good
  // at this point, so a load that took the error for a missing file would create a new
  // configuration over it.
  sim::faults().add(sim::FaultRule{.fn = "CreateFileA", .error = 5});
  LogCapture log;
  EXPECT_FALSE(load());
  EXPECT_TRUE(log.has("error", "Failed to open config file " + config_file_path() + ": Permission denied"));
  sim::faults().clear();
  EXPECT_TRUE(load());
}

// Flag bits no version sets (a damaged or hand-made record) are cleared at load with a line naming
// the PD; its known bits stand, and the next save stores what was kept.
TEST_F(ConfigTest, UnknownPdFlagBitsAreClearedByName) {
  JolvoConfig m = current();
  // PD3 has every bit set, PD4 only defined bits, and PD5 one defined bit together with bit 12,
  // which is 0x1000. The shift binds tighter than the bitwise or, so PD5 has flags 0x1001.
  for (auto [id, flags] : {std::pair{3, 0xFFFFFFFFu}, std::pair{4, uint32_t{jvapi::PDF_USED | jvapi::PDF_NO_METADATA}},
                           std::pair{5, uint32_t{jvapi::PDF_USED} | 1u << 12}}) {
    auto& pd = (*m.mutable_pd_map_v3())[id];
    pd.set_pd_id(id), pd.set_guid("nqn.test:" + std::to_string(id)), pd.set_pd_type(jvapi::PDT_NVME_PCI);
    pd.set_flags(flags);
  }
  write_conf(m);
  LogCapture log;
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has("warning PD3 record has unknown flag bits 0xbffffe00 (flags 0xffffffff); cleared"));
  EXPECT_TRUE(log.has("warning PD5 record has unknown flag bits 0x1000 (flags 0x1001); cleared"));
  // Two lines for three records: PD4 has nothing to clear and must not be named.
  EXPECT_EQ(log.count("unknown flag bits"), 2);
  const auto& pds = c->message().pd_map_v3();
  // 0xffffffff without the unknown bits 0xbffffe00 leaves 0x400001ff. A flag newly defined in the
  // schema changes both numbers, here and in the log line above.
  EXPECT_EQ(pds.at(3).flags(), 0x400001FFu);
  EXPECT_EQ(pds.at(4).flags(), uint32_t{jvapi::PDF_USED | jvapi::PDF_NO_METADATA});
  EXPECT_EQ(pds.at(5).flags(), uint32_t{jvapi::PDF_USED});
  ASSERT_EQ(c->save(), 0);
  EXPECT_EQ(on_file().pd_map_v3().at(3).flags(), 0x400001FFu);
}

// A store whose epoch cannot grow refuses to save rather than wrap it to 0, and one save before
// that it refuses to write the epoch the load would refuse: the file it leaves loads again.
TEST_F(ConfigTest, ASaveNeverWritesAnEpochTheLoadRefuses) {
  // From UINT64_MAX - 1 a save would reach UINT64_MAX, which the load refuses. From UINT64_MAX it
  // would wrap to 0.
  for (uint64_t epoch : {UINT64_MAX - 1, UINT64_MAX}) {
    SCOPED_TRACE(epoch);
    JolvoConfig m = current();
    // The file has to load first, so its epoch is capped at the highest value the load accepts.
    // The epoch under test is then set in memory.
    m.set_config_epoch(std::min(epoch, UINT64_MAX - 1));
    write_conf(m);
    auto c = load();
    ASSERT_TRUE(c);
    c->message().set_config_epoch(epoch);
    LogCapture log;
    EXPECT_LT(c->save(), 0);
    EXPECT_TRUE(log.has("error", "Failed to save config: config_epoch " + std::to_string(epoch) +
                                     " cannot grow: the load refuses 18446744073709551615"));
    // This refusal comes before the epoch is raised, unlike a failed file write, which leaves the
    // raised epoch in memory.
    EXPECT_EQ(c->message().config_epoch(), epoch);
    EXPECT_EQ(on_file().config_epoch(), UINT64_MAX - 1);
    EXPECT_TRUE(load());
  }
}

TEST_F(ConfigTest, ZeroUuidGetsNewHalvesWithoutASave) {
  JolvoConfig m = current(0, 0);
  write_conf(m);
  auto c = load();
  ASSERT_TRUE(c);
  // Both halves of a drawn UUID are at least 2^61. The upgrade tests use the same bound to tell a
  // drawn UUID from a small old one such as 7.
  EXPECT_GE(c->message().uuid_low(), 1ull << 61);
  EXPECT_GE(c->message().uuid_high(), 1ull << 61);
  // The drawn UUID lives in memory until something is saved. Layout and running version are
  // current here, so the load has no other reason to write and the file keeps its zero UUID byte
  // for byte.
  EXPECT_EQ(slurp(conf_host), m.SerializeAsString());
}

TEST_F(ConfigTest, UpgradeFromLayout0) {
  // The layout field is left unset, which protobuf reads back as 0.
  JolvoConfig m;  // layout 0, written by an old server
  m.set_uuid_low(7);
  m.set_uuid_high(8);
  auto& dg = (*m.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(jvapi::DGM_RAID0);
  // Layout 0 stores sizes without offsets, and the upgrade lays the VDs end to end in id order: VD
  // 0 at 0, VD 1 at 100 and VD 2 at 100 + 200 = 300.
  const uint64_t sizes[] = {100, 200, 300};
  for (int i = 0; i < 3; ++i) {
    auto& vd = (*dg.mutable_virtual_drives_map())[i];
    vd.set_vd_id(i);
    vd.set_block_num(sizes[i]);
    vd.set_cache_dg_vd_id(55);
  }
  (*m.mutable_pd_id_map())[3] = "nqn.a";
  (*m.mutable_pd_map())["nqn.a"].set_flags(jvapi::PDF_USED);
  write_conf(m);
  LogCapture log;
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has("info", "Detected config of previous version; upgrade config..."));
  EXPECT_TRUE(log.has("info", "JOLVO config upgrade done"));
  EXPECT_EQ(slurp(conf_host + ".v0"), m.SerializeAsString());  // the original, kept beside it

  const JolvoConfig saved = on_file();
  const JolvoConfig& live = c->message();
  // Checking the live message and the file alike shows that the upgrade was saved by the load and
  // not just made in memory.
  for (const JolvoConfig* got : {&live, &saved}) {
    EXPECT_EQ(got->config_ver(), 4u);
    const auto& vds = got->dg_map().at(0).virtual_drives_map();
    EXPECT_EQ(vds.at(0).block_offset(), 0u);
    EXPECT_EQ(vds.at(1).block_offset(), 100u);
    EXPECT_EQ(vds.at(2).block_offset(), 300u);
    std::set<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(vds.at(i).cache_dg_vd_id(), -1);
      // The low six bits of an identifier give the kind of object: 2 for a VD, 1 for a DG and 0
      // for a PD. The checks here and in later tests rely on that.
      EXPECT_EQ(vds.at(i).uuid() & 0x3F, 2u);
      ids.insert(vds.at(i).uuid());
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(got->dg_map().at(0).uuid() & 0x3F, 1u);
    EXPECT_GE(got->uuid_low(), 1ull << 61);
    EXPECT_GE(got->uuid_high(), 1ull << 61);
    const auto& pd = got->pd_map_v3().at(3);
    // The old flags are kept and PDF_NO_METADATA is added. A save skips drives with that flag, so
    // drives taken over from an old layout get no configuration copy.
    EXPECT_EQ(pd.flags(), uint32_t{jvapi::PDF_USED} | jvapi::PDF_NO_METADATA);
    EXPECT_EQ(pd.timeout_ms(), 120000u);
    EXPECT_EQ(pd.pd_type(), jvapi::PDT_NVME_PCI);
    EXPECT_EQ(pd.guid(), "nqn.a");
    EXPECT_NE(pd.uuid(), 0u);
    EXPECT_EQ(pd.uuid() & 0x3F, 0u);
    EXPECT_EQ(got->pd_map().size(), 1u);  // the old maps stay
    EXPECT_EQ(got->pd_id_map().at(3), "nqn.a");
  }
}

TEST_F(ConfigTest, UpgradeFromLayout1) {
  JolvoConfig one;  // offsets already in place; no cache links, old-style PD maps
  one.set_config_ver(1);
  one.set_jolvo_ver(running());
  one.set_uuid_low(0x2000000000000007ull);
  one.set_uuid_high(0x2000000000000008ull);
  auto& dg = (*one.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(jvapi::DGM_RAID5);
  dg.set_flags(jvapi::DGF_INIT);
  dg.set_sync_pos(9);
  for (int i = 0; i < 2; ++i) {
    auto& vd = (*dg.mutable_virtual_drives_map())[i];
    vd.set_vd_id(i);
    // Offsets 50 and 500 differ from what end-to-end placement would give, 0 and 10 for sizes of
    // 10. If the layout 0 step ran here by mistake, the values would show it.
    vd.set_block_offset(i == 0 ? 50 : 500);
    vd.set_block_num(10);
    // A cache link holds the DG id above bit 16 and the VD id below, so this names DG 1, VD 1. The
    // upgrade from this layout drops such links and sets -1.
    vd.set_cache_dg_vd_id(0x10001);
  }
  (*one.mutable_pd_id_map())[2] = "nqn.one";
  (*one.mutable_pd_map())["nqn.one"].set_flags(jvapi::PDF_USED);
  write_conf(one);
  auto c = load();
  ASSERT_TRUE(c);
  for (const JolvoConfig& got : {c->message(), on_file()}) {
    EXPECT_EQ(got.config_ver(), 4u);
    const auto& vds = got.dg_map().at(0).virtual_drives_map();
    EXPECT_EQ(vds.at(0).block_offset(), 50u);  // layout 1 already had offsets: kept
    EXPECT_EQ(vds.at(1).block_offset(), 500u);
    EXPECT_EQ(vds.at(0).cache_dg_vd_id(), -1);
    EXPECT_EQ(vds.at(1).cache_dg_vd_id(), -1);
    EXPECT_EQ(vds.at(1).uuid() & 0x3F, 2u);
    // DGF_INIT with a sync position other than zero, 9 here, means an initialisation is under way,
    // which the upgrade records as a background one.
    EXPECT_EQ(got.dg_map().at(0).init_type(), jvapi::DGIT_BACKGROUND);
    EXPECT_NE(got.uuid_low(), 0x2000000000000007ull);  // a new configuration identity
    EXPECT_GE(got.uuid_low(), 1ull << 61);
    const auto& pd = got.pd_map_v3().at(2);
    EXPECT_EQ(pd.guid(), "nqn.one");
    EXPECT_EQ(pd.flags(), uint32_t{jvapi::PDF_USED} | jvapi::PDF_NO_METADATA);
    EXPECT_EQ(pd.uuid() & 0x3F, 0u);
    EXPECT_NE(pd.uuid(), 0u);
  }
}

TEST_F(ConfigTest, UpgradeFromLayouts2And3) {
  JolvoConfig two;
  two.set_config_ver(2);
  two.set_jolvo_ver(running());
  two.set_uuid_low(0x2000000000000005ull);
  two.set_uuid_high(0x2000000000000006ull);
  // Both DGs have DGF_INIT and differ in the sync position: 5 gives DGIT_BACKGROUND, 0 gives
  // DGIT_DEFAULT.
  auto& bg = (*two.mutable_dg_map())[0];
  bg.set_mode(jvapi::DGM_RAID0);
  bg.set_flags(jvapi::DGF_INIT);
  bg.set_sync_pos(5);
  auto& plain = (*two.mutable_dg_map())[1];
  plain.set_mode(jvapi::DGM_RAID0);
  plain.set_flags(jvapi::DGF_INIT);  // sync_pos 0
  auto& vd = (*plain.mutable_virtual_drives_map())[0];
  vd.set_block_offset(7);
  vd.set_cache_dg_vd_id(3);
  (*two.mutable_pd_id_map())[5] = "nqn.b";
  (*two.mutable_pd_map())["nqn.b"].set_timeout_ms(1);
  write_conf(two);
  auto c = load();
  ASSERT_TRUE(c);
  const JolvoConfig& m = c->message();
  EXPECT_EQ(m.dg_map().at(0).init_type(), jvapi::DGIT_BACKGROUND);
  EXPECT_EQ(m.dg_map().at(1).init_type(), jvapi::DGIT_DEFAULT);
  EXPECT_EQ(m.dg_map().at(1).virtual_drives_map().at(0).block_offset(), 7u);  // steps 1 and 2 skipped
  EXPECT_EQ(m.dg_map().at(1).virtual_drives_map().at(0).cache_dg_vd_id(), 3);
  // From layout 2 on the UUID is kept. Files of layouts 0 and 1 are given a new one even when
  // theirs is nonzero.
  EXPECT_EQ(m.uuid_low(), 0x2000000000000005ull);
  // The old record's timeout of 1 is replaced by 120000 when the PD records are built from the two
  // old maps. The layout 3 record below already has the new form and keeps its 9.
  EXPECT_EQ(m.pd_map_v3().at(5).timeout_ms(), 120000u);
  EXPECT_TRUE(m.pd_map_v3().at(5).flags() & jvapi::PDF_NO_METADATA);

  // Layout 3 only gets identifiers.
  JolvoConfig three = current();
  three.set_config_ver(3);
  auto& pd = (*three.mutable_pd_map_v3())[1];
  pd.set_guid("nqn.c");
  pd.set_timeout_ms(9);
  (*(*three.mutable_dg_map())[0].mutable_virtual_drives_map())[4].set_block_offset(11);
  (*three.mutable_pd_id_map())[1] = "nqn.not-in-pd-map";  // step 3 does not run
  write_conf(three);
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message().pd_map_v3().at(1).timeout_ms(), 9u);
  EXPECT_NE(c->message().pd_map_v3().at(1).uuid(), 0u);
  EXPECT_EQ(c->message().dg_map().at(0).virtual_drives_map().at(4).block_offset(), 11u);
  EXPECT_EQ(c->message().dg_map().at(0).virtual_drives_map().at(4).uuid() & 0x3F, 2u);
  EXPECT_EQ(c->message().uuid_low(), 0x2000000000000001ull);

  // Each upgraded layout keeps its own original; a current file is not copied.
  EXPECT_EQ(slurp(conf_host + ".v2"), two.SerializeAsString());
  EXPECT_EQ(slurp(conf_host + ".v3"), three.SerializeAsString());
  ASSERT_TRUE(load());
  EXPECT_FALSE(fs::exists(conf_host + ".v4"));
}

TEST_F(ConfigTest, RunningVersionFixesForFilesOfOldServers) {
  JolvoConfig m = current();
  // Just below 1.2.3-0, where the upgrade for old servers stops applying. The layout is current,
  // so what changes in this test comes from the running version alone.
  m.set_jolvo_ver(pack_version(1, 2, 2, 100));
  auto add_dg = [&](int id, jvapi::DriveGroupMode mode, uint32_t flags, std::vector<std::string> members) {
    auto& dg = (*m.mutable_dg_map())[id];
    dg.set_mode(mode);
    dg.set_flags(flags);
    // Each DG starts at 77, a value no step produces, so a reset to 0 and an untouched position
    // can be told apart.
    dg.set_sync_pos(77);
    for (size_t i = 0; i < members.size(); ++i) (*dg.mutable_physical_drives_map())[int(i)] = members[i];
  };
  // The file has no pd_map_v3 records, so the members' flags can come only from the older pd_map.
  // The GUID nqn.absent has a record here but is missing from the inventory set below.
  for (const char* g : {"nqn.h1", "nqn.h2", "nqn.absent"}) (*m.mutable_pd_map())[g].set_flags(jvapi::PDF_USED);
  (*m.mutable_pd_map())["nqn.bad"].set_flags(jvapi::PDF_ERROR);
  present = {"nqn.h1", "nqn.h2", "nqn.bad"};
  // DG 0 is resyncing, so its sync position goes back to 0 and the resync starts over. DG 1 is
  // redundant with both members present and becomes dirty.
  add_dg(0, jvapi::DGM_RAID5, jvapi::DGF_RESYNC, {"nqn.h1"});
  add_dg(1, jvapi::DGM_RAID1, 0, {"nqn.h1", "nqn.h2"});
  // DGs 2 to 5 each miss one condition and must stay as they are: a level without redundancy, the
  // rescue flag, a member absent from the inventory, and a member whose record has PDF_ERROR.
  add_dg(2, jvapi::DGM_RAID0, 0, {"nqn.h1"});
  add_dg(3, jvapi::DGM_RAID1, jvapi::DGF_RESCUE, {"nqn.h1"});
  add_dg(4, jvapi::DGM_RAID1, 0, {"nqn.h1", "nqn.absent"});
  add_dg(5, jvapi::DGM_RAID1, 0, {"nqn.bad"});
  // A DG without members has none that is absent or in error, so it is marked dirty like a healthy
  // one.
  add_dg(6, jvapi::DGM_RAID6, 0, {});
  write_conf(m);
  LogCapture log;
  auto c = load();
  ASSERT_TRUE(c);
  const auto& dgs = c->message().dg_map();
  EXPECT_EQ(dgs.at(0).sync_pos(), 0u);
  EXPECT_EQ(dgs.at(1).flags(), uint32_t{jvapi::DGF_DIRTY});
  EXPECT_EQ(dgs.at(2).flags(), 0u);
  EXPECT_EQ(dgs.at(3).flags(), uint32_t{jvapi::DGF_RESCUE});
  EXPECT_EQ(dgs.at(4).flags(), 0u);
  EXPECT_EQ(dgs.at(5).flags(), 0u);
  EXPECT_EQ(dgs.at(6).flags(), uint32_t{jvapi::DGF_DIRTY});
  EXPECT_EQ(dgs.at(2).sync_pos(), 77u);
  EXPECT_TRUE(log.has("warning", "Not found guid: nqn.absent"));
  EXPECT_TRUE(log.has("info", "Detected old Jolvo version 1.2.2-100; upgrade Jolvo version to v1.2.6-185..."));
  // The running version is stored with the changes. Otherwise each start would apply them again
  // and mark healthy groups dirty every time.
  EXPECT_EQ(on_file().jolvo_ver(), running());

  // From 1.2.3-0 on nothing changes and nothing is saved.
  m.set_jolvo_ver(pack_version(1, 2, 3, 0));
  write_conf(m);
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message().dg_map().at(1).flags(), 0u);
  EXPECT_EQ(c->message().dg_map().at(0).sync_pos(), 77u);

  // A member whose controller is still on the inbox driver counts as present.
  m.set_jolvo_ver(pack_version(1, 2, 2, 100));
  write_conf(m);
  present = {"nqn.h1"};
  inbox = {"nqn.h2"};
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message().dg_map().at(1).flags(), uint32_t{jvapi::DGF_DIRTY});
  inbox.clear();

  // By default the machine's own inventory is asked: this one has no NVMe controller, so no
  // member is present and the healthy DG is left alone, but the configuration still loads.
  rules.devpath_lookup = {};
  m.set_jolvo_ver(pack_version(1, 2, 2, 100));
  write_conf(m);
  LogCapture plain;
  c = load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message().dg_map().at(1).flags(), 0u);
  EXPECT_TRUE(plain.has("warning", "Not found guid: nqn.h1"));
  EXPECT_EQ(c->message().jolvo_ver(), running());
}

TEST_F(ConfigTest, RecordOperations) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  // An id of -1 asks for the lowest free one, so an empty table hands out 0 to 4 in order.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c->add_pd("nqn." + std::to_string(i), jvapi::PDT_NVME_PCI, 0, -1, 1, 0, 0), i);
  c->remove_pd(2);
  c->remove_pd(17);  // absent: nothing happens
  // Removing PD 2 left a gap, which is filled before 5 is used. The nonzero UUID 1234 is stored as
  // given, while a UUID of 0, as passed above, makes the store draw one.
  EXPECT_EQ(c->add_pd("nqn.x", jvapi::PDT_SCSI, 4, -1, 30, 99, 1234), 2);
  const auto& r = c->message().pd_map_v3().at(2);
  EXPECT_EQ(r.uuid(), 1234u);
  EXPECT_EQ(r.dg_id(), -1);
  EXPECT_EQ(r.rebuild_pos(), ~uint64_t{0});
  EXPECT_EQ(r.restricted_nr_sects(), 99u);
  EXPECT_EQ(c->message().pd_map_v3().at(0).uuid() & 0x3F, 0u);
  EXPECT_EQ(c->add_pd("nqn.y", jvapi::PDT_NVME_PCI, 0, 20, 1, 0, 0), 20);  // a given id is used
  // Valid ids run from 0 to 31, so 32 is refused even though the table still has room.
  EXPECT_EQ(c->add_pd("nqn.z", jvapi::PDT_NVME_PCI, 0, 32, 1, 0, 0), -22);
  // Fills the remaining ids. Id 20 is already taken and its record is replaced, which leaves 32
  // records and no free id for the next call.
  for (int i = 5; i < 32; ++i) c->add_pd("nqn.f" + std::to_string(i), jvapi::PDT_NVME_PCI, 0, i, 1, 0, 0);
  const size_t before = c->message().pd_map_v3().size();
  EXPECT_EQ(c->add_pd("nqn.full", jvapi::PDT_NVME_PCI, 0, -1, 1, 0, 0), -28);
  // A refused add must not leave a half-filled record behind.
  EXPECT_EQ(c->message().pd_map_v3().size(), before);

  std::string guid;
  EXPECT_EQ(c->get_pd_guid(2, guid), 0);
  EXPECT_EQ(guid, "nqn.x");
  c->remove_pd(2);
  EXPECT_EQ(c->get_pd_guid(2, guid), -2);

  jvapi::LedConfig led;
  led.set_vendor("v");
  c->set_led_config(led);
  EXPECT_EQ(c->message().led_conf().vendor(), "v");
  EXPECT_EQ(Store::product_line(), "Tessaradisk QE");
}

TEST_F(ConfigTest, DriveGroupAndVirtualDriveRecords) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  auto members = [](int n, uint64_t smallest, bool blk = false) {
    std::vector<PdView> v;
    for (int i = 0; i < n; ++i) {
      PdView p;
      p.pd_id = i;
      p.guid = "nqn.m" + std::to_string(i);
      // The last member is the smallest and the others have 800 sectors more, so member order and
      // size order differ.
      p.sects = i == n - 1 ? smallest : smallest + 800;
      p.blk_flag = blk && i == 1;
      p.flags = jvapi::PDF_USED;
      p.rebuild_pos = 42;
      p.timeout_ms = 5;
      v.push_back(p);
    }
    return v;
  };
  // The members get their PD records before a DG is built over them, since building a DG also
  // writes the members' values into those records.
  for (int i = 0; i < 4; ++i) c->add_pd("nqn.m" + std::to_string(i), jvapi::PDT_NVME_PCI, 0, i, 1, 0, 0);
  // A block is eight 512-byte sectors, so a member of 800 sectors gives 100 blocks. RAID5 over
  // four keeps three members' worth, 300, RAID10 and RAID6 over four keep 200, RAID1 keeps 100,
  // and RAID0 over three adds up to 300.
  struct Case {
    jvapi::DriveGroupMode mode;
    int n;
    uint64_t blocks;
  } cases[] = {{jvapi::DGM_RAID5, 4, 300}, {jvapi::DGM_RAID10, 4, 200}, {jvapi::DGM_RAID6, 4, 200},
               {jvapi::DGM_RAID1, 2, 100}, {jvapi::DGM_RAID0, 3, 300}};
  int expect_id = 0;
  for (const auto& k : cases) {
    jvapi::DriveGroupConfig* dg =
        c->add_dg(k.mode, jvapi::DGIT_DEFAULT, members(k.n, 800), dg_capacity_blocks(k.mode, k.n, 800),
                  raid_level(k.mode)->redundant);
    EXPECT_EQ(dg->dg_id(), expect_id++);
    EXPECT_EQ(dg->block_num(), k.blocks) << k.mode;
    EXPECT_EQ(dg->uuid() & 0x3F, 1u);
    EXPECT_EQ(dg->rebuild_speed(), jvapi::RBS_HIGH);
    EXPECT_EQ(dg->physical_drives_map().size(), size_t(k.n));
    // RAID0 has no redundancy to bring in line, so it starts with the sync position at its maximum
    // and without DGF_INIT. The redundant levels start at 0 with the flag set.
    const bool clean = k.mode == jvapi::DGM_RAID0;
    EXPECT_EQ(dg->flags(), clean ? uint32_t{jvapi::DGF_SKIP_HEAD_STRIPE}
                                 : uint32_t{jvapi::DGF_SKIP_HEAD_STRIPE} | jvapi::DGF_INIT);
    EXPECT_EQ(dg->sync_pos(), clean ? ~uint64_t{0} : 0u);
  }
  // A forced clean start treats a redundant level like RAID0: no DGF_INIT, and the sync position
  // already at the end. One member here has blk_flag set, which the earlier cases did not, and the
  // expected rebuild speed is low instead of high.
  jvapi::DriveGroupConfig* forced = c->add_dg(jvapi::DGM_RAID5, jvapi::DGIT_FORCE_CLEAN, members(3, 800, true), 200, true);
  EXPECT_EQ(forced->flags(), uint32_t{jvapi::DGF_SKIP_HEAD_STRIPE});
  EXPECT_EQ(forced->sync_pos(), ~uint64_t{0});
  EXPECT_EQ(forced->rebuild_speed(), jvapi::RBS_LOW);
  EXPECT_EQ(c->message().pd_map_v3().at(1).rebuild_pos(), 42u);
  // DG ids are reused like PD ids: with 1 freed, the next DG takes it although higher ids are in
  // use.
  c->remove_dg(1);
  EXPECT_EQ(c->add_dg(jvapi::DGM_RAID1, jvapi::DGIT_DEFAULT, members(2, 8), 1, true)->dg_id(), 1);

  DgView dg{.dg_id = 0, .mode = jvapi::DGM_RAID5, .flags = 9, .rebuild_speed = jvapi::RBS_NORMAL, .sync_pos = 5,
            .members = members(2, 800),
            .make_vd_serial = [](int vd, uint64_t n) { return "00000000000000" + std::to_string(vd) + std::to_string(n % 10); }};
  // The member's own dg_id is what lands in its PD record. The second member keeps -1 here, so the
  // group's id alone would not be enough.
  dg.members[0].dg_id = 0;
  c->update_dg(dg);
  const auto& d0 = c->message().dg_map().at(0);
  EXPECT_EQ(d0.flags(), 9u);
  EXPECT_EQ(d0.sync_pos(), 5u);
  EXPECT_EQ(d0.physical_drives_map().size(), 2u);  // rewritten from the member list
  EXPECT_EQ(c->message().pd_map_v3().at(0).dg_id(), 0);

  jvapi::VirtualDriveConfig* vd = c->add_vd(dg, 0, 1000);
  EXPECT_EQ(vd->vd_id(), 0);
  EXPECT_EQ(vd->uuid() & 0x3F, 2u);
  // Fourteen zeros, then the VD id 0 and the last digit of 1000 make sixteen zeros. The maker is
  // called with the new id, so the id is chosen before the serial.
  EXPECT_EQ(vd->serial(), "0000000000000000");
  // The NQN ends in the model followed directly by the serial: SER0001 and sixteen zeros.
  EXPECT_EQ(vd->nqn(), "nqn.2020-05.com.tessaradisk:SER00010000000000000000");
  EXPECT_EQ(vd->model(), "SER0001");
  EXPECT_EQ(vd->fw_rev(), "0.01");
  EXPECT_EQ(vd->cache_dg_vd_id(), -1);
  EXPECT_EQ(c->add_vd(dg, 1000, 10)->vd_id(), 1);
  c->update_vd_links(VdView{.dg_id = 0, .vd_id = 1, .exported = true, .cache_vd = std::pair{2, 3}});
  EXPECT_EQ(c->message().dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), (2 << 16) | 3);
  EXPECT_TRUE(c->message().dg_map().at(0).virtual_drives_map().at(1).exported());
  c->remove_vd(0, 0);
  EXPECT_FALSE(c->message().dg_map().at(0).virtual_drives_map().contains(0));

  PdView slot;
  slot.pd_id = 3;
  // The slot value is split at bit 24. The upper part becomes the domain, 1, and the lower 24 bits
  // the bus, device and function, 0x5d1000.
  slot.slot_bdf = (0x0001ull << 24) | 0x5d1000;
  c->save_pd_slot(slot);
  EXPECT_EQ(c->message().pd_map_v3().at(3).backup_slot_domain(), 1u);
  EXPECT_EQ(c->message().pd_map_v3().at(3).backup_slot_bdf(), 0x5d1000u);
}

TEST_F(ConfigTest, SaveWritesTheSerialisationAndNoKeyInTheClear) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  const std::string key = "S3cr3t-Opal-PIN-0123456789";
  FileDrive a(machine.folder() + "/a.img", 0), b(machine.folder() + "/b.img", 1);
  // The key is stored before the PD is added because add_pd copies a drive's key from the key map
  // into the new record. In the other order the record would stay without it.
  ASSERT_EQ(c->set_sed_key(a.view.guid, 0, key), 0);
  EXPECT_TRUE(c->has_sed_key(a.view.guid, 0));
  EXPECT_FALSE(c->has_sed_key(a.view.guid, 1));
  EXPECT_EQ(c->get_sed_key(b.view.guid, 0), "");
  ASSERT_EQ(c->add_pd(a.view.guid, jvapi::PDT_NVME_PCI, 0, 0, 1, 0, 0), 0);
  ASSERT_EQ(c->add_pd(b.view.guid, jvapi::PDT_NVME_PCI, 0, 1, 1, 0, 0), 1);
  EXPECT_EQ(c->message().pd_map_v3().at(0).sed_key(), key);  // in memory, for bringing the drive in
  (*c->message().mutable_pd_map())["old"].set_sed_key(key);

  PdViewMap drives{{a.view.guid, a.bind()}, {b.view.guid, b.bind()}};
  const uint64_t epoch = c->message().config_epoch();
  ASSERT_EQ(c->save(&drives), 0);
  EXPECT_EQ(c->message().config_epoch(), epoch + 1);

  const std::string file = slurp(conf_host);
  // Serialising again gives the same bytes only because map entries are written in key order and
  // the epoch is raised by save() and not by serialize().
  std::string expected;
  ASSERT_TRUE(c->serialize(&expected));
  EXPECT_EQ(file, expected);
  JolvoConfig written = on_file();
  EXPECT_EQ(written.config_epoch(), epoch + 1);
  EXPECT_EQ(written.pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(written.pd_map().at("old").sed_key(), "");
  // The record keys are taken out just for the serialisation and put back afterwards. Losing them
  // here would leave the running drive without its key after the first save.
  EXPECT_EQ(c->message().pd_map_v3().at(0).sed_key(), key);  // still there for the running drive
  // Both the whole key and its beginning are searched for, so a key cut in two by other bytes is
  // caught too. The whole drive files are searched, not just the copy's region.
  for (const std::string& where : {file, slurp(a.file), slurp(b.file)}) {
    EXPECT_EQ(where.find(key), std::string::npos);
    EXPECT_EQ(where.find("S3cr3t"), std::string::npos);
  }
  // Each drive holds the header and the exact file bytes behind it.
  for (FileDrive* d : {&a, &b}) {
    // The header goes out before the configuration, and each region once.
    EXPECT_EQ(d->regions_written, (std::vector<int>{0, 1}));
    std::string header = d->area(0, kMetaHeaderSize);
    ASSERT_EQ(header.size(), kMetaHeaderSize);
    auto check = check_meta_header(std::span<const uint8_t, kMetaHeaderSize>(
                                       reinterpret_cast<const uint8_t*>(header.data()), kMetaHeaderSize),
                                   c->message().uuid_low(), c->message().uuid_high());
    EXPECT_EQ(check.verdict, MetaHeaderVerdict::valid);
    // The header has to carry the exact length of the copy, because readers take that many bytes
    // from the region behind it.
    EXPECT_EQ(check.header.JolvoConfSize, file.size());
    EXPECT_EQ(d->area(kMetaHeaderSize, file.size()), file);
  }
  EXPECT_EQ(c->get_sed_key(a.view.guid, 0), key);
  c->remove_sed_key(a.view.guid, 0);
  // Range 0 was the drive's last key, so its whole entry leaves the key map instead of staying
  // behind empty.
  EXPECT_FALSE(c->message().sed_conf().key_map().contains(a.view.guid));

  // A failed file write still raises the epoch and writes no drive.
  a.regions_written.clear();
  // The new content is moved over the config file as the last step. With that move failing, the
  // old file stays complete, which the final comparison checks.
  sim::faults().add(sim::FaultRule{.fn = "MoveFileExA", .error = 5});
  LogCapture log;
  EXPECT_EQ(c->save(&drives), -5);
  EXPECT_EQ(c->message().config_epoch(), epoch + 2);
  EXPECT_TRUE(log.has("error", "Failed to write config to file " + config_file_path()));
  // The drives are written after the file. Writing them here would leave copies with a newer epoch
  // than the file they belong to.
  EXPECT_TRUE(a.regions_written.empty());
  EXPECT_EQ(slurp(conf_host), file);
}

TEST_F(ConfigTest, LegacySedKeysAreConvertedOnLoad) {
  JolvoConfig m = current();
  const std::string guid = "nqn.2014-08.org.nvmexpress:uuid:legacy";
  const std::string key = "legacy-pin-77";
  (*(*m.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = legacy_sed_xor(key, guid);
  (*m.mutable_pd_map_v3())[0].set_guid(guid);
  (*m.mutable_pd_map_v3())[0].set_sed_key("clear-in-record");
  write_conf(m);
  auto c = load();
  ASSERT_TRUE(c);
  const std::string stored = c->message().sed_conf().key_map().at(guid).range_key().at(0);
  EXPECT_TRUE(stored.starts_with("jvdp1:"));
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_EQ(c->get_sed_key(guid, 0), key);
  // The record held another text than the key map. A load clears it, and the drive's key is then
  // found through the key map alone.
  EXPECT_EQ(c->message().pd_map_v3().at(0).sed_key(), "");  // the key map is the only source
  ASSERT_EQ(c->save(), 0);
  const std::string file = slurp(conf_host);
  EXPECT_EQ(file.find(legacy_sed_xor(key, guid)), std::string::npos);
  EXPECT_EQ(file.find("clear-in-record"), std::string::npos);
  // The combination runs over the GUID from its last byte backwards, wrapping.
  const std::string want = {char('b' ^ 1), char('a' ^ 2), char('b' ^ 3)};
  // With the GUID "ab" the bytes are combined with b, a and b again: 0x62 ^ 1 = 0x63, 0x61 ^ 2 =
  // 0x63 and 0x62 ^ 3 = 0x61, so the result reads "cca".
  EXPECT_EQ(legacy_sed_xor(std::string("\x01\x02\x03", 3), "ab"), want);
}

TEST_F(ConfigTest, LegacyKeyThatIsNotUtf8IsReadAndNothingElseIsLost) {
  JolvoConfig m = current();
  const std::string guid = "nqn.2014-08.org.nvmexpress:uuid:legacy";
  const std::string key = "pin-\xE9\xDF-77";  // Latin-1 characters, as an old client stored them
  const std::string stored = legacy_sed_xor(key, guid);
  // Guards the test itself. If the combined bytes happened to be valid UTF-8, the file would pass
  // a strict parse and the lenient way of reading would not be tried.
  ASSERT_FALSE(jvapi::is_valid_utf8(stored));
  (*(*m.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = stored;
  auto& pd = (*m.mutable_pd_map_v3())[3];
  pd.set_pd_id(3);
  pd.set_guid(guid);
  pd.set_flags(jvapi::PDF_USED);
  pd.set_sed_key(stored);  // where old servers also kept it
  auto& dg = (*m.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_block_num(4242);
  dg.set_name("disk \xFF");  // another text that is not UTF-8: repaired by the save
  (*dg.mutable_physical_drives_map())[0] = guid;
  std::string bytes = m.SerializeAsString();
  // The tag is 100 * 8 + 0 = 800, which as a varint is A0 06, and 2A is the value 42. Appending
  // works because a protobuf message is a plain sequence of fields.
  bytes += std::string("\xA0\x06\x2A", 3);  // field 100, unknown to this build
  write_raw(bytes);

  LogCapture log;
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has("warning", "Config file " + config_file_path() + " holds texts that are not UTF-8"));
  EXPECT_EQ(c->get_sed_key(guid, 0), key);
  EXPECT_TRUE(c->message().sed_conf().key_map().at(guid).range_key().at(0).starts_with("jvdp1:"));
  ASSERT_EQ(c->save(), 0);

  const JolvoConfig saved = on_file();  // a strict parse
  EXPECT_EQ(saved.pd_map_v3().at(3).guid(), guid);
  EXPECT_EQ(saved.pd_map_v3().at(3).flags(), uint32_t{jvapi::PDF_USED});
  EXPECT_EQ(saved.pd_map_v3().at(3).sed_key(), "");
  EXPECT_EQ(saved.dg_map().at(0).block_num(), 4242u);
  EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(0), guid);
  EXPECT_EQ(saved.dg_map().at(0).name(), "disk \xEF\xBF\xBD");
  EXPECT_EQ(saved.uuid_low(), m.uuid_low());
  // A field from another build's schema must survive load and save, or running this build once
  // would strip it from the file.
  EXPECT_EQ(saved.GetReflection()->GetUnknownFields(saved).field_count(), 1);
  EXPECT_EQ(slurp(conf_host).find(stored), std::string::npos);
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_sed_key(guid, 0), key);
}

// A GUID that is not UTF-8 is repaired at load wherever it stands, so the records, the DG, the
// spares and the keys still name one drive; an earlier-form key goes with its GUID.
TEST_F(ConfigTest, AGuidThatIsNotUtf8IsRepairedAtLoadEverywhereAlike) {
  JolvoConfig m = current();
  // Both bytes that are not UTF-8 are replaced by U+FFFD, three bytes each, so the repaired GUID
  // is four bytes longer than the raw one.
  const std::string raw = "nqn.2014-08.sim:caf\xE9-\xFF", guid = "nqn.2014-08.sim:caf\xEF\xBF\xBD-\xEF\xBF\xBD";
  const std::string key = "legacy-pin-77";
  (*(*m.mutable_sed_conf()->mutable_key_map())[raw].mutable_range_key())[0] = legacy_sed_xor(key, raw);
  auto& pd = (*m.mutable_pd_map_v3())[2];
  pd.set_pd_id(2);
  pd.set_guid(raw);
  auto& dg = (*m.mutable_dg_map())[0];
  dg.set_dg_id(0);
  (*dg.mutable_physical_drives_map())[0] = raw;
  (*m.mutable_hotspares())[-1].add_pd_guids(raw);
  write_raw(m.SerializeAsString());
  // Unprotected, the key stays combined with its GUID's bytes.
  sim::faults().add(sim::FaultRule{.fn = "CryptProtectData", .times = 1});

  LogCapture log;
  auto c = load();
  ASSERT_TRUE(c);
  // The four texts are the GUID as a key in the key map, in the PD record, in the DG's member list
  // and in the list of spares.
  EXPECT_TRUE(log.has("warning", "Replaced invalid UTF-8 in 4 configuration texts"));
  const jvapi::JolvoConfig& loaded = c->message();
  EXPECT_EQ(loaded.pd_map_v3().at(2).guid(), guid);
  EXPECT_EQ(loaded.dg_map().at(0).physical_drives_map().at(0), guid);
  EXPECT_EQ(loaded.hotspares().at(-1).pd_guids(0), guid);
  EXPECT_FALSE(c->has_sed_key(raw, 0));
  EXPECT_FALSE(loaded.sed_conf().key_map().at(guid).range_key().at(0).starts_with("jvdp1:"));
  // An earlier-form key is combined with the GUID's bytes, so after the rename it must be undone
  // with the old GUID and combined with the new one. Moving the stored bytes unchanged would yield
  // a wrong key.
  EXPECT_EQ(c->get_sed_key(guid, 0), key);
  ASSERT_EQ(c->save(), 0);
  EXPECT_EQ(on_file().pd_map_v3().at(2).guid(), guid);
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_sed_key(guid, 0), key);
  EXPECT_EQ(again->message().pd_map_v3().at(2).guid(), guid);
}

TEST_F(ConfigTest, NoRecordKeepsAKeyItsDriveNoLongerHas) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  const std::string old_drive = "nqn.2014-08.sim:old", new_drive = "nqn.2014-08.sim:new";
  ASSERT_EQ(c->set_sed_key(old_drive, 0, "old-drive-pin"), 0);
  // The key reaches the record at the moment the PD is added.
  ASSERT_EQ(c->add_pd(old_drive, jvapi::PDT_NVME_PCI, 0, 4, 1, 0, 0), 4);
  ASSERT_EQ(c->message().pd_map_v3().at(4).sed_key(), "old-drive-pin");
  // A replacement without a key of its own takes over the id, not the key.
  ASSERT_EQ(c->add_pd(new_drive, jvapi::PDT_NVME_PCI, 0, 4, 1, 0, 0), 4);
  EXPECT_EQ(c->message().pd_map_v3().at(4).sed_key(), "");

  // A removed key goes from the running record too, and only from that drive's record.
  ASSERT_EQ(c->set_sed_key(new_drive, 0, "new-drive-pin"), 0);
  // Setting a key does not have to touch an existing record, so the PD is added again to bring the
  // key in. The other drive gets id 5, which gives the removal below a second record to leave
  // alone.
  ASSERT_EQ(c->add_pd(new_drive, jvapi::PDT_NVME_PCI, 0, 4, 1, 0, 0), 4);
  ASSERT_EQ(c->add_pd(old_drive, jvapi::PDT_NVME_PCI, 0, 5, 1, 0, 0), 5);
  c->remove_sed_key(new_drive, 0);
  EXPECT_FALSE(c->has_sed_key(new_drive, 0));
  EXPECT_EQ(c->message().pd_map_v3().at(4).sed_key(), "");
  EXPECT_EQ(c->message().pd_map_v3().at(5).sed_key(), "old-drive-pin");
  // Another range of the drive is not the drive's key.
  ASSERT_EQ(c->set_sed_key(old_drive, 1, "range-1-pin"), 0);
  c->remove_sed_key(old_drive, 1);
  EXPECT_EQ(c->message().pd_map_v3().at(5).sed_key(), "old-drive-pin");
}

TEST_F(ConfigTest, LegacyKeyThatCannotBeProtectedIsKeptAndRetriedAtEverySave) {
  JolvoConfig m = current();
  const std::string guid = "nqn.2014-08.org.nvmexpress:uuid:legacy";
  const std::string key = "legacy-pin-77";
  (*(*m.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = legacy_sed_xor(key, guid);
  write_conf(m);
  // Two refusals: the load's conversion takes the first and the first save's takes the second, so
  // the second save is the one that succeeds.
  sim::faults().add(sim::FaultRule{.fn = "CryptProtectData", .times = 2});
  LogCapture log;
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has("error", "Failed to protect the SED key of " + guid + ": 31"));
  EXPECT_EQ(c->get_sed_key(guid, 0), key);

  // Still refused: the key is written as it was, never lost, and the save says so.
  LogCapture first;
  ASSERT_EQ(c->save(), 0);
  EXPECT_TRUE(first.has("error", "Failed to protect the SED key of " + guid + ": 31"));
  // The strict parse in on_file() works here because key and GUID are ASCII, and combining two
  // ASCII bytes gives another one. The next test has a key for which it would not.
  EXPECT_EQ(on_file().sed_conf().key_map().at(guid).range_key().at(0), legacy_sed_xor(key, guid));

  // The host protects it now: the next save writes only the protected form.
  LogCapture second;
  ASSERT_EQ(c->save(), 0);
  EXPECT_FALSE(second.has("error", "Failed to protect the SED key of " + guid + ": 31"));
  const std::string stored = on_file().sed_conf().key_map().at(guid).range_key().at(0);
  EXPECT_TRUE(stored.starts_with("jvdp1:"));
  EXPECT_EQ(slurp(conf_host).find(legacy_sed_xor(key, guid)), std::string::npos);
  EXPECT_EQ(c->get_sed_key(guid, 0), key);
}

// A key of the earlier form that is not UTF-8 and that the host will not protect is written as
// its own bytes: the save's repair of other texts does not touch it, and the next load unlocks.
TEST_F(ConfigTest, LegacyKeyThatIsNotUtf8AndCannotBeProtectedKeepsItsBytes) {
  JolvoConfig m = current();
  const std::string guid = "nqn.2014-08.org.nvmexpress:uuid:legacy";
  const std::string key = "pin-\xE9\xDF-77";
  ASSERT_FALSE(jvapi::is_valid_utf8(legacy_sed_xor(key, guid)));
  (*(*m.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = legacy_sed_xor(key, guid);
  write_raw(m.SerializeAsString());
  // One refusal for the load and one for the save, so the key is still in its earlier form when
  // the file and the drive copy are written.
  sim::faults().add(sim::FaultRule{.fn = "CryptProtectData", .times = 2});
  auto c = load();
  ASSERT_TRUE(c);
  FileDrive d(machine.folder() + "/d0", 0);
  PdViewMap drives{{d.view.guid, d.bind()}};
  LogCapture log;
  ASSERT_EQ(c->save(&drives), 0);
  EXPECT_EQ(c->get_sed_key(guid, 0), key);
  // The raw bytes are searched because the file now holds a text that is not UTF-8, which a strict
  // parse would reject.
  EXPECT_NE(slurp(conf_host).find(legacy_sed_xor(key, guid)), std::string::npos);
  // The drive copy's readers are strict: there the key is left out, and the save says so.
  const JolvoConfig copy = copy_on(d);
  EXPECT_EQ(copy.config_epoch(), c->message().config_epoch());
  EXPECT_FALSE(copy.sed_conf().key_map().contains(guid));
  EXPECT_TRUE(log.has("warning", "The SED key of " + guid + " range 0 is left out of the drive copies"));

  // Dropping the first store shows that the key read below comes from the file.
  c.reset();
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_sed_key(guid, 0), key);
}

// A protected key whose text behind the marker is no base64 (a damaged or hand-edited byte) unlocks
// nothing: dropped at load with a warning naming its drive, so the file and the copies decode.
TEST_F(ConfigTest, AProtectedKeyThatIsNotBase64IsDroppedAndTheCopiesDecode) {
  JolvoConfig m = current();
  // Three drives: one whose sole key is damaged, one with a damaged range next to an intact one,
  // and one that gets a real key below to show that good keys survive the cleaning.
  const std::string damaged = "nqn.2014-08.sim:damaged", edited = "nqn.2014-08.sim:edited", sound = "nqn.2014-08.sim:sound";
  auto& keys = *m.mutable_sed_conf()->mutable_key_map();
  (*keys[damaged].mutable_range_key())[0] = "jvdp1:QUJD\xE9RUY=";
  (*keys[edited].mutable_range_key())[0] = "jvdp1:QUJD RUY=";  // ASCII, still no base64
  (*keys[edited].mutable_range_key())[1] = "jvdp1:QUJDREVG";
  write_raw(m.SerializeAsString());
  LogCapture log;
  auto c = load();
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.has("warning", "The stored SED key of " + damaged + " range 0 is damaged"));
  EXPECT_TRUE(log.has("warning", "The stored SED key of " + edited + " range 0 is damaged"));
  EXPECT_FALSE(c->has_sed_key(damaged, 0));
  // With its last range dropped, the drive's entry goes as well, while the other drive keeps its
  // entry for range 1.
  EXPECT_FALSE(c->message().sed_conf().key_map().contains(damaged));
  EXPECT_FALSE(c->has_sed_key(edited, 0));
  EXPECT_TRUE(c->has_sed_key(edited, 1));  // its other range is sound
  ASSERT_EQ(c->set_sed_key(sound, 0, "pin-77"), 0);

  FileDrive d(machine.folder() + "/d0", 0);
  PdViewMap drives{{d.view.guid, d.bind()}};
  ASSERT_EQ(c->save(&drives), 0);
  const JolvoConfig file = on_file(), copy = copy_on(d);
  for (const JolvoConfig* stored : {&file, &copy}) {
    EXPECT_EQ(stored->config_epoch(), c->message().config_epoch());
    EXPECT_FALSE(stored->sed_conf().key_map().contains(damaged));
    EXPECT_EQ(stored->sed_conf().key_map().at(edited).range_key().size(), 1u);
  }
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_sed_key(sound, 0), "pin-77");
}

TEST_F(ConfigTest, MetadataGoesOnlyToQualifyingDrives) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  // A drive gets a copy when it is online, rebuilding or unconfigured good, its type is not
  // PDT_FAKE, and PDF_NO_METADATA is clear. Each refused row breaks one of these conditions, so a
  // failing row points at the rule it covers.
  struct Case {
    jvapi::PhysicalDriveState state;
    jvapi::PhysicalDriveType type;
    uint32_t flags;
    bool written;
  } cases[] = {
      {jvapi::PDS_ONLINE, jvapi::PDT_NVME_PCI, 0, true},
      {jvapi::PDS_REBUILD, jvapi::PDT_SCSI, 0, true},
      {jvapi::PDS_UNCONFIGURED_GOOD, jvapi::PDT_GENERIC_BLK, 0, true},
      {jvapi::PDS_FAILED, jvapi::PDT_NVME_PCI, 0, false},
      {jvapi::PDS_OFFLINE, jvapi::PDT_NVME_PCI, 0, false},
      {jvapi::PDS_MISSING, jvapi::PDT_NVME_PCI, 0, false},
      {jvapi::PDS_UNCONFIGURED_BAD, jvapi::PDT_NVME_PCI, 0, false},
      {jvapi::PDS_ONLINE, jvapi::PDT_FAKE, 0, false},
      {jvapi::PDS_ONLINE, jvapi::PDT_NVME_PCI, jvapi::PDF_NO_METADATA, false},
  };
  // The drives are held by pointer because the bound writers keep their addresses. A plain vector
  // would move them as it grows.
  std::vector<std::unique_ptr<FileDrive>> drives;
  PdViewMap map;
  for (size_t i = 0; i < std::size(cases); ++i) {
    drives.push_back(std::make_unique<FileDrive>(machine.folder() + "/d" + std::to_string(i), int(i), cases[i].state));
    drives.back()->view.pd_type = cases[i].type;
    drives.back()->view.flags = cases[i].flags;
    map[drives.back()->view.guid] = drives.back()->bind();
  }
  ASSERT_EQ(c->save(&map), 0);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(drives[i]->regions_written.empty(), !cases[i].written) << i;

  // No drive qualifies: the file only, result 0. Without a map: the file only.
  PdViewMap none{{drives[3]->view.guid, drives[3]->bind()}};
  EXPECT_EQ(c->save(&none), 0);
  EXPECT_EQ(c->save(), 0);
  EXPECT_EQ(on_file().config_epoch(), c->message().config_epoch());

  // One drive failing: the others are still written, its result comes back, one line.
  drives[0]->regions_written.clear();
  drives[1]->regions_written.clear();
  // Region 0 is the header. When it fails, the configuration must not follow, since a reader could
  // not tell its length.
  drives[0]->fail_region = 0;
  LogCapture log;
  EXPECT_EQ(c->save(&map), -5);
  EXPECT_EQ(drives[0]->regions_written, std::vector<int>{0});  // no copy behind a failed header
  EXPECT_EQ(drives[1]->regions_written, (std::vector<int>{0, 1}));
  // One summary line for the save, however many drives failed, beside the line that names the
  // failing PD.
  EXPECT_EQ(log.count("Failed to write config to metadata"), 1);
  EXPECT_TRUE(log.has("error", "Failed to write meta header to PD0"));
}

TEST_F(ConfigTest, MoreDrivesThanSavingThreadsAreAllWrittenAndTheLastFailureInMapOrderComesBack) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  std::vector<std::unique_ptr<FileDrive>> drives;
  PdViewMap map;
  for (int i = 0; i < 12; ++i) {
    drives.push_back(std::make_unique<FileDrive>(machine.folder() + "/d" + std::to_string(i), i));
    if (i == 2 || i == 9) {
      // Drives 2 and 9 fail at region 1, so their headers are still written. Their codes, -102 and
      // -109, tell which failure came back.
      drives.back()->fail_region = 1;
      drives.back()->fail_code = -100 - i;
    }
    map[drives.back()->view.guid] = drives.back()->bind();
  }
  // The map's order is the GUIDs' order: drive 9 comes after drive 2 there too.
  ASSERT_LT(drives[2]->view.guid, drives[9]->view.guid);
  // The drives are written by several threads, so one round could give the right code by luck.
  // Repeating shows that the result follows the map's order and not the order in which the writes
  // end.
  for (int round = 0; round < 20; ++round) {
    for (auto& d : drives) d->regions_written.clear();
    ASSERT_EQ(c->save(&map), -109);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(drives[i]->regions_written, (std::vector<int>{0, 1})) << i;
  }
  const std::string bytes = slurp(conf_host);
  for (int i : {0, 5, 11}) EXPECT_EQ(drives[i]->area(metadata_regions[1].offset, bytes.size()), bytes) << i;
}

TEST_F(ConfigTest, InvalidTextIsReplacedInTheFileAndInTheDriveCopy) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  FileDrive d(machine.folder() + "/d.img", 0);
  PdViewMap map{{d.view.guid, d.bind()}};
  (*c->message().mutable_dg_map())[0].set_description("bad\xff text");
  LogCapture log;
  ASSERT_EQ(c->save(&map), 0);
  EXPECT_EQ(on_file().dg_map().at(0).description(), "bad\xef\xbf\xbd text");
  // The count also shows that the text is repaired once for both targets, the file and the drive
  // copy, which get the same bytes.
  EXPECT_EQ(log.count("Replaced invalid UTF-8 in 1 configuration texts"), 1);
  const std::string bytes = slurp(conf_host);
  EXPECT_EQ(d.area(metadata_regions[1].offset, bytes.size()), bytes);
  LogCapture again;
  ASSERT_EQ(c->save(&map), 0);
  // The repair is made in the message itself, so the second save finds nothing left to replace.
  EXPECT_EQ(again.count("Replaced invalid UTF-8"), 0);
}

TEST_F(ConfigTest, OversizedConfigurationLeavesEveryDriveCopyAlone) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  FileDrive d(machine.folder() + "/d.img", 0);
  PdViewMap map{{d.view.guid, d.bind()}};
  ASSERT_EQ(c->save(&map), 0);
  // Taken after a good save, as the state a refused copy has to leave in place.
  const std::string good_area = d.area(0, kMetaHeaderSize + 4096);
  d.regions_written.clear();

  (*c->message().mutable_dg_map())[0].set_description(std::string(kMetaConfigMaxSize, 'x'));
  LogCapture log;
  // The save reports the failed copies although the file was written. A caller who needs to know
  // about the file alone asks for file_result.
  EXPECT_EQ(c->save(&map), -132);
  // A new header over the old configuration would announce a length that does not match it, and
  // the drive would lose its last readable copy.
  EXPECT_TRUE(d.regions_written.empty());  // not even the header
  EXPECT_EQ(d.area(0, kMetaHeaderSize + 4096), good_area);
  EXPECT_GT(fs::file_size(conf_host), kMetaConfigMaxSize);  // the file itself is written
  EXPECT_TRUE(log.has("error", "exceeds the metadata region"));
}

TEST_F(ConfigTest, EveryTextIsValidUtf8BeforeASave) {
  write_conf(current());
  auto c = load();
  ASSERT_TRUE(c);
  (*c->message().mutable_dg_map())[0].set_name("bad\xff\xfe name");
  (*c->message().mutable_pd_map_v3())[0].set_guid("nqn.\xc3");
  // One text has two stray bytes and the other ends in the middle of a two-byte character. Strict
  // readers reject either, so the save has to repair both before it writes.
  ASSERT_EQ(c->save(), 0);
  c = load();
  ASSERT_TRUE(c);  // the file our save wrote is one our load accepts
  // Each stray byte gets its own U+FFFD, so two bytes become two replacement characters and not
  // one.
  EXPECT_EQ(c->message().dg_map().at(0).name(), "bad\xef\xbf\xbd\xef\xbf\xbd name");
}

}  // namespace

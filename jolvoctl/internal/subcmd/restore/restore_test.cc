/*
 * Runs the `restore` verb end to end on a simulated machine of nine disks and judges it by exit
 * code, both output streams and the configuration file left behind. A test plants copies in the
 * disk images, either through the server's own store or byte by byte, puts a known file at the
 * target path, then calls the command line with scripted answers. The fixture supplies the
 * machine, a server that counts as stopped and the prompter, and resets the simulator's journals
 * and fault rules, which tests share. Disk nvmeN is scanned as PhysicalDriveN, but the numbers in
 * the listing count only the copies that could be read. One test needs no machine and checks the
 * arena's block sizes directly.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jvapi_constants.h"
#include "jolvoctl/internal/jvapi/client.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/subcmd/restore/restore.h"
#include "jolvoctl/testing/cli.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "metadata/meta_header.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "tests/support/background.h"

namespace jolvoctl {
namespace {

namespace fs = std::filesystem;
using Store = ::JolvoConfig;

// Small images suffice because the header's position is counted from the end of the disk:
// 134217728 bytes is already a multiple of 4096, so less the 67108864 reserved the header lands at
// 67108864. A disk under 64 MiB would give a negative offset and be skipped.
constexpr uint64_t kDiskBytes = 128ull << 20;
constexpr uint64_t kArea = kDiskBytes - (64ull << 20);  // where the header sits on these disks
constexpr const char* kConf = "C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf";

// A file that is missing gives an empty string, just as an empty file does, so tests that care
// about the difference ask fs::exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last character of the id must be a digit: it becomes the bus number, so nvme3 sits at
// 0000:13:00.0. Ids with the same last digit would share an address, and drive() takes the PD id
// from the same digit.
sim::NvmeSpec nvme(const std::string& id, uint32_t lba = 512, const std::string& driver = "inbox") {
  sim::NvmeSpec s;
  s.id = id;
  s.bdf = "0000:" + std::to_string(10 + id.back() - '0') + ":00.0";
  s.serial = "SER-" + id;
  s.size_bytes = kDiskBytes;
  s.lba_bytes = lba;
  s.driver = driver;
  return s;
}

// Disks nvme0..nvme8: nvme4 has 8 KiB blocks, nvme5 starts on the product's driver and is blank.
sim::MachineBuilder restore_machine() {
  sim::MachineBuilder b;
  for (int i = 0; i < 4; ++i) b.add_nvme(nvme("nvme" + std::to_string(i)));
  b.add_nvme(nvme("nvme4", 8192));
  // Being bound to the product's driver, this disk can be scanned only after the pre-run has moved
  // its controller to the stock driver. Tests that write a copy to nvme5 depend on that step too.
  b.add_nvme(nvme("nvme5", 512, "jolvo"));
  for (int i = 6; i < 9; ++i) b.add_nvme(nvme("nvme" + std::to_string(i)));
  return b;
}

// Each test gets fresh disk images, so copies planted by one are not met by another. Within a test
// they persist from run to run, and several tests use that to overwrite a single disk between
// runs.
class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() {
    // A server that answers the liveness check wrongly counts as stopped, without a dial's wait.
    stopped_.fail(testing::Public("Ping"), grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopped"));
    sim::clear_journals();
    // SetPrompter takes ownership and hands back the prompter it replaces. The raw pointer kept
    // here lets a test queue answers, and is good only until the destructor puts the old prompter
    // back.
    auto p = std::make_unique<testing::ScriptedPrompter>();
    prompter_ = p.get();
    saved_prompter_ = jvutils::SetPrompter(std::move(p));
  }
  // Fault rules outlive the command that hit them, and a test may end with one still in place, as
  // the enumeration failure at the end of RefusalsAndEmptyScans does. Clearing them here keeps the
  // next test from inheriting it.
  ~RestoreTest() override {
    jvapi::CloseAPIClient();
    jvutils::SetPrompter(std::move(saved_prompter_));
    sim::faults().clear();
  }

  // Port 0 stands for the stopped server, so the pre-run's liveness check passes unless a test
  // names a server of its own.
  testing::CliRun run(std::vector<std::string> args, int port = 0) {
    return testing::RunCli(std::move(args), port ? port : stopped_.port());
  }
  std::string image(const std::string& id) const { return machine_.folder() + "/disks/" + id + ".img"; }
  // Writes straight into the disk's backing image, past the simulated driver and its block size,
  // which is why even a disk the command refuses can be given bytes. The ASSERT macros return from
  // this helper only: the calling test goes on after a failure.
  void write_at(const std::string& id, uint64_t offset, const void* data, size_t size) {
    int fd = ::open(image(id).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data, size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    ::close(fd);
  }
  // A copy in the header layout the server writes, with a chosen time stamp.
  void write_copy(const std::string& id, const ::jvapi::JolvoConfig& config, uint64_t timestamp) {
    std::string bytes = config.SerializeAsString();
    std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    MetaHeaderBytes h = build_meta_header(config.uuid_low(), config.uuid_high(), timestamp, span);
    write_at(id, kArea, h.data(), h.size());
    // The bytes are not padded to 4096, though the reader fetches whole multiples of that. What
    // follows them may be the tail of a longer copy written earlier, which does no harm: the CRC
    // and the decoding cover only the size given in the header.
    write_at(id, kArea + kMetaHeaderSize, bytes.data(), bytes.size());
  }
  // The view of a drive that the server's store saves to. Its callback turns a metadata region's
  // number into an offset within the area of the image, so a save leaves on disk what the server
  // would write. The callback holds the fixture's pointer, so a view must not outlive the test.
  PdView drive(const std::string& id) {
    PdView v;
    v.pd_id = id.back() - '0';
    v.guid = "nqn.sim:" + id;
    v.pd_type = ::jvapi::PDT_NVME_PCI;
    v.state = ::jvapi::PDS_ONLINE;
    v.write_metadata = [this, id](int region, const void* buffer, uint32_t length) {
      write_at(id, kArea + metadata_regions[region].offset, buffer, length);
      return 0;
    };
    return v;
  }
  std::string conf_host() const { return machine_.host_path(kConf); }

  sim::TestMachine machine_{restore_machine()};
  testing::ScriptedServer stopped_;
  testing::ScriptedPrompter* prompter_;
  std::unique_ptr<jvutils::Prompter> saved_prompter_;
};

// All sixteen bytes differ, so a swapped or reversed byte shows in the text form. Each half is
// printed from its lowest byte up: the low half gives 88776655-4433-2211 and the high half
// 00ff-eeddccbbaa99.
constexpr uint64_t kUuidLow = 0x1122334455667788ull, kUuidHigh = 0x99AABBCCDDEEFF00ull;

// A configuration of one PD, the least a copy to restore holds.
::jvapi::JolvoConfig config_of_epoch(uint64_t epoch) {
  ::jvapi::JolvoConfig c;
  // From layout 3 on, UnfitForStart counts pd_map_v3; with a lower number it would count
  // pd_id_map, which is empty here, and auto would turn the copy down as listing no PD.
  c.set_config_ver(4);
  c.set_uuid_low(kUuidLow);
  c.set_uuid_high(kUuidHigh);
  c.set_config_epoch(epoch);
  // A single map entry also keeps the serialized bytes comparable. Protobuf does not promise the
  // order of map entries, so tests on configurations with several PDs compare messages instead of
  // bytes.
  auto& pd = (*c.mutable_pd_map_v3())[0];
  pd.set_guid("nqn.sim:pd0");
  pd.set_pd_type(::jvapi::PDT_NVME_PCI);
  return c;
}

TEST_F(RestoreTest, AutoRestoresTheNewestValidCopyWrittenByTheServer) {
  // The server's own writer: a save to every drive, then a newer one to nvme1 alone.
  fs::remove(conf_host());
  // With the file removed, the store starts a configuration of its own, whose UUID the test can
  // learn only by asking the store.
  auto store = Store::load(kConf, {});
  ASSERT_TRUE(store);
  PdViewMap all{{"a", drive("nvme0")}, {"b", drive("nvme1")}, {"c", drive("nvme2")}, {"d", drive("nvme4")}};
  for (auto& [key, pd] : all) ASSERT_EQ(store->add_pd(pd.guid, pd.pd_type, 0, pd.pd_id, 1000, 0, 0), pd.pd_id);
  ASSERT_EQ(store->save(&all), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later time stamp
  PdViewMap newest{{"b", drive("nvme1")}};
  // This save reaches the file and nvme1 alone, at an epoch one above that of the first save.
  // nvme0 and nvme2 keep the earlier copy, and the file read next is what a right restore has to
  // reproduce.
  ASSERT_EQ(store->save(&newest), 0);
  ::jvapi::JolvoConfig saved;
  ASSERT_TRUE(saved.ParseFromString(slurp(conf_host())));

  // nvme2's copy torn after its header; nvme3 claims a copy beyond the 2 MiB region.
  const char torn = 0x5A;
  write_at("nvme2", kArea + kMetaHeaderSize + 3, &torn, 1);
  // One byte over the limit, 2097153, is enough for a refusal. Only the header goes to the disk,
  // since the reader turns the size down before it reads any of the configuration.
  std::vector<uint8_t> huge(kMetaConfigMaxSize + 1);
  MetaHeaderBytes big = build_meta_header(1, 2, 1900000000, huge);
  write_at("nvme3", kArea, big.data(), big.size());
  // Junk in the target makes sure that the message read after the run came from a disk and not
  // from the file the store had saved.
  std::ofstream(conf_host(), std::ios::binary | std::ios::trunc) << "damaged";

  testing::CliRun r = run({"restore", "config", "--auto"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  ::jvapi::JolvoConfig restored;
  ASSERT_TRUE(restored.ParseFromString(slurp(conf_host())));
  // Compared field by field because the command decodes the copy and serializes it again, and the
  // four PD records may come out in another order.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, saved));
  EXPECT_NE(r.out.find("Automatically selected 1: Device \\\\.\\PhysicalDrive1, UUID " + store->uuid_string() +
                       ", Epoch " + std::to_string(saved.config_epoch())),
            std::string::npos)
      << r.out;
  // The older copy is listed as well, one epoch behind. nvme2, torn behind a sound header, gets no
  // number in the list but still counts as a disk of this UUID.
  EXPECT_NE(r.out.find("0: Device \\\\.\\PhysicalDrive0, UUID " + store->uuid_string() + ", Epoch " +
                       std::to_string(saved.config_epoch() - 1)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Restore to C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf\n"), std::string::npos);
  EXPECT_NE(r.err.find("Restore config jolvo.conf successfully."), std::string::npos) << r.err;
  for (const char* line : {"Skip \\\\.\\PhysicalDrive2: config CRC mismatch (",
                           "Skip \\\\.\\PhysicalDrive3: config size 2097153 exceeds",
                           "Skip \\\\.\\PhysicalDrive4: SeekFile() failed: unsupported block length 8192",
                           "Skip \\\\.\\PhysicalDrive5: no config found"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_FALSE(fs::exists(conf_host() + ".tmp"));
}

// A VD record as the server makes it, names and all.
void add_vd(::jvapi::JolvoConfig& c, int dg_id, uint64_t offset, uint64_t blocks) {
  auto& vds = *(*c.mutable_dg_map())[dg_id].mutable_virtual_drives_map();
  // Taken before vds[id] inserts the record; read afterwards, the size would already include the
  // new VD, and the first one would be numbered 1 instead of 0.
  const int id = vds.size();
  auto& vd = vds[id];
  vd.set_dg_id(dg_id), vd.set_vd_id(id);
  vd.set_block_offset(offset), vd.set_block_num(blocks);
  // With -1 the record names no stripe cache and passes the start's check. The case that sets 1 <<
  // 16 | 3, which is 65539, is refused as naming DG1/VD3: the DG number sits above the low 16
  // bits.
  vd.set_cache_dg_vd_id(-1);
  vd.set_nqn("nqn.sim:vd" + std::to_string(dg_id) + "-" + std::to_string(id));
  // The lengths matter to the case without an NQN, whose expected line counts a model of 8 bytes,
  // a serial of 4 and a firmware revision of 3.
  vd.set_model("Jolvo VD"), vd.set_serial("SER" + std::to_string(id)), vd.set_fw_rev("1.0");
}

// What the server writes: PDs 0..3, DG0 a mirror of PDs 0 and 1 with one VD, and PDs 2 and 3
// in DG1.
::jvapi::JolvoConfig machine_config(uint64_t epoch, uint64_t uuid_low = kUuidLow) {
  ::jvapi::JolvoConfig c = config_of_epoch(epoch);
  c.set_uuid_low(uuid_low);
  for (int i = 0; i < 4; ++i) {
    auto& pd = (*c.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_guid("nqn.sim:pd" + std::to_string(i));
    pd.set_pd_type(::jvapi::PDT_NVME_PCI);
    // Has to agree with the member lists built below. PDs 0 to 3 get DG 0, 0, 1, 1 here, and there
    // DG1 takes members 2 * 1 + 0 and 2 * 1 + 1, which are pd2 and pd3.
    pd.set_dg_id(i / 2);
  }
  for (int id : {0, 1}) {
    auto& dg = (*c.mutable_dg_map())[id];
    dg.set_dg_id(id);
    dg.set_mode(::jvapi::DGM_RAID1);
    dg.set_block_num(1000);
    for (int m : {0, 1}) (*dg.mutable_physical_drives_map())[m] = "nqn.sim:pd" + std::to_string(2 * id + m);
  }
  // The VD fills blocks 0 to 499 of the 1000 in DG0. The cases lean on these numbers: a VD of 501
  // blocks at block 500 would end at 1001, one past the group.
  add_vd(c, 0, 0, 500);
  return c;
}

// Four disks hold the machine's copy at epoch 22; a fifth, newer by its time stamp, holds an odd
// one. Auto takes the copy of the UUID most disks carry, then the highest epoch, and says which
// newer copy it passed over and why.
TEST_F(RestoreTest, AutoTakesTheMachinesNewestEpochAndPassesOverUnfitCopies) {
  constexpr uint64_t kTime = 1700000000;
  const std::string uuid = meta_uuid_text(kUuidLow, kUuidHigh);
  const uint64_t other_low = 0x0102030405060708ull;
  // Starts from the sound machine configuration and makes one edit, so that the check under test
  // is what refuses the copy. The edit is a plain function pointer, so the lambdas passed in
  // cannot capture anything.
  auto with = [](uint64_t epoch, void (*edit)(::jvapi::JolvoConfig&)) {
    ::jvapi::JolvoConfig c = machine_config(epoch);
    edit(c);
    return c.SerializeAsString();
  };
  // Two kinds of line are expected. A copy that decodes but is unfit has a number in the list and
  // is reported as "Not selected 4". One that is fit but outranked, or that does not decode, is
  // looked for by its device among the newer copies passed over. Zero bytes do decode, to a
  // message without a PD, so the empty copy is of the first kind.
  struct Case {
    const char* name;
    std::string odd;          // the fifth disk's copy
    // Set apart from the copy's contents because disks are counted by the UUID in the header. Even
    // an empty or undecodable copy therefore adds a fifth disk to this machine's four.
    uint64_t odd_low;         // its header's UUID (low half)
    int picked;               // the index taken
    std::string line;         // what the output says of the fifth disk
  } cases[] = {
      {"another machine's copy", machine_config(40, other_low).SerializeAsString(), other_low, 3,
       "Newer copy not selected: Device \\\\.\\PhysicalDrive5, UUID " + meta_uuid_text(other_low, kUuidHigh) +
           ", Time " + jvutils::LocalTimeText(kTime + 1000) +
           ": another configuration: 1 disk(s) hold its UUID, 4 the one taken\n"},
      {"an older epoch", machine_config(12).SerializeAsString(), kUuidLow, 3,
       "Newer copy not selected: Device \\\\.\\PhysicalDrive5, UUID " + uuid + ", Time " +
           jvutils::LocalTimeText(kTime + 1000) + ": epoch 12 is older than 22\n"},
      {"an empty copy", "", kUuidLow, 3, "Not selected 4: empty: the config lists no PD\n"},
      {"no PD record", with(30, [](auto& c) { c.mutable_pd_map_v3()->clear(); c.mutable_dg_map()->clear(); }),
       kUuidLow, 3, "Not selected 4: empty: the config lists no PD\n"},
      {"a PD in two DGs", with(30, [](auto& c) { (*(*c.mutable_dg_map())[1].mutable_physical_drives_map())[1] = "nqn.sim:pd0"; }),
       kUuidLow, 3, "Not selected 4: PD guid nqn.sim:pd0 is a member of both DG0 and DG1\n"},
      {"a VD of 0 blocks",
       with(30, [](auto& c) { (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_block_num(0); }),
       kUuidLow, 3, "Not selected 4: DG0/VD0 has 0 blocks\n"},
      {"a member without a record", with(30, [](auto& c) { c.mutable_pd_map_v3()->erase(3); }), kUuidLow, 3,
       "Not selected 4: DG1 member nqn.sim:pd3 has no PD record\n"},
      {"a drive type the server cannot build",
       with(30, [](auto& c) { (*c.mutable_pd_map_v3())[2].set_pd_type(static_cast<::jvapi::PhysicalDriveType>(77)); }),
       kUuidLow, 3, "Not selected 4: PD2 guid nqn.sim:pd2 has PD type 77, which no drive has\n"},
      // What the start refuses of the records: a level's member rule, the VDs' extents, the epoch.
      {"a RAID5 of 2 members", with(30, [](auto& c) { (*c.mutable_dg_map())[0].set_mode(::jvapi::DGM_RAID5); }),
       kUuidLow, 3, "Not selected 4: DG0: Invalid number of PDs for RAID5: 2\n"},
      {"a VD at another VD's offset", with(30, [](auto& c) { add_vd(c, 0, 0, 100); }), kUuidLow, 3,
       "Not selected 4: DG0/VD1 at block 0 overlaps DG0/VD0, which ends at block 500\n"},
      {"a VD past its DG's end", with(30, [](auto& c) { add_vd(c, 0, 500, 501); }), kUuidLow, 3,
       "Not selected 4: DG0/VD1 of 501 blocks at block 500 ends past the 1000 blocks of DG0\n"},
      {"a VD without its NQN",
       with(30, [](auto& c) { (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].clear_nqn(); }), kUuidLow, 3,
       "Not selected 4: DG0/VD0 has an NQN of 0 bytes, a model of 8, a serial of 4 and a firmware revision of 3 "
       "(1..222, 1..40, 1..20 and 1..8)\n"},
      {"an epoch that cannot grow", machine_config(UINT64_MAX).SerializeAsString(), kUuidLow, 3,
       "Not selected 4: config_epoch 18446744073709551615 cannot grow: the next save would wrap it to 0\n"},
      {"a stripe cache that is not there",
       with(30, [](auto& c) { (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_cache_dg_vd_id(1 << 16 | 3); }),
       kUuidLow, 3, "Not selected 4: DG0/VD0 names stripe cache DG1/VD3, which does not exist\n"},
      {"a copy that does not decode", with(30, [](auto& c) { (*c.mutable_dg_map())[0].set_name("disk \xFF"); }), kUuidLow,
       3,
       "Newer copy not selected: Device \\\\.\\PhysicalDrive5, UUID " + uuid + ", Time " +
           jvutils::LocalTimeText(kTime + 1000) + ": failed to decode config\n"},
      {"the same epoch, newer", with(22, [](auto& c) { (*c.mutable_dg_map())[0].set_name("newer"); }), kUuidLow, 4, ""},
      {"a higher epoch", machine_config(23).SerializeAsString(), kUuidLow, 4, ""},
  };
  // The four copies tie on UUID and epoch, so the time stamp decides and the last, at kTime + 3,
  // wins as number 3. The fifth copy would be number 4, not 5, because nvme4 is skipped for its
  // block size.
  for (int i = 0; i < 4; ++i) write_copy("nvme" + std::to_string(i), machine_config(22), kTime + i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const uint8_t> odd(reinterpret_cast<const uint8_t*>(c.odd.data()), c.odd.size());
    // The header is built over the odd bytes, so its CRCs match and the copy gets past the
    // reader's checksums. What turns it down is its contents or its rank.
    MetaHeaderBytes h = build_meta_header(c.odd_low, kUuidHigh, kTime + 1000, odd);
    write_at("nvme5", kArea, h.data(), h.size());
    write_at("nvme5", kArea + kMetaHeaderSize, c.odd.data(), c.odd.size());
    // Rewritten for each case, so every run has a file to replace and leaves one more numbered
    // copy beside it.
    std::ofstream(conf_host(), std::ios::binary | std::ios::trunc) << "old";

    testing::CliRun r = run({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Automatically selected " + std::to_string(c.picked) + ": "), std::string::npos) << r.out;
    if (!c.line.empty()) {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
    if (c.picked != 4) {
      // Older copies of the machine are no news.
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.out.find("not selected: Device \\\\.\\PhysicalDrive" + std::to_string(i)), std::string::npos) << r.out;
      ::jvapi::JolvoConfig restored;
      ASSERT_TRUE(restored.ParseFromString(slurp(conf_host())));
      EXPECT_EQ(restored.config_epoch(), 22u);
      EXPECT_EQ(restored.uuid_low(), kUuidLow);
      // The base copies have no DG name, so an empty one shows that the odd copy did not get
      // through.
      EXPECT_EQ(restored.dg_map().at(0).name(), "");
    } else {
      // The copy taken here carries the newest time stamp of all, so there is nothing newer to
      // report, and as all five are fit, nothing is turned down either.
      EXPECT_EQ(r.out.find("Newer copy not selected"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Not selected"), std::string::npos) << r.out;
      ::jvapi::JolvoConfig restored;
      ASSERT_TRUE(restored.ParseFromString(slurp(conf_host())));
      ::jvapi::JolvoConfig odd_config;
      ASSERT_TRUE(odd_config.ParseFromString(c.odd));
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, odd_config));
    }
  }

  // No copy fit: the file stays, and choosing is left to the administrator.
  for (int i : {0, 1, 2, 3, 5}) {
    ::jvapi::JolvoConfig c = machine_config(22);
    (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_block_num(0);
    // Same UUID, epoch and time on all five disks, and the same fault in each, so ranking cannot
    // help: a copy with a reason against it is not considered at all.
    write_copy("nvme" + std::to_string(i), c, kTime);
  }
  std::ofstream(conf_host(), std::ios::binary | std::ios::trunc) << "old";
  // Each case above replaced a file and so kept one, numbered from 1 to the number of cases. They
  // have to go, or the check that this run keeps nothing would find the first of them.
  for (size_t n = 1; n <= std::size(cases); ++n) fs::remove(conf_host() + ".before-restore-" + std::to_string(n));
  testing::CliRun r = run({"restore", "config", "--auto"});
  EXPECT_EQ(r.code, 9) << r.out << r.err;
  EXPECT_NE(r.err.find("No config can be selected automatically; run without --auto to choose one"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("Not selected 3: DG0/VD0 has 0 blocks\n"), std::string::npos) << r.out;
  // The refusal comes before anything is written, so neither the file nor its folder changes.
  EXPECT_EQ(slurp(conf_host()), "old");
  EXPECT_FALSE(fs::exists(conf_host() + ".before-restore-1"));
}

// Four disks of one machine against four of another: the disks cannot tell which machine this
// is, so auto takes neither, whatever the epochs and clocks say, and names both and their disks.
TEST_F(RestoreTest, AutoRefusesATieBetweenMachines) {
  constexpr uint64_t kTime = 1700000000;
  const uint64_t other_low = 0x0102030405060708ull;
  for (int i : {0, 1, 2, 3}) write_copy("nvme" + std::to_string(i), machine_config(5), kTime);
  // Higher epoch and later time stamp both favour the second machine. They decide only which UUID
  // the message names first, since the ranking compares disk counts first and finds 4 against 4.
  for (int i : {5, 6, 7, 8}) write_copy("nvme" + std::to_string(i), machine_config(9, other_low), kTime + 500);
  std::ofstream(conf_host(), std::ios::binary | std::ios::trunc) << "old";

  testing::CliRun r = run({"restore", "config", "--auto"});
  EXPECT_EQ(r.code, 9) << r.out << r.err;
  auto disks = [](std::initializer_list<int> list) {
    std::string out;
    for (int i : list) out += (out.empty() ? "" : ", ") + std::string("\\\\.\\PhysicalDrive") + std::to_string(i);
    return out;
  };
  EXPECT_NE(r.err.find("No config can be selected automatically: as many disks hold each of these configurations: "
                       "UUID " + meta_uuid_text(other_low, kUuidHigh) + " on 4 disk(s) (" + disks({5, 6, 7, 8}) +
                       "); UUID " + meta_uuid_text(kUuidLow, kUuidHigh) + " on 4 disk(s) (" + disks({0, 1, 2, 3}) +
                       "); run without --auto to choose one"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Automatically selected"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(conf_host()), "old");
  EXPECT_FALSE(fs::exists(conf_host() + ".before-restore-1"));

  // A fifth disk of the first machine, its copy torn behind a sound header, still counts for it.
  ::jvapi::JolvoConfig torn = machine_config(5);
  // Moves nvme8 from one machine to the other, so the counts become 5 against 3 even though the
  // copy itself cannot be used once its byte is changed.
  write_copy("nvme8", torn, kTime);
  const char flip = 0x5A;
  write_at("nvme8", kArea + kMetaHeaderSize + 3, &flip, 1);
  r = run({"restore", "config", "--auto"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The four readable copies are equal in epoch and time, and a later one replaces the choice only
  // when it ranks strictly higher, so the first stays.
  EXPECT_NE(r.out.find("Automatically selected 0: "), std::string::npos) << r.out;
  ::jvapi::JolvoConfig restored;
  ASSERT_TRUE(restored.ParseFromString(slurp(conf_host())));
  EXPECT_EQ(restored.uuid_low(), kUuidLow);
}

// A stored key damaged by hand after a drive has failed: the server's later copies still decode,
// so auto takes them and not the failed drive's older one.
TEST_F(RestoreTest, ADamagedStoredKeyLeavesTheNewestCopiesReadable) {
  fs::remove(conf_host());
  auto store = Store::load(kConf, {});
  ASSERT_TRUE(store);
  PdViewMap all{{"a", drive("nvme0")}, {"b", drive("nvme1")}, {"c", drive("nvme2")}};
  for (auto& [key, pd] : all) ASSERT_EQ(store->add_pd(pd.guid, pd.pd_type, 0, pd.pd_id, 1000, 0, 0), pd.pd_id);
  ASSERT_EQ(store->save(&all), 0);
  // The epoch that nvme2's copy keeps from here on. The test means something only if the later
  // saves go beyond it, which is asserted before the command runs.
  const uint64_t failed_epoch = store->message().config_epoch();
  // The store is let go before the file is edited, so that the damaged key comes in through a
  // fresh load, as at a server's start.
  store.reset();

  ::jvapi::JolvoConfig edited;
  ASSERT_TRUE(edited.ParseFromString(slurp(conf_host())));
  (*(*edited.mutable_sed_conf()->mutable_key_map())["nqn.sim:nvme1"].mutable_range_key())[0] = "jvdp1:QUJD\xE9RUY=";
  std::ofstream(conf_host(), std::ios::binary | std::ios::trunc) << edited.SerializeAsString();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later time stamp
  store = Store::load(kConf, {});
  ASSERT_TRUE(store);
  // Leaving nvme2 out of the map keeps its copy as it was. It has the same UUID, so it counts for
  // this machine and loses on its epoch alone.
  PdViewMap left{{"a", drive("nvme0")}, {"b", drive("nvme1")}};  // nvme2 has failed
  ASSERT_EQ(store->save(&left), 0);
  ASSERT_EQ(store->save(&left), 0);
  const uint64_t epoch = store->message().config_epoch();
  ASSERT_GT(epoch, failed_epoch);

  testing::CliRun r = run({"restore", "config", "--auto"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("failed to decode config"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Automatically selected 0: Device \\\\.\\PhysicalDrive0, UUID " + store->uuid_string() +
                       ", Epoch " + std::to_string(epoch)),
            std::string::npos)
      << r.out;
  ::jvapi::JolvoConfig restored;
  ASSERT_TRUE(restored.ParseFromString(slurp(conf_host())));
  EXPECT_EQ(restored.config_epoch(), epoch);
  // The damaged entry is expected to be gone from what the store saved, not carried along into the
  // file and the drives' copies.
  EXPECT_FALSE(restored.sed_conf().key_map().contains("nqn.sim:nvme1"));
}

// Two readable copies, numbers 0 and 1, are offered, and a third is dropped for its header. A
// header that fails its CRC leaves no UUID, so that disk is neither listed nor counted.
TEST_F(RestoreTest, AnsweringThePrompts) {
  write_copy("nvme0", config_of_epoch(5), 1700000000);
  write_copy("nvme1", config_of_epoch(6), 1700000000);
  // One altered byte among the first 64 of nvme2's header.
  write_copy("nvme2", config_of_epoch(7), 1700000500);
  const char flip = 0x01;
  write_at("nvme2", kArea + 33, &flip, 1);
  // Selections follow the integer rules of ParseSelection: 0x0 is 0, and 01 is octal for 1. The
  // number in an error depends on how far parsing got. 7 and -1 parse and are out of range, so
  // they are quoted; an empty line or a word leaves the value at 0. An empty second answer counts
  // as N.
  struct Case {
    std::vector<std::string> answers;
    int code;
    int64_t restored_epoch;  // -1: the file is untouched
    std::string message;
  } cases[] = {
      {{"1", "y"}, 0, 6, "Restore config jolvo.conf successfully."},
      {{"0x0", "Y"}, 0, 5, "successfully"},
      {{"01 extra", "y please"}, 0, 6, "successfully"},  // one word is read from each line
      {{"7"}, 9, -1, "Invalid selection: 7"},
      {{""}, 9, -1, "Invalid selection: 0"},
      {{"-1"}, 9, -1, "Invalid selection: -1"},
      {{"one"}, 9, -1, "Invalid selection: 0"},
      {{"0", "yes"}, 9, -1, "Unknown answer: yes"},
      {{"0", ""}, 1, -1, "operation canceled"},
      {{"0", "n"}, 1, -1, "operation canceled"},
  };
  for (const Case& c : cases) {
    std::ofstream(conf_host(), std::ios::binary | std::ios::trunc) << "old";
    for (auto& a : c.answers) prompter_->answers.push_back(a);
    testing::CliRun r = run({"restore", "conf"});
    SCOPED_TRACE(c.answers[0]);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Each case lists exactly the answers that should be read. One left over means that the
    // command stopped early, and it would also be taken as the first answer of the next case.
    EXPECT_TRUE(prompter_->answers.empty());
    EXPECT_NE(r.out.find("Please select one config to restore (0-1): "), std::string::npos) << r.out;
    // Skipped disks are reported on standard error, while the list and the prompts go to standard
    // output.
    EXPECT_NE(r.err.find("Skip \\\\.\\PhysicalDrive2: header CRC mismatch ("), std::string::npos) << r.err;
    if (c.restored_epoch < 0) {
      EXPECT_EQ(slurp(conf_host()), "old");
    } else {
      EXPECT_NE(r.out.find("Restore to C:\\Program Files\\Tessaradisk\\conf\\jolvo.conf (y/N)?: "), std::string::npos);
      EXPECT_EQ(slurp(conf_host()), config_of_epoch(c.restored_epoch).SerializeAsString());
    }
  }
  // Equal time stamps: auto takes the higher epoch.
  testing::CliRun r = run({"restore", "config", "-a"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Automatically selected 1: "), std::string::npos) << r.out;
  EXPECT_EQ(slurp(conf_host()), config_of_epoch(6).SerializeAsString());
}

TEST_F(RestoreTest, EqualCopiesAreCheckedOnceButEachRecordStandsOnItsOwn) {
  // nvme0 and nvme2 hold the same copy, nvme1 another. nvme3 has that copy's header over bytes
  // with one byte changed (same size, same stored CRC); nvme5 has the copy's bytes under the
  // header of the changed bytes. Both are CRC mismatches, though one repeats checked bytes.
  const ::jvapi::JolvoConfig a = config_of_epoch(5), b = config_of_epoch(9);
  write_copy("nvme0", a, 1700000000);
  write_copy("nvme1", b, 1700000050);
  write_copy("nvme2", a, 1700000100);
  std::string bytes = a.SerializeAsString(), changed = bytes;
  // One flipped bit keeps the size the same and is certain to change a CRC-32, so the mismatch
  // does not rest on chance.
  changed[changed.size() / 2] ^= 0x40;
  auto header_of = [](const std::string& copy) {
    // The UUID differs from that of the three good copies. Both disks with this header still count
    // for it, but 2 against 3 leaves the choice with the good ones despite the later time stamp.
    return build_meta_header(1, 2, 1800000000,
                             {reinterpret_cast<const uint8_t*>(copy.data()), copy.size()});
  };
  // On nvme3 the bytes are new to the scan, so their CRC is computed and differs from the
  // header's. On nvme5 they match the first copy and its remembered CRC is used, which still has
  // to be held against this disk's own header.
  for (auto [id, header, copy] : {std::tuple{"nvme3", bytes, changed}, std::tuple{"nvme5", changed, bytes}}) {
    MetaHeaderBytes h = header_of(header);
    write_at(id, kArea, h.data(), h.size());
    write_at(id, kArea + kMetaHeaderSize, copy.data(), copy.size());
  }
  struct Case {
    std::vector<std::string> args, answers;
    std::string restored;
  } cases[] = {
      {{"restore", "config", "--auto"}, {}, b.SerializeAsString()},  // the higher epoch
      {{"restore", "config"}, {"1", "y"}, b.SerializeAsString()},
      {{"restore", "config"}, {"0", "y"}, bytes},
  };
  for (const Case& c : cases) {
    for (auto& answer : c.answers) prompter_->answers.push_back(answer);
    testing::CliRun r = run(c.args);
    // The auto case has no answers, so answers[0] may be looked at only for the interactive ones.
    SCOPED_TRACE(c.args.size() == 3 ? "auto" : c.answers[0]);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(slurp(conf_host()), c.restored);
    for (const char* line : {"0: Device \\\\.\\PhysicalDrive0, UUID 88776655-4433-2211-00ff-eeddccbbaa99, Epoch 5,",
                             "1: Device \\\\.\\PhysicalDrive1, UUID 88776655-4433-2211-00ff-eeddccbbaa99, Epoch 9,",
                             "2: Device \\\\.\\PhysicalDrive2, UUID 88776655-4433-2211-00ff-eeddccbbaa99, Epoch 5,"})
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("3: "), std::string::npos) << r.out;
    for (const char* line : {"Skip \\\\.\\PhysicalDrive3: config CRC mismatch (",
                             "Skip \\\\.\\PhysicalDrive5: config CRC mismatch ("})
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

TEST_F(RestoreTest, HeadersTheServerRefusesAreNoCopies) {
  // Whole copies under headers that the server's check refuses, each with a header CRC that
  // matches its bytes, so that only the one field tells.
  const std::string bytes = config_of_epoch(5).SerializeAsString();
  const std::span<const uint8_t> copy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  struct Case {
    const char* disk;
    void (*alter)(MetaHeaderBytes&);
    const char* skip;
  } cases[] = {
      {"nvme0", [](MetaHeaderBytes& h) { std::memmove(&h[1], &h[0], 15), h[0] = 'X'; }, "no config found"},
      {"nvme1", [](MetaHeaderBytes& h) { h[15] = '!'; }, "no config found"},
      {"nvme2", [](MetaHeaderBytes& h) { h[24] = 2; }, "unsupported header version 2"},
      {"nvme3", [](MetaHeaderBytes& h) { h[16] = 1; }, "old-format header without checksums"},
  };
  for (const Case& c : cases) {
    MetaHeaderBytes h = build_meta_header(1, 2, 1700000000, copy);
    c.alter(h);
    // The header CRC covers the first 64 bytes and is stored right behind them. Without this step
    // the altered field could be reported as a CRC mismatch, and the check of that field would go
    // untested.
    const uint32_t crc = meta_crc32(std::span<const uint8_t>(h.data(), 64));
    std::memcpy(&h[64], &crc, 4);
    write_at(c.disk, kArea, h.data(), h.size());
    write_at(c.disk, kArea + kMetaHeaderSize, bytes.data(), bytes.size());
  }
  testing::CliRun r = run({"restore", "config", "--auto"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The whole output is compared: with no copy found the command ends before printing a list, and
  // that counts as success, with exit code 0.
  EXPECT_EQ(r.out, "No jolvo.conf found\n");
  // The fifth character of the disk's id is its number, which is also the drive's number in the
  // message.
  for (const Case& c : cases)
    EXPECT_NE(r.err.find(std::string("Skip \\\\.\\PhysicalDrive") + c.disk[4] + ": " + c.skip + "\n"),
              std::string::npos)
        << c.disk << "\n" << r.err;
}

TEST(RestoreArena, BlocksAreWholeWords) {
  // The arena's cleanup records sit at the end of a block: a size off by a few bytes misaligns them.
  for (size_t size : {size_t{0}, size_t{2323}, size_t{2049}, size_t{4097}, size_t{700001}, size_t{2097151}}) {
    const auto options = restore::ScannedCopies::arena_options(size);
    EXPECT_EQ(options.start_block_size % 8, 0u) << size;
    EXPECT_EQ(options.max_block_size % 8, 0u) << size;
    EXPECT_GE(options.start_block_size, 2 * size) << size;
  }
}

TEST_F(RestoreTest, AFailedWriteLeavesTheOldFileWhole) {
  write_copy("nvme0", config_of_epoch(5), 1700000000);
  // The two failures strike at different points. WriteFile fails while the temporary file is being
  // filled, before a copy of the old file is made; MoveFileExA fails after that copy exists, so it
  // has to be deleted again.
  for (const char* fn : {"MoveFileExA", "WriteFile"}) {
    std::ofstream(conf_host(), std::ios::binary | std::ios::trunc) << "the old configuration";
    // Drops the rule of the previous round, so that the second round fails in WriteFile alone.
    sim::faults().clear();
    // Error 112 is the Windows code for a full disk, which the expected message spells out.
    sim::faults().add(sim::FaultRule{.fn = fn, .times = -1, .error = 112});
    testing::CliRun r = run({"restore", "config", "--auto"});
    SCOPED_TRACE(fn);
    EXPECT_EQ(r.code, 9);
    EXPECT_NE(r.err.find("Failed to export jolvo config, err = There is not enough space on the disk."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(conf_host()), "the old configuration");
    EXPECT_FALSE(fs::exists(conf_host() + ".tmp"));
    EXPECT_FALSE(fs::exists(conf_host() + ".before-restore-1"));  // nothing was replaced
  }
}

// Every restore keeps the file it replaces under a name of its own; the upgrade's copies stay.
TEST_F(RestoreTest, TheReplacedFileIsKeptBesideIt) {
  const std::string restored = config_of_epoch(5).SerializeAsString();
  write_copy("nvme0", config_of_epoch(5), 1700000000);
  std::ofstream(conf_host() + ".v3", std::ios::binary) << "layout 3";
  struct Case {
    std::string before;  // empty: no file
    // The third case has no file to replace, so no number is used up, and the fourth gets 3 rather
    // than 4.
    std::string kept;    // the name it is kept under; empty: none
  } cases[] = {
      {"the administrator's own", ".before-restore-1"},
      {"the second one", ".before-restore-2"},
      {"", ""},
      {"the third one", ".before-restore-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // Removed first so that the case with an empty `before` starts without a file, and not with
    // the one restored by the case before it.
    fs::remove(conf_host());
    if (!c.before.empty()) std::ofstream(conf_host(), std::ios::binary) << c.before;
    testing::CliRun r = run({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(slurp(conf_host()), restored);
    if (c.kept.empty()) {
      EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_NE(r.out.find("The replaced config is kept as " + std::string(kConf) + c.kept + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(slurp(conf_host() + c.kept), c.before);
  }
  // Read again at the end, since a later restore that reused a name would have spoiled the first
  // copy after its own check had passed.
  EXPECT_EQ(slurp(conf_host() + ".before-restore-1"), "the administrator's own");
  EXPECT_EQ(slurp(conf_host() + ".v3"), "layout 3");
  EXPECT_FALSE(fs::exists(conf_host() + ".before-restore-4"));
}

// A server that starts while the administrator chooses keeps the file from being replaced.
TEST_F(RestoreTest, AServerThatStartedMeanwhileIsRefused) {
  write_copy("nvme0", config_of_epoch(5), 1700000000);
  std::ofstream(conf_host(), std::ios::binary) << "old";
  testing::ScriptedServer late;  // answers the liveness check from its second call on
  int pings = 0;
  late.on(testing::Public("Ping"), [&pings](const std::string& request, std::string* reply) {
    // The first call is the pre-run's check and has to fail, or the command would stop before
    // showing a prompt. The second comes just before the file is written.
    if (++pings == 1) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "starting");
    ::jvapi::PingRequest in;
    in.ParseFromString(request);
    ::jvapi::PingReply out;
    // A reply counts only if it returns the request's seed combined with the constant; another
    // value would be taken for a server that is not running.
    out.set_seed(in.seed() ^ ::jvapi::kPingConstant);
    *reply = out.SerializeAsString();
    return grpc::Status::OK;
  });
  // Both questions are answered in favour of the restore, so the refusal can come only from the
  // check made after them.
  prompter_->answers = {std::string("0"), std::string("y")};
  testing::CliRun r = run({"restore", "config"}, late.port());
  EXPECT_EQ(r.code, 9) << r.out << r.err;
  EXPECT_NE(r.out.find("Please select one config"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Please stop the jolvo service before restoring the config"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(conf_host()), "old");
  EXPECT_FALSE(fs::exists(conf_host() + ".before-restore-1"));
}

TEST_F(RestoreTest, RefusalsAndEmptyScans) {
  // Arguments are looked at before the server or the disks, so this run leaves the drivers alone,
  // as the empty journal below depends on.
  testing::CliRun r = run({"restore", "config", "extra"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Requires no argument"), std::string::npos) << r.err;

  {
    testing::ScriptedServer server;  // answers the liveness check
    r = run({"restore", "config", "--auto"}, server.port());
    EXPECT_EQ(r.code, 9);
    EXPECT_NE(r.err.find("Please stop the jolvo service before restoring the config, and restart the jolvo "
                         "service after restored the config."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Found"), std::string::npos);
    EXPECT_EQ(r.err.find("PhysicalDrive"), std::string::npos);  // no disk read
    // The server check comes before the driver is unbound: taking the controllers away from a
    // running server would pull the drives from under it.
    EXPECT_TRUE(sim::journal("driver_install").lines().empty());
  }

  r = run({"restore", "config"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No jolvo.conf found\n");
  // The controller on the product's driver went to the stock one, and its disk was scanned.
  auto installs = sim::journal("driver_install").lines();
  // The refused runs above left the journal empty, so this single entry belongs to the run just
  // made.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_NE(installs[0].find("NVME5"), std::string::npos) << installs[0];
  EXPECT_NE(r.err.find("Skip \\\\.\\PhysicalDrive5: no config found"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("successfully"), std::string::npos);

  // Nothing listening on the port: the refused connection is the answer, not the dial's deadline.
  auto start = std::chrono::steady_clock::now();
  // The server is checked by dialling the port, and here nothing answers. The bound on the time
  // tells a refused connection from a dial that waits for its deadline.
  r = run({"restore", "config"}, test_support::unused_port());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No jolvo.conf found\n");

  // Makes listing the disks fail in the pre-run, which returns its error, so the scan is not
  // started and no "No jolvo.conf found" hides the failure.
  sim::faults().add(sim::FaultRule{.fn = "CM_Get_Device_Interface_List_SizeW"});
  r = run({"restore", "config"});
  EXPECT_EQ(r.code, 9);
  EXPECT_NE(r.err.find("Failed to enumerate devices"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace jolvoctl

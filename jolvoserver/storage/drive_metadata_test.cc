// The metadata area on a drive over a real disk of the simulated machine.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "jolvoserver/gpu/testing/log_capture.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "metadata/meta_header.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/storage/config_rules.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/testing/storage_machine.h"

namespace {

// The configuration the checks expect. The UUID halves differ, so swapping them on the way would
// show up as a mismatch.
constexpr uint64_t kEpoch = 40, kHigh = 0x1111, kLow = 0x2222;

// Adds a 256 MiB disk that both the drive under test and the raw helpers reach as blk0, so a test
// can compare what the drive reports with what the disk holds.
sim::MachineBuilder disk_machine() {
  auto b = sim::MachineBuilder::default_machine();
  b.add_disk({.id = "blk0", .serial = "B0", .size_bytes = 256ull << 20});
  return b;
}

// An exact_size of 0 means no padding. Any other size must be one the growing text field can
// reach: below the bare message the loop would not end, and a protobuf length prefix that grows by
// a byte makes the output skip a size.
std::string config_bytes(uint64_t epoch, size_t exact_size = 0) {
  jvapi::JolvoConfig c;
  c.set_config_epoch(epoch);
  std::string out = c.SerializeAsString();
  // Pad with a text field until the copy has exactly the size asked for.
  for (size_t pad = 0; exact_size && out.size() != exact_size; ++pad) {
    (*c.mutable_pd_id_map())[0] = std::string(pad, 'p');
    out = c.SerializeAsString();
  }
  return out;
}

// The raw helpers go around the drive's own I/O, so they can plant damaged areas and confirm where
// the drive's writes landed.
class MetadataTest : public StorageMachineTest {
 protected:
  MetadataTest() : StorageMachineTest(disk_machine()) {}

  // Every call builds a new drive object with id 3, hence the PD3 in the expected log lines, but
  // the disk below keeps its content. A missing drive would have its check skipped with 0, so that
  // state is ruled out here.
  PhysicalDrivePtr drive(uint32_t flags = 0) {
    auto r = record(jvapi::PDT_GENERIC_BLK, "jolvo.blk:" + disk_path("blk0"), 3, flags);
    r.set_timeout_ms(1000);
    auto pd = create_physical_drive(storage, dma, gpu, r);
    EXPECT_NE(pd->state, jvapi::PDS_MISSING);
    return pd;
  }
  // Writes a header and copy straight onto the disk's area.
  void write_area(const JolvoPhysicalDrive& pd, const MetaHeaderBytes& header, const std::string& copy) {
    std::string path = disk_path("blk0");
    MetaHeaderBytes h = header;
    // The last argument picks the direction: false writes, and read_disk passes true.
    ASSERT_EQ(disk_rw_at(path, h.data(), pd.sects * 512, h.size(), false), 0);
    std::vector<uint8_t> c(copy.begin(), copy.end());
    // Rounds up to whole 4096-byte blocks and adds one more of zeros: 1000 bytes become 4096 +
    // 4096 = 8192. The write is thus whole sectors and not empty even for an empty copy.
    c.resize((c.size() + 4095) / 4096 * 4096 + 4096, 0);
    ASSERT_EQ(disk_rw_at(path, c.data(), pd.sects * 512 + 4096, c.size(), false), 0);
  }
  // Raw disk reads move whole sectors.
  std::vector<uint8_t> read_disk(uint64_t offset, uint64_t length) {
    // For 5000 bytes, 5511 / 512 gives 10 sectors, so 5120 bytes are read and then cut back to
    // 5000.
    std::vector<uint8_t> b((length + 511) / 512 * 512);
    EXPECT_EQ(disk_rw_at(disk_path("blk0"), b.data(), offset, b.size(), true), 0);
    b.resize(length);
    return b;
  }
  // The header describes exactly this copy, so a test that swaps the copy must build the header
  // again. The UUID halves change order between this helper and build_meta_header.
  static MetaHeaderBytes header_for(const std::string& copy, uint64_t high = kHigh, uint64_t low = kLow) {
    return build_meta_header(low, high, 1, std::span(reinterpret_cast<const uint8_t*>(copy.data()), copy.size()));
  }
  // The header checksum sits at byte 64 and covers the 64 bytes before it. Renewing it after an
  // edit lets the check get past the checksum to the edited field.
  static void reseal(MetaHeaderBytes& h) {
    uint32_t crc = meta_crc32(std::span<const uint8_t>(h.data(), 64));
    std::memcpy(h.data() + 64, &crc, 4);
  }
  LogCapture log;
};

TEST_F(MetadataTest, RegionGuards) {
  auto pd = drive();
  // One byte more than the 2 MiB region of the copy, to hit the limit exactly.
  std::vector<uint8_t> big(2097153);
  EXPECT_EQ(pd->read_metadata(1, big.data(), 2097153), -132);
  EXPECT_TRUE(log.has("Internal read JOLVO_META_CONFIG size = 2097153 too large. Need <= 2097152"));
  EXPECT_EQ(pd->write_metadata(0, big.data(), 4097), -132);
  EXPECT_EQ(pd->read_metadata(0, big.data(), 0), 0);
  EXPECT_EQ(pd->internal_write(big.data(), 0, 0), 0);
  EXPECT_TRUE(log.has("PD3: Internal write size = 0"));

  // The length is compared with the usable bytes, whatever the offset.
  pd->sects = 4;
  EXPECT_EQ(pd->internal_write(big.data(), 0, 4 * 512 + 1), -132);
  // 4096 bytes fit the header region, so the region guard lets them through; the refusal comes
  // from transfer, because 4 sectors hold only 2048 bytes.
  EXPECT_EQ(pd->read_metadata(0, big.data(), 4096), -132);
  EXPECT_TRUE(log.has("PD3: Internal read size = 4096 exceeds PD size = 2048"));
}

TEST_F(MetadataTest, LegacyDrivesCarryNoArea) {
  auto pd = drive(jvapi::PDF_NO_METADATA);
  // The test makes no assumption about what the area holds and compares with a snapshot, so an
  // unwanted write of 0xAB bytes would show.
  auto before = read_disk(pd->sects * 512, 4096);
  std::vector<uint8_t> ones(4096, 0xAB);
  EXPECT_EQ(pd->write_metadata(0, ones.data(), 4096), 0);
  EXPECT_EQ(read_disk(pd->sects * 512, 4096), before);
  EXPECT_EQ(pd->read_metadata(0, ones.data(), 4096), -1);
  EXPECT_EQ(pd->check_metadata(kEpoch, kHigh, kLow), 0);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(MetadataTest, WritesLandBehindTheUsableCapacity) {
  auto pd = drive();
  std::vector<uint8_t> data(5000);
  // The pattern repeats only every 256 bytes, so data shifted by a few bytes or by less than half
  // a sector would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> ones(8192, 0xFF);
  // Fills the region with 0xFF first, so the zeros expected behind byte 5000 must come from the
  // second write and not from a blank disk.
  ASSERT_EQ(pd->write_metadata(1, ones.data(), 8192), 0);
  // A length that is no whole number of sectors.
  ASSERT_EQ(pd->write_metadata(1, data.data(), 5000), 0);
  auto on_disk = read_disk(pd->sects * 512 + 4096, 5000);
  EXPECT_EQ(on_disk, data);
  std::vector<uint8_t> back(5000);
  ASSERT_EQ(pd->read_metadata(1, back.data(), 5000), 0);
  EXPECT_EQ(back, data);
  // The rest of the last sector is zero on the disk.
  auto sector = read_disk(pd->sects * 512 + 4096, 5120);
  EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 5000, sector.end()), std::vector<uint8_t>(120, 0));
}

// Each row starts from a matching header and copy and changes them before they are written. The
// offline column separates the failures that disable the drive from those that only return -22.
TEST_F(MetadataTest, CheckOfTheCopy) {
  const std::string good = config_bytes(kEpoch);
  struct Row {
    const char* name;
    std::function<void(MetaHeaderBytes&, std::string&)> change;
    int rc;
    bool offline;
  } rows[] = {
      {"current", [](MetaHeaderBytes&, std::string&) {}, 0, false},
      {"no header", [](MetaHeaderBytes& h, std::string&) { h.fill(0); }, -22, true},
      {"version",
       [](MetaHeaderBytes& h, std::string&) {
         // Resealed so that the version itself is refused and not a stale checksum, which would
         // give the same result.
         h[24] = 2;
         reseal(h);
       },
       -22, false},
      {"header checksum", [](MetaHeaderBytes& h, std::string&) { h[64] ^= 1; }, -22, false},
      {"another configuration", [&](MetaHeaderBytes& h, std::string& c) { h = header_for(c, kHigh + 1); }, -22, true},
      {"copy checksum", [](MetaHeaderBytes&, std::string& c) { c[0] ^= 0x40; }, -22, false},
      {"unparsable copy",
       [](MetaHeaderBytes& h, std::string& c) {
         // Bytes of 0xff form no valid protobuf tag. The header is rebuilt over them, so the copy
         // passes its checksum and fails only at the parse.
         c = std::string(64, '\xff');
         h = header_for(c);
       },
       -22, false},
      {"outdated",
       [](MetaHeaderBytes& h, std::string& c) {
         // The rebuilt header matches the older copy, which leaves the epoch, 39 against 40, as
         // the only thing wrong.
         c = config_bytes(kEpoch - 1);
         h = header_for(c);
       },
       -22, false},
      {"epoch ahead",
       [](MetaHeaderBytes& h, std::string& c) {
         c = config_bytes(kEpoch + 1);
         h = header_for(c);
       },
       -22, false},
      // Old format: the length at byte 16 and nothing else checked.
      {"old format",
       [](MetaHeaderBytes& h, std::string& c) {
         // Padded to exactly the length stored at byte 16 below, so the read returns the whole
         // message and nothing behind it.
         c = config_bytes(kEpoch, 1000);
         h.fill(0);
         std::memcpy(h.data(), kMetaMagic, 16);
         uint64_t n = 1000;
         std::memcpy(h.data() + 16, &n, 8);
       },
       0, false},
      {"old format longer than the region",
       [](MetaHeaderBytes& h, std::string&) {
         // The header is not resealed. A checksum failure would leave the drive online, so the
         // expected offline state shows that the old format is recognised first and its length of
         // 1 TiB then refused.
         uint64_t n = 1ull << 40;
         std::memcpy(h.data() + 16, &n, 8);
       },
       -22, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new drive for each row, because the disabled flag set by an earlier row would otherwise
    // carry over.
    auto pd = drive();
    std::string copy = good;
    MetaHeaderBytes header = header_for(copy);
    r.change(header, copy);
    write_area(*pd, header, copy);
    EXPECT_EQ(pd->check_metadata(kEpoch, kHigh, kLow), r.rc);
    EXPECT_EQ(pd->state, r.offline ? jvapi::PDS_OFFLINE : jvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ((pd->flags & jvapi::PDF_DISABLED) != 0, r.offline);
  }
  EXPECT_TRUE(log.has("PD3: detected old metadata format"));
  // Many rows share the same return code; these messages confirm that the epoch rows failed for
  // the intended reason.
  EXPECT_TRUE(log.has("PD3: config in metadata valid but outdated (39 < 40)"));
  EXPECT_TRUE(log.has("PD3: config in metadata valid but epoch invalid (41 > 40)"));
}

TEST_F(MetadataTest, UnreadableAreaTakesTheDriveOfflineOnce) {
  const std::string good = config_bytes(kEpoch);
  for (uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth == 1 ? "header" : "copy");
    auto pd = drive();
    write_area(*pd, header_for(good), good);
    sim::faults().clear();
    // Added after the area is written, so the first ReadFile the check makes is for the header and
    // the second for the copy.
    sim::faults().add({.fn = "ReadFile", .nth = nth});
    EXPECT_EQ(pd->check_metadata(kEpoch, kHigh, kLow), -22);
    EXPECT_EQ(pd->state, jvapi::PDS_OFFLINE);
  }
  sim::faults().clear();

  // An offline or missing drive is skipped without a read, whatever its area holds.
  auto pd = drive();
  // The foreign UUID would give -22 if the header were read, so a result of 0 proves the skip. The
  // unchanged event count confirms that no I/O took place.
  write_area(*pd, header_for(good, kHigh + 1), good);
  pd->set_marker(jvapi::PDM_OFFLINE);
  size_t events_before = events().size();
  EXPECT_EQ(pd->check_metadata(kEpoch, kHigh, kLow), 0);
  EXPECT_EQ(events().size(), events_before);
  pd->hot_removed();
  EXPECT_EQ(pd->check_metadata(kEpoch, kHigh, kLow), 0);
}

// A fake drive has no disk behind it to fail on, so success must come from the skip, with state
// and flags untouched.
TEST_F(MetadataTest, FakeDrivesAreNeverCheckedOrWiped) {
  auto fake = create_physical_drive(storage, dma, gpu, record(jvapi::PDT_FAKE, "jolvo.fake:a", 9));
  ASSERT_EQ(fake->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(fake->check_metadata(kEpoch, kHigh, kLow), 0);
  EXPECT_EQ(fake->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(fake->flags & jvapi::PDF_DISABLED, 0u);
  EXPECT_EQ(fake->wipe_metadata(), 0);
}

TEST_F(MetadataTest, WipeByState) {
  auto pd = drive();
  // Written to the copy's region, these bytes fill the area from byte 4096 up to 45056, beyond the
  // end of the wipe at 32768.
  std::vector<uint8_t> ones(40960, 0xAB);
  ASSERT_EQ(pd->write_metadata(1, ones.data(), 40960), 0);
  pd->set_marker(jvapi::PDM_BAD);
  ASSERT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_BAD);
  // The wipe reports 0 for the bad drive too; only the surviving 0xAB bytes show that it was
  // skipped.
  EXPECT_EQ(pd->wipe_metadata(), 0);
  EXPECT_EQ(read_disk(pd->sects * 512 + 4096, 4096), std::vector<uint8_t>(4096, 0xAB));

  pd->set_marker(jvapi::PDM_GOOD);
  EXPECT_EQ(pd->wipe_metadata(), 0);
  EXPECT_EQ(read_disk(pd->sects * 512, 32768), std::vector<uint8_t>(32768, 0));
  // The first block behind the wiped range keeps its bytes, which pins the wipe's length from
  // above.
  EXPECT_EQ(read_disk(pd->sects * 512 + 32768, 4096), std::vector<uint8_t>(4096, 0xAB));
}

TEST_F(MetadataTest, TheStoreSavesCopiesThatTheCheckAccepts) {
  auto config = load_product_config();
  ASSERT_NE(config, nullptr);
  auto pd = drive();
  PdViewMap map;
  map[pd->guid] = JolvoPhysicalDrive::view_of(pd);
  ASSERT_EQ(config->save(&map), 0);
  map.clear();
  // Taken after the save, so the check is given the epoch and UUID the store ended up with.
  const auto& m = config->message();
  EXPECT_EQ(pd->check_metadata(m.config_epoch(), m.uuid_high(), m.uuid_low()), 0);
  // Expecting one epoch more makes the saved copy outdated: the check fails, yet the drive stays
  // in its state.
  EXPECT_EQ(pd->check_metadata(m.config_epoch() + 1, m.uuid_high(), m.uuid_low()), -22);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
}

}  // namespace

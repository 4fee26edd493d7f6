/*
 * Checks the reply builders and the protocol query by reading fields back at literal offsets, so a
 * shifted layout fails even if the builder is consistent with itself. The descriptor and identify
 * tests look at the returned bytes directly. The query test supplies its own callbacks and uses
 * one buffer for request and reply, as real callers do.
 */
#include "port/sim/storage_replies.h"

#include <cstring>

#include <gtest/gtest.h>

namespace sim::storage {
namespace {

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

TEST(StorageReplies, DeviceDescriptorTextsAtTheirOffsets) {
  auto d = device_descriptor("SIMDISK", "SIM SATA SSD", "", "S123", BusTypeSata);
  EXPECT_EQ(u32(d, 0), 40u);
  EXPECT_EQ(u32(d, 4), d.size());
  // Making a string from a bare pointer also checks that a NUL follows the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + u32(d, 12))), "SIMDISK");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + u32(d, 16))), "SIM SATA SSD");
  EXPECT_EQ(u32(d, 20), 0u);  // no revision
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.data() + u32(d, 24))), "S123");
  EXPECT_EQ(u32(d, 28), BusTypeSata);
}

TEST(StorageReplies, DesignatorsChainByNextOffset) {
  // The 16-byte identifier makes an entry of 32 bytes and the 3-byte one is padded to 20, so the
  // whole is 12 + 32 + 20 = 64.
  auto d = device_id_descriptor({{1, 3, 0, std::vector<uint8_t>(16, 0xAB)}, {2, 8, 0, {'a', 'b', 'c'}}});
  EXPECT_EQ(u32(d, 0), 16u);
  EXPECT_EQ(u32(d, 8), 2u);
  EXPECT_EQ(u32(d, 12 + 4), 3u);
  EXPECT_EQ(u16(d, 12 + 8), 16u);
  uint16_t next = u16(d, 12 + 10);
  EXPECT_EQ(next, 32u);
  EXPECT_EQ(u32(d, 12 + next + 4), 8u);
  EXPECT_EQ(u16(d, 12 + next + 8), 3u);
  EXPECT_EQ(d[12 + next + 16], 'a');
  EXPECT_EQ(d.size(), 12u + next + 20u);
}

// A designator without an identifier (machine.json gives it neither hex nor text) is a bare head.
TEST(StorageReplies, DesignatorWithoutIdentifierIsItsHeadAlone) {
  auto d = device_id_descriptor({{2, 1, 0, {}}, {2, 8, 0, {'x'}}});
  EXPECT_EQ(u32(d, 8), 2u);
  EXPECT_EQ(u16(d, 12 + 8), 0u);
  EXPECT_EQ(u16(d, 12 + 10), 16u);
  // The first entry is only its 16-byte head, so the second starts at 28 and its identifier at 44.
  EXPECT_EQ(d[12 + 16 + 16], 'x');
}

TEST(StorageReplies, IdentifyFieldsAtNvmeOffsets) {
  ControllerIdentity c{.vendor_id = 0x1e4b, .subsystem_vendor_id = 0x1e4c, .serial = "SN1", .model = "M",
                       .firmware = "FW", .version = 0x10400, .oacs = 8, .nn = 1, .oncs = 4, .vwc = 1,
                       .subnqn = "nqn.x"};
  auto id = identify_controller(c);
  ASSERT_EQ(id.size(), 4096u);
  EXPECT_EQ(u16(id, 0), 0x1e4b);
  EXPECT_EQ(u16(id, 2), 0x1e4c);
  // The length is given because these fields are padded with blanks and have no terminator, unlike
  // the name at 768.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 4), 20), "SN1" + std::string(17, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 64), 8), "FW      ");
  EXPECT_EQ(u32(id, 80), 0x10400u);
  EXPECT_EQ(u32(id, 516), 1u);
  EXPECT_EQ(id[525], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data() + 768)), "nqn.x");
  auto ns = identify_namespace({.nsze = 1000, .flbas = 1, .dlfeat = 1, .lbads = {9, 12}});
  EXPECT_EQ(ns[26], 1);
  EXPECT_EQ(ns[128 + 4 + 2], 12);
}

TEST(StorageReplies, ProtocolQueryReplyInTheSameBuffer) {
  NvmeResponder nvme;
  nvme.identify_controller = [] { return identify_controller({.vendor_id = 7, .nn = 1}); };
  nvme.get_feature = [](uint32_t fid, uint32_t) -> std::optional<uint32_t> {
    if (fid == 6) return 1;
    return std::nullopt;
  };
  std::vector<uint8_t> buf(4144, 0);
  // After the property and query type come protocol 3, data type 1 (identify), value 1 (the
  // controller), sub-value 0, data offset 40 and length 4096. Together with the 8 bytes in front
  // that fills the 4144-byte buffer exactly.
  uint32_t q[] = {49, 0, 3, 1, 1, 0, 40, 4096};
  std::memcpy(buf.data(), q, sizeof q);
  Reply r = answer_protocol_query(nvme, buf, buf);
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.returned, 4144u);
  EXPECT_EQ(u32(buf, 0), 48u);
  EXPECT_EQ(u32(buf, 4), 48u);
  EXPECT_EQ(u32(buf, 24), 40u);  // data offset kept
  // The data starts at 8 + 40 = 48, and its first field is the vendor id the callback gave.
  EXPECT_EQ(u16(buf, 48), 7);

  // A data offset inside the header and a buffer too small for the data are refused.
  q[6] = 8;
  // The whole request is written again, since the previous reply replaced its first words.
  std::memcpy(buf.data(), q, sizeof q);
  EXPECT_EQ(answer_protocol_query(nvme, buf, buf).error, 87u);
  std::vector<uint8_t> small(100, 0);
  q[6] = 40;
  std::memcpy(small.data(), q, sizeof q);
  // The request itself fits in 100 bytes; it is the 4144 needed for the reply that fails.
  EXPECT_EQ(answer_protocol_query(nvme, small, small).error, 122u);

  // Get Features answers in the fixed return data.
  std::vector<uint8_t> f(52, 0);
  // Data type 3 asks for feature 6, the one the callback knows. An offset of 40 and a length of 4
  // need 52 bytes, just the size of `f`.
  uint32_t g[] = {49, 0, 3, 3, 6, 0, 40, 4};
  std::memcpy(f.data(), g, sizeof g);
  r = answer_protocol_query(nvme, f, f);
  ASSERT_EQ(r.error, 0u);
  // The value is at 8 + 24 = 32, inside the echoed request block, and not in the data area at 48.
  EXPECT_EQ(u32(f, 32), 1u);
}

}  // namespace
}  // namespace sim::storage

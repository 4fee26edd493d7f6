/*
 * Feeds hand-built storage replies and plain strings to the parsing and matching functions of
 * disks.h, without opening a device. The sim::storage builders make the replies; the malformed
 * cases then patch a field or shorten the span, so a failure traces back to one change. Expected
 * codes are 0, -2 for nothing usable and -22 for a malformed reply. A failing call must leave the
 * output string as it was, which is why some tests seed it or carry an earlier answer along.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "jolvoserver/platform/disks.h"
#include "port/sim/storage_replies.h"

namespace {

using sim::storage::Designator;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DiskIds, DesignatorOrderTable) {
  // Counting bytes make a swapped or dropped byte visible in the hex: naa16 runs from 0x50 to
  // 0x5F, naa8 from 0xA0, eui8 from 0x00.
  std::vector<uint8_t> naa16(16), naa8(8), eui8(8);
  for (int i = 0; i < 16; ++i) naa16[i] = static_cast<uint8_t>(0x50 + i);
  for (int i = 0; i < 8; ++i) naa8[i] = static_cast<uint8_t>(0xA0 + i), eui8[i] = static_cast<uint8_t>(i);
  const std::string naa16_text = "naa.505152535455565758595A5B5C5D5E5F";
  struct Case {
    const char* name;
    // Code set, type, association, identifier bytes. NAA beats EUI in either order, whereas of a
    // NAA and a SCSI name string the later one wins.
    std::vector<Designator> designators;
    int rc;
    std::string wwid;
  } cases[] = {
      {"naa then eui", {{1, 3, 0, naa16}, {1, 2, 0, eui8}}, 0, naa16_text},
      {"eui then naa", {{1, 2, 0, eui8}, {1, 3, 0, naa16}}, 0, naa16_text},
      {"eui alone is hex", {{1, 2, 0, eui8}}, 0, "eui.0001020304050607"},
      {"eui of 10 bytes passed over", {{1, 2, 0, std::vector<uint8_t>(10, 1)}}, -2, ""},
      {"naa of 12 bytes passed over", {{1, 3, 0, std::vector<uint8_t>(12, 1)}}, -2, ""},
      {"naa 8", {{1, 3, 0, naa8}}, 0, "naa.A0A1A2A3A4A5A6A7"},
      {"scsi name last wins", {{1, 3, 0, naa16}, {3, 8, 0, bytes("nqn.vd-1")}}, 0, "nqn.vd-1"},
      {"naa after scsi name", {{3, 8, 0, bytes("nqn.vd-1")}, {1, 3, 0, naa8}}, 0, "naa.A0A1A2A3A4A5A6A7"},
      {"t10 after naa passed over", {{1, 3, 0, naa8}, {2, 1, 0, bytes("VENDOR  X")}}, 0, "naa.A0A1A2A3A4A5A6A7"},
      {"t10 after t10 replaces", {{2, 1, 0, bytes("A")}, {2, 1, 0, bytes("B")}}, 0, "t10.B"},
      {"t10 first then naa", {{2, 1, 0, bytes("A")}, {1, 3, 0, naa8}}, 0, "naa.A0A1A2A3A4A5A6A7"},
      {"association 1 passed over", {{1, 3, 1, naa16}, {1, 2, 0, eui8}}, 0, "eui.0001020304050607"},
      {"other types passed over", {{1, 5, 0, std::vector<uint8_t>(4, 1)}}, -2, ""},
      {"raw text ends at zero", {{2, 8, 0, {'a', 'b', 0, 'c'}}}, 0, "ab"},
      {"none", {}, -2, ""},
  };
  for (const auto& c : cases) {
    auto reply = sim::storage::device_id_descriptor(c.designators);
    std::string wwid = "before";
    EXPECT_EQ(parse_device_wwid(reply, wwid), c.rc) << c.name;
    EXPECT_EQ(wwid, c.rc == 0 ? c.wwid : "before") << c.name;
  }
}

TEST(DiskIds, MalformedIdentificationStaysInsideTheReply) {
  std::vector<uint8_t> naa8 = {1, 2, 3, 4, 5, 6, 7, 8};
  auto reply = sim::storage::device_id_descriptor({{1, 3, 0, naa8}, {1, 3, 0, {9, 9, 9, 9, 9, 9, 9, 9}}});
  std::string wwid;
  // Only the first designator arrived whole: the second is cut off.
  std::vector<uint8_t> cut(reply.begin(), reply.begin() + 12 + 24 + 20);
  // The 12-byte header and the first 24-byte designator (16 fixed bytes, 8 of identifier) are
  // complete; the second has 20 of its 24 bytes and is dropped without failing the call.
  EXPECT_EQ(parse_device_wwid(cut, wwid), 0);
  EXPECT_EQ(wwid, "naa.0102030405060708");
  // A count larger than what came, an identifier size past the end, a NextOffset of zero.
  auto r = reply;
  uint32_t many = 1000;
  // Offset 8 holds the designator count. The walk has to end with the received bytes, not after
  // 1000 rounds.
  std::memcpy(r.data() + 8, &many, 4);
  EXPECT_EQ(parse_device_wwid(r, wwid), 0);
  r = reply;
  uint16_t huge = 0xFFFF;
  // Offset 8 within a designator is its identifier size. 65535 runs past the reply, so the second
  // designator supplies the answer.
  std::memcpy(r.data() + 12 + 8, &huge, 2);
  wwid.clear();
  EXPECT_EQ(parse_device_wwid(r, wwid), 0);
  EXPECT_EQ(wwid, "naa.0909090909090909");
  r = reply;
  uint16_t zero = 0;
  // Offset 10 within a designator is the step to the next one. With zero the walk cannot advance,
  // so it must end with the identifier it has.
  std::memcpy(r.data() + 12 + 10, &zero, 2);
  EXPECT_EQ(parse_device_wwid(r, wwid), 0);
  EXPECT_EQ(wwid, "naa.0102030405060708");
  // Header checks.
  r = reply;
  r[0] = 17;
  EXPECT_EQ(parse_device_wwid(r, wwid), -22);
  EXPECT_EQ(parse_device_wwid(std::span<const uint8_t>(reply.data(), 8), wwid), -22);
}

TEST(DiskIds, ProductIdChecks) {
  auto d = sim::storage::device_descriptor("VEN", "PRODUCT X", "1.0", "SER", sim::storage::BusTypeSata);
  std::string model = "before";
  ASSERT_EQ(parse_product_id(d, model), 0);
  EXPECT_EQ(model, "PRODUCT X");

  auto bad = d;
  bad[0] = 41;
  EXPECT_EQ(parse_product_id(bad, model), -22);
  auto none = sim::storage::device_descriptor("VEN", "", "", "", 0);
  EXPECT_EQ(parse_product_id(none, model), -2);
  // An offset beyond the received bytes, and a text that runs off the end without a terminator.
  bad = d;
  uint32_t far = 5000;
  std::memcpy(bad.data() + 16, &far, 4);
  EXPECT_EQ(parse_product_id(bad, model), -22);
  uint32_t product_at;
  std::memcpy(&product_at, d.data() + 16, 4);
  // Cuts the reply after "PROD", so no terminating NUL is among the received bytes.
  EXPECT_EQ(parse_product_id(std::span<const uint8_t>(d.data(), product_at + 4), model), -22);
  EXPECT_EQ(model, "PRODUCT X");
  // Device texts come back as valid UTF-8.
  auto odd = sim::storage::device_descriptor("VEN", "M\xff\xfeX", "", "", 0);
  ASSERT_EQ(parse_product_id(odd, model), 0);
  // Neither 0xFF nor 0xFE can occur in UTF-8; each becomes its own U+FFFD, EF BF BD.
  EXPECT_EQ(model, "M\xEF\xBF\xBD\xEF\xBF\xBDX");
}

TEST(DiskIds, VdIdentifierRules) {
  struct Case {
    // Besides equality, the rows pin two looser rules: a leading "i" in the WWID may stand for "n"
    // in the drive id, and a WWID of 12 or more characters may match on what follows the first 12.
    // In the t10 row, "t10.", "JOLVO" and three spaces make 12, leaving "nqn.vd".
    const char* wwid;
    const char* vd;
    bool match;
  } cases[] = {
      {"nqn.2020-01.io.jolvo:vd-0-1", "nqn.2020-01.io.jolvo:vd-0-1", true},
      {"iqn.2020-01.io.jolvo:vd-0-1", "nqn.2020-01.io.jolvo:vd-0-1", true},
      {"xqn.2020-01.io.jolvo:vd-0-1", "nqn.2020-01.io.jolvo:vd-0-1", false},
      {"t10.JOLVO   nqn.vd", "nqn.vd", true},
      {"short", "", false},
      {"i", "n", true},
      {"abcdefghijk", "", false},  // 11 characters: the third rule needs 12
      {"abcdefghijkl", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(match_vd_wwid(c.wwid, c.vd), c.match) << c.wwid << " / " << c.vd;
}

TEST(DiskIds, InterfacePathAndConversion) {
  EXPECT_TRUE(is_interface_path("\\\\?\\scsi#disk"));
  EXPECT_FALSE(is_interface_path("\\\\?"));
  EXPECT_FALSE(is_interface_path("\\\\.\\PHYSICALDRIVE1"));
  // The view is five bytes long, but the conversion ends at the embedded NUL.
  EXPECT_EQ(string_to_wstring(std::string_view("ab\0cd", 5)), u"ab");
  EXPECT_EQ(wstring_to_string(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
}

}  // namespace

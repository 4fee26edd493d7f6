/*
 * Pins the header's byte layout and the order in which its checks give their verdicts. The first
 * test compares a built header with literal bytes and then decodes it; the second damages copies
 * of a valid header one byte at a time, so each verdict can be put down to a single change.
 */
#include "metadata/meta_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>


namespace {

// The span only views the string, so the string must outlive its use; a temporary lasts until the
// end of the full expression.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MetaHeaderTest, GoldenBytes) {
  const std::string config = "123456789";  // crc32 0xCBF43926
  // The timestamp's eight bytes all differ, so a wrong byte order would show in bytes 32-39.
  MetaHeaderBytes h = build_meta_header(0x2000000000000001ull, 0x3000000000000000ull, 0x0102030405060708ull,
                                        bytes_of(config));
  const uint8_t head[68] = {
      'V', 'e', 'l', 'l', 'm', 'a', 'r', 't', 'a', ' ', 'M', 'a', 'g', 'i', 'c', 0,  // magic
      0, 0, 0, 0, 0, 0, 0, 0,                                                        // reserved
      1, 0, 0, 0, 0, 0, 0, 0,                                                        // version
      8, 7, 6, 5, 4, 3, 2, 1,                                                        // timestamp
      1, 0, 0, 0, 0, 0, 0, 0x20,                                                     // uuid low
      0, 0, 0, 0, 0, 0, 0, 0x30,                                                     // uuid high
      9, 0, 0, 0,                                                                    // size
      0x26, 0x39, 0xF4, 0xCB,                                                        // crc of copy
  };
  for (int i = 0; i < 64; ++i) EXPECT_EQ(h[i], head[i]) << i;
  uint32_t header_crc = meta_crc32(std::span<const uint8_t>(h.data(), 64));
  // The top byte is cast before the shift because as a plain int a value of 128 or more would not
  // fit after moving up 24 bits.
  EXPECT_EQ(h[64] | h[65] << 8 | h[66] << 16 | static_cast<uint32_t>(h[67]) << 24, header_crc);
  for (size_t i = 68; i < h.size(); ++i) ASSERT_EQ(h[i], 0) << i;

  JolvoMetaHeader d = decode_meta_header(h);
  EXPECT_EQ(d.Version, 1u);
  EXPECT_EQ(d.Timestamp, 0x0102030405060708ull);
  EXPECT_EQ(d.JolvoConfSize, 9u);
  EXPECT_EQ(d.JolvoConfCrc, 0xCBF43926u);
  EXPECT_EQ(d.HeaderCrc, header_crc);
  // Bytes 40-55 in file order are the configuration UUID.
  EXPECT_EQ(meta_uuid_text(d), "01000000-0000-0020-0000-000000000030");
}

TEST(MetaHeaderTest, ChecksCoverWhatTheyShould) {
  const std::string config(1000, 'c');
  const uint64_t lo = 0x2100000000000000ull, hi = 0x3100000000000000ull;
  MetaHeaderBytes h = build_meta_header(lo, hi, 1700000000, bytes_of(config));
  EXPECT_EQ(check_meta_header(h, lo, hi).verdict, MetaHeaderVerdict::valid);
  EXPECT_TRUE(check_meta_config(decode_meta_header(h), bytes_of(config)));
  EXPECT_FALSE(check_meta_config(decode_meta_header(h), bytes_of(config.substr(1))));
  std::string changed = config;
  // The length stays 1000, so only the checksum can reject this copy; the shortened one above
  // already fails on its size.
  changed[999] = 'd';
  EXPECT_FALSE(check_meta_config(decode_meta_header(h), bytes_of(changed)));

  // Every byte of 24-63 is under the header CRC; 68 and beyond are not.
  for (int i = 24; i < 64; ++i) {
    MetaHeaderBytes bad = h;
    bad[i] ^= 0x10;
    MetaHeaderVerdict v = check_meta_header(bad, lo, hi).verdict;
    // Bytes 24-31 are the version, which is compared before the checksum. Damage from byte 32 on
    // is left to the checksum, and that holds for the UUID in bytes 40-55 too: the verdict is not
    // foreign_uuid, as the UUID is compared only in a valid header.
    if (i < 32) EXPECT_EQ(v, MetaHeaderVerdict::bad_version) << i;
    else EXPECT_EQ(v, MetaHeaderVerdict::bad_header_crc) << i;
  }
  // The first and last bytes of the stored checksum itself.
  for (int i : {64, 67}) {
    MetaHeaderBytes bad = h;
    bad[i] ^= 1;
    EXPECT_EQ(check_meta_header(bad, lo, hi).verdict, MetaHeaderVerdict::bad_header_crc) << i;
  }
  for (int i : {68, 1000, 4095}) {
    MetaHeaderBytes other = h;
    other[i] = 0xAA;
    EXPECT_EQ(check_meta_header(other, lo, hi).verdict, MetaHeaderVerdict::valid) << i;
  }
  MetaHeaderBytes bad_magic = h;
  // Byte 15 is the magic's closing zero, which the comparison includes.
  bad_magic[15] = '!';
  EXPECT_EQ(check_meta_header(bad_magic, lo, hi).verdict, MetaHeaderVerdict::bad_magic);
  EXPECT_EQ(check_meta_header(h, lo, hi + 1).verdict, MetaHeaderVerdict::foreign_uuid);

  // An old-format header: bytes 16-23 hold the copy length, nothing else is checked.
  MetaHeaderBytes old{};
  std::memcpy(old.data(), kMetaMagic, 16);
  // 5000 is 0x1388, stored as 0x88 and then 0x13. Version and checksum stay 0, so this also shows
  // that the old-format test runs ahead of both.
  old[16] = 5000 & 0xFF;
  old[17] = 5000 >> 8;
  MetaHeaderCheck c = check_meta_header(old, lo, hi);
  EXPECT_EQ(c.verdict, MetaHeaderVerdict::old_format);
  EXPECT_EQ(c.old_format_length, 5000u);
}

}  // namespace

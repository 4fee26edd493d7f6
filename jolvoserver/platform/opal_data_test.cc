/*
 * Pins the byte form of the token tree in both directions: trees built in code are encoded and
 * compared with literal bytes, and literal bytes are parsed and compared with values. Damaged
 * input has to report 0 bytes consumed and leave nothing half-read behind. Atoms come first, then
 * the lists, status lists and calls made of them.
 */
#include "jolvoserver/platform/opal_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace jolvo::opal {
namespace {

using Bytes = std::vector<uint8_t>;

// The buffer is sized by size() and encode() must fill it exactly, so a disagreement between the
// two fails here even where the caller compares nothing else.
Bytes encoded(const COpalData& d) {
  Bytes out(d.size());
  EXPECT_EQ(d.encode(out.data(), out.size()), out.size());
  return out;
}

Bytes seq(size_t n, uint8_t first = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fifteen bytes are the last length that fits the low half of a one-byte header, 0xA0 | 15 = 0xAF;
// sixteen need the two-byte header D0 10. Integers keep their full width, so 257 goes out as 84 00
// 00 01 01.
TEST(OpalAtom, EncodesEachKind) {
  Bytes s32 = seq(32), s15 = seq(15), s16 = seq(16);
  struct Case {
    const char* what;
    COpalDataAtom atom;
    Bytes want;
  } cases[] = {
      {"integer 1 is a tiny atom", COpalDataAtom::small(1), {0x01}},
      {"zero", COpalDataAtom::small(0), {0x00}},
      {"HSN 257 as a 4-byte integer", COpalDataAtom::integer(COpalDataAtom::kUint4, 257), {0x84, 0x00, 0x00, 0x01, 0x01}},
      {"2-byte integer", COpalDataAtom::integer(COpalDataAtom::kUint2, 0x1234), {0x82, 0x12, 0x34}},
      {"8-byte integer", COpalDataAtom::integer(COpalDataAtom::kUint8, 0x0102030405060708ull),
       {0x88, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"UID", COpalDataAtom(Uid{0, 0, 2, 5, 0, 0, 0, 2}), {0xA8, 0, 0, 2, 5, 0, 0, 0, 2}},
      {"15 bytes: short atom", COpalDataAtom(s15.data(), s15.size()), cat({{0xAF}, s15})},
      {"16 bytes: medium atom", COpalDataAtom(s16.data(), s16.size()), cat({{0xD0, 0x10}, s16})},
      {"32 bytes: medium atom", COpalDataAtom(s32.data(), s32.size()), cat({{0xD0, 0x20}, s32})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.atom.size(), c.want.size());
    EXPECT_EQ(encoded(c.atom), c.want);
  }
}

TEST(OpalAtom, EmptyOrTooLongSequenceIsEmptyAndEncodeNeverOverruns) {
  Bytes s33 = seq(33);
  EXPECT_TRUE(COpalDataAtom(s33.data(), 33).empty());
  EXPECT_TRUE(COpalDataAtom(s33.data(), 0).empty());
  EXPECT_EQ(COpalDataAtom().size(), 0u);

  // Too little room: nothing written, 0 returned.
  COpalDataAtom a(s33.data(), 32);
  // The 32 bytes need a two-byte header, 34 in all, so 33 is one short. The 0xEE fill would show a
  // header written before the room was checked.
  Bytes buf(33, 0xEE);
  EXPECT_EQ(a.encode(buf.data(), 33), 0u);
  EXPECT_EQ(buf, Bytes(33, 0xEE));

  COpalList l;
  l.add(COpalDataAtom::small(1));
  // F0 01 F1 needs three bytes. Two would hold the start and the atom, so the list has to check
  // its whole size before writing its first byte.
  Bytes lb(2, 0xEE);
  EXPECT_EQ(l.encode(lb.data(), 2), 0u);
  EXPECT_EQ(lb, Bytes(2, 0xEE));
}

// A sequence's kind is its header as read, length included: A8 for eight bytes, D020 for
// thirty-two. In the row ending in AA the extra byte must stay unconsumed, since a caller goes on
// from the returned count.
TEST(OpalAtom, ParsesEachFormWithinTheGivenLength) {
  struct Case {
    const char* what;
    Bytes in;
    size_t consumed;
    uint16_t kind;
    uint64_t value;  // integer value, or byte count of a sequence
  } cases[] = {
      {"tiny", {0x05}, 1, 0x81, 5},
      {"0x80 reads as the value 0x80", {0x80}, 1, 0x81, 0x80},
      {"2-byte integer", {0x82, 0x01, 0x02}, 3, 0x82, 0x0102},
      {"4-byte integer", {0x84, 0x00, 0x00, 0x10, 0x01, 0xAA}, 5, 0x84, 0x1001},
      {"1-byte short integer", {0x81, 0x7F}, 2, 0x81, 0x7F},
      {"UID", {0xA8, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 0xA8, 8},
      {"medium 32", cat({{0xD0, 0x20}, seq(32)}), 34, 0xD020, 32},
      {"truncated integer", {0x84, 0x00, 0x00}, 0, 0, 0},
      {"integer wider than 64 bits", cat({{0x89}, seq(9)}), 0, 0, 0},
      {"short atom announcing 33 bytes", cat({{0xC1}, seq(33)}), 0, 0, 0},
      {"medium atom over 32 bytes", cat({{0xD0, 0x21}, seq(33)}), 0, 0, 0},
      {"medium atom cut short", cat({{0xD0, 0x20}, seq(31)}), 0, 0, 0},
      {"medium header cut short", {0xD0}, 0, 0, 0},
      {"short atom cut short", cat({{0xAF}, seq(14)}), 0, 0, 0},
      {"control token", {0xF0, 0xF1}, 0, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly sized heap copy: any read beyond it shows under the sanitizer.
    auto buf = std::make_unique<uint8_t[]>(c.in.size());
    std::copy(c.in.begin(), c.in.end(), buf.get());
    // Starting from a valid atom makes the failing rows prove that parse() empties it; an
    // untouched one would still be kind 0x81.
    COpalDataAtom a = COpalDataAtom::small(9);
    EXPECT_EQ(a.parse(buf.get(), c.in.size()), c.consumed);
    EXPECT_EQ(a.kind(), c.kind);
    if (a.is_integer()) EXPECT_EQ(a.integer_value(), c.value);
    else EXPECT_EQ(a.bytes_length(), c.value);
  }
}

TEST(OpalList, NestedListsAndNamedValuesRoundTrip) {
  COpalList inner;
  inner.add(COpalNamePair(COpalDataAtom::small(7), COpalDataAtom::small(0)));
  inner.add(COpalNamePair(COpalDataAtom::small(8), COpalDataAtom::small(1)));
  COpalList outer;
  outer.add(COpalNamePair(COpalDataAtom::small(1), inner));
  outer.add(COpalDataAtom::integer(COpalDataAtom::kUint4, 257));
  Bytes want = {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x01, 0xF3, 0xF1, 0xF3,
                0x84, 0x00, 0x00, 0x01, 0x01, 0xF1};
  ASSERT_EQ(encoded(outer), want);

  COpalList back;
  ASSERT_EQ(back.parse(want.data(), want.size()), want.size());
  ASSERT_EQ(back.items().size(), 2u);
  auto* pair = dynamic_cast<const COpalNamePair*>(back.items()[0].get());
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->name().integer_value(), 1u);
  EXPECT_EQ(encoded(back), want);

  // A copy is deep: clearing the original leaves it whole.
  COpalList copy(outer);
  outer.clear();
  EXPECT_EQ(encoded(copy), want);
}

// Items read before the damage must be dropped as well: F0 01 02 yields two good atoms before the
// missing end, yet the list stays empty. In the nested row the one F1 closes the inner list and
// leaves the outer one open.
TEST(OpalList, MalformedInputConsumesNothing) {
  struct Case {
    const char* what;
    Bytes in;
  } cases[] = {
      {"not a list", {0x01, 0xF1}},
      {"no EndList", {0xF0, 0x01, 0x02}},
      {"nested list without its end", {0xF0, 0xF0, 0x01, 0xF1}},
      {"named value without EndName", {0xF0, 0xF2, 0x01, 0x02, 0xF1}},
      {"named value cut after the name", {0xF0, 0xF2, 0x01}},
      {"atom running past the end", {0xF0, 0xA8, 1, 2, 3}},
      {"oversized atom inside", cat({{0xF0, 0xC1}, seq(33), {0xF1}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = std::make_unique<uint8_t[]>(c.in.size());
    std::copy(c.in.begin(), c.in.end(), buf.get());
    COpalList l;
    EXPECT_EQ(l.parse(buf.get(), c.in.size()), 0u);
    EXPECT_TRUE(l.items().empty());
  }
  // Deep nesting from a device is refused rather than followed.
  Bytes deep(200, 0xF0);
  // Starts and ends match, so the nesting limit of 32 is the sole ground for refusing this input.
  deep.insert(deep.end(), 200, 0xF1);
  COpalList l;
  EXPECT_EQ(l.parse(deep.data(), deep.size()), 0u);
}

TEST(OpalMethodStatus, StatusIsTheFirstItemAndFailUntilParsed) {
  COpalMethodStatus s;
  EXPECT_EQ(s.status(), kStatusFail);
  // The items to send and the parsed status are separate: a fresh object encodes zeros while
  // status() reports FAIL.
  EXPECT_EQ(encoded(s), (Bytes{0xF0, 0x00, 0x00, 0x00, 0xF1}));
  Bytes refused = {0xF0, 0x01, 0x00, 0x00, 0xF1};
  EXPECT_EQ(s.parse(refused.data(), refused.size()), 5u);
  EXPECT_EQ(s.status(), 1);
  // Wide codes whose low bits are zero are not SUCCESS.
  Bytes wide = {0xF0, 0x88, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1};
  // The eight bytes hold 2^32, which becomes 0 if cut to a 32-bit int and would then pass for
  // success.
  EXPECT_EQ(s.parse(wide.data(), wide.size()), wide.size());
  EXPECT_NE(s.status(), 0);
  // The first item is already 0 here, so a status taken before the end token is seen would read as
  // success.
  Bytes bad = {0xF0, 0x00, 0x00};
  EXPECT_EQ(s.parse(bad.data(), bad.size()), 0u);
  EXPECT_EQ(s.status(), kStatusFail);
}

TEST(OpalCmdPayload, EmptyCallEncodesAndParses) {
  COpalCmdPayload p;
  p.invoking() = COpalDataAtom(Uid{0, 0, 0, 0, 0, 0, 0, 0xFF});
  p.method() = COpalDataAtom(Uid{0, 0, 0, 0, 0, 0, 0xFF, 0x03});
  Bytes want = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03,
                0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  EXPECT_EQ(encoded(p), want);

  COpalCmdPayload back;
  EXPECT_EQ(back.parse(want.data(), want.size()), want.size());
  // A fresh status is FAIL, so 0 proves that the list after EndOfData was read.
  EXPECT_EQ(back.status_list().status(), 0);

  Bytes no_call(want.begin() + 1, want.end());
  EXPECT_EQ(back.parse(no_call.data(), no_call.size()), 0u);
}

}  // namespace
}  // namespace jolvo::opal

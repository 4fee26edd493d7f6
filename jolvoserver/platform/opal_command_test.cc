/*
 * Compares serialized commands byte for byte with hand-built packets and feeds intact and damaged
 * replies to the parsers. Expected packets come from headers(), which works out the lengths
 * separately from the serializer, followed by literal body bytes. Replies are made by the same
 * helper, damaged at one place or given another body, and copied into a heap buffer of exact size
 * before parsing. Unreadable replies must come out as kStatusFail instead of a status taken from
 * the damaged bytes.
 */
#include "jolvoserver/platform/opal_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace jolvo::opal {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The 56 header bytes as a TPer or host would write them.
Bytes headers(uint16_t comid, uint32_t tsn, uint32_t hsn, uint32_t body, uint32_t pad) {
  // The same arithmetic as the serializer: 12 for the SubPacket header, then 24 more for the
  // Packet header in the ComPacket length.
  uint32_t packet = 12 + body + pad;
  return cat({be32(0), {static_cast<uint8_t>(comid >> 8), static_cast<uint8_t>(comid), 0, 0}, be32(0), be32(0),
              be32(packet + 24), be32(tsn), be32(hsn), be32(0), {0, 0, 0, 0}, be32(0), be32(packet),
              {0, 0, 0, 0, 0, 0, 0, 0}, be32(body)});
}

// Trims the buffer to the returned length, so a command that does not fit gives an empty vector.
// The zeroed buffer matters for the end of session, which leaves its pad bytes to the caller.
Bytes serialized(COpalCommand& cmd, size_t room = 4096) {
  Bytes buf(room, 0);
  size_t n = cmd.SerializeComPacket(buf.data(), buf.size());
  buf.resize(n);
  return buf;
}

// 0xA8 is the prefix of an 8-byte value (0xA0 + 8); the UID follows it.
const Bytes kSmUid = {0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF};
const Bytes kStartSessionUid = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const Bytes kSyncSessionUid = {0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03};
const Bytes kLockingSp = {0xA8, 0, 0, 2, 5, 0, 0, 0, 2};
const Bytes kAdmin1 = {0xA8, 0, 0, 0, 9, 0, 1, 0, 1};
// Starts with the EndOfData token, so it follows directly on the argument list.
const Bytes kStatusOk = {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};

TEST(OpalCommand, EndSessionIsSixtyBytes) {
  CCmdEndSession end(257, 0x1001, 0x1000);
  Bytes got = serialized(end);
  Bytes want = cat({headers(0x1000, 0x1001, 257, 1, 3), {0xFA, 0, 0, 0}});
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[19], 40);  // ComPacket Length
  EXPECT_EQ(got[43], 16);  // Packet Length
  EXPECT_EQ(got[55], 1);   // SubPacket Length
}

TEST(OpalCommand, StartSessionWithChallengeIsByteExact) {
  Bytes challenge(32);
  for (size_t i = 0; i < 32; ++i) challenge[i] = static_cast<uint8_t>(0xC0 + i);
  CCmdStartSession cmd(0x1000);
  cmd.build(257, uid(OpalUid::LockingSp), true, challenge.data(), challenge.size(), uid(OpalUid::Admin1));

  // 257 is 0x00000101 behind the 4-byte integer prefix 0x84. The 32-byte challenge needs the
  // two-byte prefix D0 20, since the short form stops at 15 bytes.
  Bytes body = cat({{0xF8}, kSmUid, kStartSessionUid, {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01}, kLockingSp, {0x01},
                    {0xF2, 0x00, 0xD0, 0x20}, challenge, {0xF3}, {0xF2, 0x03}, kAdmin1, {0xF3}, {0xF1}, kStatusOk});
  ASSERT_EQ(body.size(), 91u);
  Bytes want = cat({headers(0x1000, 0, 0, 91, 1), body, {0x00}});
  Bytes got = serialized(cmd);
  // 56 header bytes + 91 of body + 1 of padding.
  EXPECT_EQ(got.size(), 148u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(cmd.padding_length(), 1u);
  EXPECT_EQ(cmd.total_length(), 148u);
}

TEST(OpalCommand, StartSessionWithoutChallengeAndPaddingIsZeroed) {
  CCmdStartSession cmd(0x07FE);
  cmd.build(257, uid(OpalUid::LockingSp), true, nullptr, 0, uid(OpalUid::Admin1));
  Bytes body = cat({{0xF8}, kSmUid, kStartSessionUid, {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01}, kLockingSp, {0x01},
                    {0xF2, 0x03}, kAdmin1, {0xF3}, {0xF1}, kStatusOk});
  // A dirty buffer: the padding must still come out as zeros.
  Bytes buf(4096, 0xEE);
  size_t n = cmd.SerializeComPacket(buf.data(), buf.size());
  // Without the challenge the body loses 37 bytes (F2 00 D0 20, the 32 bytes and F3), so 91
  // becomes 54 and the padding 2.
  ASSERT_EQ(n, 56u + 54 + 2);
  buf.resize(n);
  EXPECT_EQ(buf, cat({headers(0x07FE, 0, 0, 54, 2), body, {0, 0}}));
}

TEST(OpalCommand, SetOfTheGlobalRangeIsByteExact) {
  CLockGlobalRange set(257, 0x1001, 0x1000);
  set.build(0, 0);
  Bytes body = cat({{0xF8}, {0xA8, 0, 0, 8, 2, 0, 0, 0, 1}, {0xA8, 0, 0, 0, 6, 0, 0, 0, 0x17},
                    {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3, 0xF1},
                    kStatusOk});
  // The body is 1 + 9 + 9 + 15 + 6 = 40 bytes, already a multiple of 4, so this covers the case
  // without padding.
  EXPECT_EQ(serialized(set), cat({headers(0x1000, 0x1001, 257, 40, 0), body}));
}

TEST(OpalCommand, TooLittleRoomWritesNothing) {
  CCmdEndSession end(1, 2, 3);
  // One byte short of the 60 that an end of session takes.
  Bytes buf(59, 0xEE);
  EXPECT_EQ(end.SerializeComPacket(buf.data(), buf.size()), 0u);
  EXPECT_EQ(buf, Bytes(59, 0xEE));
}

// --- replies ---

Bytes sync_session(uint32_t hsn, uint32_t tsn, uint8_t status = 0) {
  // The body is 37 bytes: 19 for Call and the two UIDs, 12 for the list with both session numbers,
  // 6 for EndOfData and the status list. It is padded by 3.
  Bytes body = cat({{0xF8}, kSmUid, kSyncSessionUid, {0xF0, 0x84}, be32(hsn), {0x84}, be32(tsn), {0xF1},
                    {0xF9, 0xF0, status, 0x00, 0x00, 0xF1}});
  uint32_t pad = (4 - body.size() % 4) % 4;
  return cat({headers(0x1000, 0, 0, static_cast<uint32_t>(body.size()), pad), body, Bytes(pad, 0)});
}

Bytes method_reply(const Bytes& body) {
  uint32_t pad = (4 - body.size() % 4) % 4;
  // The session numbers are filled in for realism; of the headers, the parsers look at the
  // ComPacket Length alone.
  return cat({headers(0x1000, 0x1001, 257, static_cast<uint32_t>(body.size()), pad), body, Bytes(pad, 0)});
}

// The reply in an exactly sized heap buffer, so that an over-read shows under the sanitizer.
struct Received {
  // `extra_zeros` stands for the unused tail of a larger receive buffer.
  explicit Received(const Bytes& b, size_t extra_zeros = 0) : size(b.size() + extra_zeros) {
    data = std::make_unique<uint8_t[]>(size);
    std::fill(data.get(), data.get() + size, 0);
    std::copy(b.begin(), b.end(), data.get());
  }
  std::unique_ptr<uint8_t[]> data;
  size_t size;
};

TEST(OpalReply, SyncSessionGivesStatusAndParameters) {
  // The zeros after the packet must be ignored: the ComPacket Length, not the received size, ends
  // the payload.
  Received r(sync_session(257, 0x1001), 4096 - 84);
  COpalSessionResp resp(r.data.get(), r.size);
  EXPECT_EQ(resp.status(), 0);
  ASSERT_EQ(resp.payload().args().items().size(), 2u);
  // List items are held as base pointers, so the cast also proves that the second argument was
  // decoded as an atom.
  auto* tsn = dynamic_cast<const COpalDataAtom*>(resp.payload().args().items()[1].get());
  ASSERT_NE(tsn, nullptr);
  EXPECT_EQ(tsn->integer_value(), 0x1001u);

  Received refused(sync_session(257, 0, 0x01));
  // A status sent by the device is passed through as it is, here 1.
  EXPECT_EQ(COpalSessionResp(refused.data.get(), refused.size).status(), 1);
}

TEST(OpalReply, UnreadableRepliesCountAsFail) {
  Bytes good = sync_session(257, 0x1001);
  Bytes no_call = good;
  // Byte 56 is the first after the headers, where the Call token belongs.
  no_call[56] = 0x00;
  Bytes no_end_of_data = good;
  no_end_of_data[56 + 1 + 9 + 9 + 1 + 5 + 5 + 1] = 0x00;  // the F9 after the parameter list
  Bytes beyond = good;
  beyond[16] = 0x00;
  beyond[17] = 0x01;  // ComPacket Length 65536+ while 84 bytes arrive
  Bytes short_length = good;
  // Length 20 gives 20 + 20 = 40 bytes in total, less than the 56 of the headers.
  short_length[19] = 20;  // shorter than the headers
  // 0xC1 announces 0xC1 - 0xA0 = 33 value bytes, but the ComPacket covers 40 payload bytes and
  // just 19 of them follow the prefix.
  Bytes oversized = cat({headers(0x1000, 0, 0, 40, 0), {0xF8}, kSmUid, kSyncSessionUid, {0xF0, 0xC1},
                         Bytes(15, 0x55), {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}});
  Bytes headers_only(good.begin(), good.begin() + 40);
  struct Case {
    const char* what;
    Bytes reply;
  } cases[] = {
      {"no Call", no_call},
      {"no EndOfData", no_end_of_data},
      {"length beyond what was received", beyond},
      {"length shorter than the headers", short_length},
      {"oversized atom", oversized},
      {"fewer bytes than the headers", headers_only},
      {"empty ComPacket (not ready)", headers(0x1000, 0, 0, 0, 0)},
  };
  // The empty ComPacket passes the length check, as its headers add up to exactly 56; it fails
  // because there is no payload to decode. The method parser refuses the replies that still begin
  // with Call because it expects a list first.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Received r(c.reply);
    EXPECT_EQ(COpalSessionResp(r.data.get(), r.size).status(), kStatusFail);
    EXPECT_EQ(COpalMethodResp(r.data.get(), r.size).status(), kStatusFail);
  }
}

TEST(OpalReply, MethodReplyNeedsEndOfDataAfterTheResults) {
  struct Case {
    const char* what;
    Bytes body;
    int status;
  } cases[] = {
      {"success", {0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0},
      {"not authorized", {0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}, 1},
      {"results kept", {0xF0, 0x05, 0xA2, 1, 2, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0},
      {"no EndOfData", {0xF0, 0xF1, 0xF0, 0x00, 0x00, 0x00, 0xF1}, kStatusFail},
      {"no result list", {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, kStatusFail},
      {"status list cut", {0xF0, 0xF1, 0xF9, 0xF0, 0x00}, kStatusFail},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Received r(method_reply(c.body));
    // In "results kept" the list holds the small value 5 and a two-byte value, so EndOfData must
    // be found after items of different widths.
    COpalMethodResp resp(r.data.get(), r.size);
    EXPECT_EQ(resp.status(), c.status);
  }
  // The ComPacket ends the payload even when more zero bytes arrived: a status list cut at the
  // packet's end is not completed from the bytes after it.
  Bytes cut = method_reply({0xF0, 0xF1, 0xF9, 0xF0});
  Received r(cut, 64);
  EXPECT_EQ(COpalMethodResp(r.data.get(), r.size).status(), kStatusFail);
}

}  // namespace
}  // namespace jolvo::opal

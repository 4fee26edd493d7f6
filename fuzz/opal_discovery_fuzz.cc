// A self-encrypting drive's side of its bring-up: the Level 0 Discovery walk (the feature
// descriptors, the SSC that decides the base ComID, the locking state), then, for a drive found
// locked, the unlock exchange the server runs (StartSession, Set of the global range,
// EndSession) over the same ComID. Input: the 2048-byte discovery reply, then one 4096-byte reply
// per later receive; what the input does not hold reads as zeros. The password is empty, so no
// PIN is derived (75000 rounds each). The lock verdict, the SSC and the base ComID (also that of
// every later transfer) must be those a walk written from the discovery layout finds in the bytes.
// Every ComPacket sent names that ComID in its own header too, and its length fields agree: the
// SubPacket's is the length of its tokens, which end with the method's status list (or are the
// one EndOfSession token), the Packet's that plus its 12-byte header and the zeros padding it to
// 4 bytes, the ComPacket's that plus the Packet's 24-byte header, all within the transfer.
// StartSession goes outside any session (both session numbers 0), and what follows it carries the
// host session StartSession named and the TPer session the SyncSession reply gave.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "fuzz/fuzz_machine.h"
#include "jolvoserver/platform/opal_device.h"

namespace {

class ScriptedTper : public jolvo::COpalInvoker {
 public:
  ScriptedTper(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int open() override { return 0; }
  void close() override {}
  int security_send(uint32_t, const uint8_t* buffer, uint32_t length, uint8_t, uint16_t comid) override {
    comids.insert(comid);
    sent.emplace_back(buffer, buffer + length);
    if (length < kKept) sent.back().resize(kKept);
    sent_lengths.push_back(length);
    return 0;
  }
  int security_recv(uint32_t, uint8_t* buffer, uint32_t length, uint8_t, uint16_t comid) override {
    if (at_ > 0) comids.insert(comid);
    std::memset(buffer, 0, length);
    const size_t n = std::min<size_t>(length, size_ - at_);
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    received.emplace_back(buffer, buffer + std::min<uint32_t>(length, kKept));
    received.back().resize(kKept);
    return 0;
  }

  // The bytes kept of each transfer received, and the least kept of one sent (zeros past its end).
  static constexpr uint32_t kKept = 128;
  // ComIDs of every transfer after the discovery
  std::set<uint16_t> comids;
  std::vector<std::vector<uint8_t>> sent, received;  // whole sends; the first kKept bytes received
  std::vector<uint32_t> sent_lengths;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// What the discovery reply says: the descriptors from byte 48 while a descriptor's length byte
// is not 0, it lies below the header's length (bytes 0-3, big-endian) and within the reply. The
// Locking data (code 0x0002) keeps 12 bytes, the SSC data 16 (0x0100), 4 (0x0200) and 16 (0x0203)
// bytes, each descriptor over the last one of its code; the highest SSC code found is the SSC.
struct Discovered {
  uint16_t ssc = 0;
  uint16_t comid = 0;
  bool locked = false;
};

Discovered discovered(const uint8_t* input, size_t size) {
  uint8_t reply[2048] = {};
  std::memcpy(reply, input, std::min(size, sizeof reply));
  const uint32_t length = uint32_t{reply[0]} << 24 | uint32_t{reply[1]} << 16 | uint32_t{reply[2]} << 8 | reply[3];
  uint8_t locking[12] = {}, enterprise[16] = {}, opal1[4] = {}, opal2[16] = {};
  Discovered d;
  for (size_t at = 48; at + 4 <= sizeof reply && at < length && reply[at + 3] != 0;) {
    const size_t n = reply[at + 3];
    if (at + 4 + n > sizeof reply) break;
    const uint16_t code = static_cast<uint16_t>(reply[at] << 8 | reply[at + 1]);
    uint8_t* field = code == 0x0002 ? locking : code == 0x0100 ? enterprise : code == 0x0200 ? opal1 : code == 0x0203 ? opal2 : nullptr;
    const size_t width = code == 0x0002 ? 12 : code == 0x0200 ? 4 : 16;
    if (field) std::memcpy(field, reply + at + 4, std::min(n, width));
    if (field && code != 0x0002) d.ssc = std::max(d.ssc, code);
    at += 4 + n;
  }
  const uint8_t* ssc_data = d.ssc == 0x0100 ? enterprise : d.ssc == 0x0200 ? opal1 : d.ssc == 0x0203 ? opal2 : nullptr;
  if (ssc_data) d.comid = static_cast<uint16_t>(ssc_data[0] << 8 | ssc_data[1]);
  d.locked = ssc_data && (locking[0] & 0x02) && (locking[0] & 0x04);
  return d;
}

[[noreturn]] void fail(const char* what, unsigned got, unsigned want) {
  std::fprintf(stderr, "opal discovery: %s is %u, not %u\n", what, got, want);
  std::abort();
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The unsigned integer atom at `at` of a token stream, as a tiny atom (below 0x40) or a short one
// of 1 to 8 bytes (0x81 to 0x88), with `at` moved behind it; nothing for any other token.
std::optional<uint64_t> integer_atom(const std::vector<uint8_t>& t, size_t& at) {
  if (at >= t.size()) return std::nullopt;
  const uint8_t b = t[at];
  if (b < 0x40) return ++at, b;
  if (b < 0x81 || b > 0x88 || at + 1 + (b - 0x80u) > t.size()) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 1; i <= b - 0x80u; ++i) v = v << 8 | t[at + i];
  at += 1 + (b - 0x80u);
  return v;
}

// The first and second arguments of the method call at byte 56 (behind the three headers): the
// call token, two byte-sequence atoms (the invoking UID and the method UID), a list's start.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> call_arguments(const std::vector<uint8_t>& t) {
  size_t at = 56;
  if (t[at++] != 0xF8) return {};
  for (int uid = 0; uid < 2; ++uid) {
    if (t[at] < 0xA1 || t[at] > 0xAF) return {};
    at += 1 + (t[at] - 0xA0u);
  }
  if (t[at++] != 0xF0) return {};
  auto first = integer_atom(t, at);
  if (!first) return {};
  return {first, integer_atom(t, at)};
}

// The length fields of a ComPacket sent in a transfer of `length` bytes.
void check_lengths(const std::vector<uint8_t>& p, uint32_t length) {
  constexpr uint32_t kHeaders = 56;
  if (length < kHeaders) fail("a transfer's length", length, kHeaders);
  const uint32_t tokens = be32(&p[52]);
  if (tokens == 0 || tokens > length - kHeaders) fail("a SubPacket's length", tokens, length - kHeaders);
  const uint32_t padded = (tokens + 3) / 4 * 4;
  if (padded > length - kHeaders) fail("a padded SubPacket's length", padded, length - kHeaders);
  if (be32(&p[40]) != 12 + padded) fail("a Packet's length", be32(&p[40]), 12 + padded);
  if (be32(&p[16]) != 24 + 12 + padded) fail("a ComPacket's length", be32(&p[16]), 24 + 12 + padded);
  const uint8_t* end = &p[kHeaders + tokens];
  // A method call ends with EndOfData and its status list [0 0 0]; a session's end is one token.
  constexpr uint8_t kStatus[] = {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  const bool ends = (tokens == 1 && end[-1] == 0xFA) ||
                    (tokens >= sizeof kStatus && std::equal(end - sizeof kStatus, end, kStatus));
  if (!ends) fail("the last token before a SubPacket's length", end[-1], 0xF1);
  for (uint32_t i = tokens; i < padded; ++i)
    if (p[kHeaders + i] != 0) fail("a SubPacket's padding byte", p[kHeaders + i], 0);
}

// The ComPacket headers the device sent.
void check_packets(const ScriptedTper& transfers, uint16_t comid) {
  for (size_t i = 0; i < transfers.sent.size(); ++i) {
    const auto& p = transfers.sent[i];
    if ((p[4] << 8 | p[5]) != comid) fail("a ComPacket's ComID", p[4] << 8 | p[5], comid);
    if ((p[6] << 8 | p[7]) != 0) fail("a ComPacket's ComID extension", p[6] << 8 | p[7], 0);
    check_lengths(p, transfers.sent_lengths[i]);
  }
  if (transfers.sent.empty()) return;
  const auto& start = transfers.sent[0];
  if (be32(&start[20]) != 0) fail("StartSession's TPer session number", be32(&start[20]), 0);
  if (be32(&start[24]) != 0) fail("StartSession's host session number", be32(&start[24]), 0);
  const std::optional<uint64_t> hsn = call_arguments(start).first;
  if (!hsn) {
    std::fprintf(stderr, "opal discovery: StartSession names no host session\n");
    std::abort();
  }
  // SyncSession is [HSN, TSN, ...]; where the TSN is a plain integer, it is the session's.
  std::optional<uint64_t> tsn;
  if (transfers.received.size() >= 2) tsn = call_arguments(transfers.received[1]).second;
  for (size_t i = 1; i < transfers.sent.size(); ++i) {
    const auto& p = transfers.sent[i];
    if (be32(&p[24]) != *hsn) fail("a session's host session number", be32(&p[24]), static_cast<unsigned>(*hsn));
    const uint32_t want = tsn ? static_cast<uint32_t>(*tsn) : be32(&transfers.sent[1][20]);
    if (be32(&p[20]) != want) fail("a session's TPer session number", be32(&p[20]), want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  auto tper = std::make_unique<ScriptedTper>(data, size);
  ScriptedTper& transfers = *tper;
  jolvo::CJolvoOpalDevice device(std::move(tper), 0);
  if (device.Discovery0() != 0) return 0;
  const Discovered want = discovered(data, size);
  if (device.ssc_code() != want.ssc) fail("SSC", device.ssc_code(), want.ssc);
  if (device.GetBaseComId() != want.comid) fail("base ComID", device.GetBaseComId(), want.comid);
  if (device.IsLocked() != want.locked) fail("locked", device.IsLocked(), want.locked);
  if (device.IsLocked()) device.UnlockGlobalRange("");
  for (uint16_t comid : transfers.comids)
    if (comid != want.comid) fail("a transfer's ComID", comid, want.comid);
  check_packets(transfers, want.comid);
  return 0;
}

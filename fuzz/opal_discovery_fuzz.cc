// A self-encrypting drive's side of its bring-up: the Level 0 Discovery walk (the feature
// descriptors, the SSC that decides the base ComID, the locking state), then, for a drive found
// locked, the unlock exchange the server runs (StartSession, Set of the global range,
// EndSession) over the same ComID. Input: the 2048-byte discovery reply, then one 4096-byte reply
// per later receive; what the input does not hold reads as zeros. The password is empty, so no
// PIN is derived (75000 rounds each). The lock verdict, the SSC and the base ComID (also that of
// every later transfer) must be those a walk written from the discovery layout finds in the bytes.
// Every ComPacket sent names that ComID in its own header too; StartSession goes outside any
// session (both session numbers 0), and what follows it carries the host session StartSession
// named and the TPer session the SyncSession reply gave.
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
    sent.emplace_back(buffer, buffer + std::min<uint32_t>(length, kKept));
    sent.back().resize(kKept);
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

  // The headers and first tokens of each transfer.
  static constexpr uint32_t kKept = 128;
  // ComIDs of every transfer after the discovery
  std::set<uint16_t> comids;
  std::vector<std::vector<uint8_t>> sent, received;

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
  std::fprintf(stderr, "opal discovery: %s %u where the reply says %u\n", what, got, want);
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

// The ComPacket headers the device sent.
void check_packets(const ScriptedTper& transfers, uint16_t comid) {
  for (auto& p : transfers.sent) {
    if ((p[4] << 8 | p[5]) != comid) fail("a ComPacket's ComID", p[4] << 8 | p[5], comid);
    if ((p[6] << 8 | p[7]) != 0) fail("a ComPacket's ComID extension", p[6] << 8 | p[7], 0);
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

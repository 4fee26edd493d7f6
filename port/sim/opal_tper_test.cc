/*
 * Drives a simulated self-encrypting drive with hand-built byte packets and checks its replies at
 * fixed offsets. Two NVMe drives are set up and the first one is given a key. A session begins
 * with a packet that carries zero session numbers. The reply names the drive's number, and later
 * packets must repeat it together with the host's 257. Lock state is checked on the live object
 * and in the machine file, so a change has to reach both.
 */
#include "port/sim/opal_tper.h"

#include <gtest/gtest.h>

#include "port/sim/builder.h"
#include "port/sim/journal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v with its high byte first. Widths above 8 serve as zero fill: with width 10 the first
// two shifts are 72 and 64, which a 64-bit value must not be shifted by, so those bytes are
// written as 0.
void be(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    size_t shift = 8 * (width - 1 - i);
    out.push_back(shift < 64 ? static_cast<uint8_t>(v >> shift) : 0);
  }
}

uint32_t be_at(const Bytes& d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | d[at + 3];
}

// The three headers take 20, 24 and 12 bytes, so the body starts at offset 56, the base of most
// offsets in these tests. Each length counts what follows its own header: a 1-byte body gets 3
// bytes of padding and the lengths 40, 16 and 1. Only the last one leaves the padding out.
Bytes packet(uint16_t comid, uint32_t tsn, uint32_t hsn, const Bytes& body) {
  size_t pad = (4 - body.size() % 4) % 4;
  Bytes p;
  be(p, 0, 4), be(p, comid, 2), be(p, 0, 10), be(p, 36 + body.size() + pad, 4);
  be(p, tsn, 4), be(p, hsn, 4), be(p, 0, 12), be(p, 12 + body.size() + pad, 4);
  be(p, 0, 8), be(p, body.size(), 4);
  p.insert(p.end(), body.begin(), body.end());
  p.insert(p.end(), pad, 0);
  p.resize(4096, 0);
  return p;
}

Bytes start_session(const Bytes* challenge) {
  Bytes b = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x02, 0xF0,
             0x84, 0, 0, 1, 1, 0xA8, 0, 0, 2, 5, 0, 0, 0, 2, 0x01};
  // The 24 covers what is added around the challenge: 4 bytes before it, 1 after it and the
  // 19-byte tail.
  b.reserve(b.size() + 24 + (challenge ? challenge->size() : 0));
  if (challenge) {
    // The length goes into a single byte, so a challenge must stay within 255 bytes. Without a
    // challenge the whole group is left out, not sent empty.
    b.insert(b.end(), {0xF2, 0x00, 0xD0, static_cast<uint8_t>(challenge->size())});
    b.insert(b.end(), challenge->begin(), challenge->end());
    b.push_back(0xF3);
  }
  b.insert(b.end(), {0xF2, 0x03, 0xA8, 0, 0, 0, 9, 0, 1, 0, 1, 0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
  return b;
}

const Bytes kUnlock = {0xF8, 0xA8, 0, 0, 8, 2, 0, 0, 0, 1, 0xA8, 0, 0, 0, 6, 0, 0, 0, 0x17, 0xF0, 0xF2, 0x01, 0xF0,
                       0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00, 0xF3, 0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};

class OpalTperTest : public ::testing::Test {
 protected:
  static sim::MachineBuilder builder() {
    sim::MachineBuilder b;
    b.add_nvme(sim::NvmeSpec{.id = "nvme0", .bdf = "0000:5e:00.0", .serial = "S0"});
    b.add_nvme(sim::NvmeSpec{.id = "nvme1", .bdf = "0000:5f:00.0", .serial = "S1"});
    EXPECT_TRUE(sim::set_sed(b.state(), "nvme0", sim::OpalSpec{.opal1 = true, .key = "secret"}));
    return b;
  }
  // Members are initialised in this order: the machine has to exist before the drive is looked up
  // in it.
  sim::TestMachine m{builder()};
  sim::OpalTper& tper = *sim::opal_tper("nvme0");
  Bytes pin = sim::opal_pin_from_key("secret");

  // Both calls must report 0 even when the drive refuses the request, because a refusal is told
  // only inside the reply bytes.
  Bytes exchange(const Bytes& sent, uint16_t comid = 0x1000) {
    EXPECT_EQ(tper.security_send(1, comid, sent), 0u);
    Bytes out;
    EXPECT_EQ(tper.security_recv(1, comid, 4096, out), 0u);
    return out;
  }
  // Reads the file instead of the object, so it sees only what was really saved.
  bool locked_on_file() {
    auto s = sim::read_machine_file(m.folder());
    return s["nvme"][0]["opal"]["read_locked"].get<bool>() && s["nvme"][0]["opal"]["write_locked"].get<bool>();
  }
};

TEST_F(OpalTperTest, DiscoveryAdvertisesLockingAndBothSsc) {
  EXPECT_EQ(sim::opal_tper("nvme1"), nullptr);
  Bytes d;
  ASSERT_EQ(tper.security_recv(1, 1, 2048, d), 0u);
  ASSERT_EQ(d.size(), 2048u);
  // The length leaves out its own four bytes: the descriptors end at 120, so 116 is expected.
  uint32_t length = be_at(d, 0);
  // TPer, Locking, Opal 1.0, Opal 2.0 descriptors after the 48-byte header.
  EXPECT_EQ(length + 4, 48u + 16 + 16 + 20 + 20);
  EXPECT_EQ(d[48 + 16], 0x00);
  EXPECT_EQ(d[48 + 17], 0x02);
  EXPECT_EQ(d[48 + 20], 0x07);  // supported, enabled, locked
  // The third descriptor starts at 48 + 32 = 80 and the fourth 20 bytes later at 100. Bytes 104
  // and 105 give 0x1000, the ComID that exchange uses.
  EXPECT_EQ((Bytes{d[80], d[81], d[84], d[85]}), (Bytes{0x02, 0x00, 0x07, 0xFE}));
  EXPECT_EQ((Bytes{d[100], d[101], d[104], d[105]}), (Bytes{0x02, 0x03, 0x10, 0x00}));
}

TEST_F(OpalTperTest, RightPinUnlocksAndTheStatePersists) {
  Bytes r = exchange(packet(0x1000, 0, 0, start_session(&pin)));
  // SyncSession: ... F0 84 HSN 84 TSN F1 F9 F0 00 ...
  ASSERT_EQ(r[56], 0xF8);
  ASSERT_EQ(r[75], 0xF0);
  EXPECT_EQ(be_at(r, 77), 257u);
  // The number follows the host's four bytes and one 0x84 token: 77 + 4 + 1 = 82. The closing F1
  // F9 F0 then puts the status at 89.
  uint32_t tsn = be_at(r, 82);
  EXPECT_EQ(r[89], 0x00);
  EXPECT_EQ(tper.open_sessions(), 1u);

  r = exchange(packet(0x1000, tsn, 257, kUnlock));
  EXPECT_EQ((Bytes(r.begin() + 56, r.begin() + 64)), (Bytes{0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}));
  EXPECT_FALSE(tper.data_locked());
  EXPECT_FALSE(locked_on_file());

  // A lone 0xFA ends the session and is answered by the same byte.
  r = exchange(packet(0x1000, tsn, 257, {0xFA}));
  EXPECT_EQ(r[56], 0xFA);
  EXPECT_EQ(tper.open_sessions(), 0u);

  // A new process sees the same drive; a power cycle locks it again.
  sim::Machine::use(m.folder());
  // Looked up again after the switch, since the fixture's reference was taken from the machine as
  // first loaded.
  sim::OpalTper* again = sim::opal_tper("nvme0");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->data_locked());
  again->power_cycle();
  EXPECT_TRUE(again->data_locked());
  EXPECT_TRUE(locked_on_file());
}

TEST_F(OpalTperTest, WrongOrMissingPinIsRefusedWithoutSession) {
  // Differs from the real key only in the case of one letter, which must be enough to be refused.
  Bytes wrong = sim::opal_pin_from_key("Secret");
  for (const Bytes* challenge : {static_cast<const Bytes*>(&wrong), static_cast<const Bytes*>(nullptr)}) {
    Bytes r = exchange(packet(0x1000, 0, 0, start_session(challenge)));
    // A refusal has an empty list, F0 F1, where a success carries its numbers, so the status moves
    // up to body offset 23.
    EXPECT_EQ(r[56 + 19], 0xF0);
    EXPECT_EQ(r[56 + 20], 0xF1);
    EXPECT_EQ(r[56 + 23], 0x01);  // NOT_AUTHORIZED
  }
  EXPECT_EQ(tper.open_sessions(), 0u);
  // A Set outside any session is dropped: nothing to receive but an empty ComPacket.
  Bytes r = exchange(packet(0x1000, 0x1001, 257, kUnlock));
  EXPECT_EQ(be_at(r, 16), 0u);
  EXPECT_TRUE(tper.data_locked());
  for (auto& line : sim::journal("opal").lines()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST_F(OpalTperTest, RefusesUnknownComIdAndProtocol) {
  Bytes p = packet(0x1000, 0, 0, start_session(&pin));
  // The packet itself is good and has the right pin, so only the ComID or the protocol can cause
  // error 87, the invalid parameter code.
  EXPECT_EQ(tper.security_send(1, 0x2000, p), 87u);
  EXPECT_EQ(tper.security_send(2, 0x1000, p), 87u);
  EXPECT_EQ(tper.open_sessions(), 0u);
}

TEST_F(OpalTperTest, HooksSpoilReplies) {
  tper.fault_next_reply(sim::OpalReplyFault::Empty);
  Bytes r = exchange(packet(0x1000, 0, 0, start_session(&pin)));
  EXPECT_EQ(be_at(r, 16), 0u);
  EXPECT_EQ(tper.open_sessions(), 1u);  // processed, only the answer is not there yet

  tper.fault_next_reply(sim::OpalReplyFault::BadLength);
  r = exchange(packet(0x1000, 0, 0, start_session(&pin)));
  EXPECT_GT(be_at(r, 16), 4096u);

  // Cut at 60, the reply still has byte 56, but byte 65 reads as zero.
  tper.fault_next_reply(sim::OpalReplyFault::Truncated, 60);
  r = exchange(packet(0x1000, 0, 0, start_session(&pin)));
  EXPECT_EQ(r[56], 0xF8);
  EXPECT_EQ(r[65], 0x00);  // was the last byte of the Session Manager UID

  tper.set_start_session_status(0x12);
  r = exchange(packet(0x1000, 0, 0, start_session(&pin)));
  EXPECT_EQ(r[56 + 23], 0x12);
}

}  // namespace

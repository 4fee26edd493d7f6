/*
 * Turns TCG method calls into ComPackets and received ComPackets back into a status and values. A
 * command's build() fills the payload; SerializeComPacket then measures the body, writes the 56
 * header bytes around that size, and lets the virtual encode_body and write_padding fill in the
 * rest. In the other direction the base parse copies the ComPacket, and the derived parsers decode
 * from that copy, so the receive buffer is not needed afterwards. A reply that cannot be read ends
 * with the status FAIL.
 */
#include "jolvoserver/platform/opal_command.h"

namespace jolvo::opal {
namespace {

// Big-endian: 0x1001 with width 4 gives 00 00 10 01. Bits above the width are dropped.
void put_be(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// The bytes are widened to uint32_t first, because a uint8_t shifted by 24 as a signed int could
// reach the sign bit.
uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// --- commands ---

COpalCommand::COpalCommand(uint32_t hsn, uint32_t tsn, uint16_t comid) : comid_(comid), hsn_(hsn), tsn_(tsn) {}

size_t COpalCommand::encode_body(uint8_t* buffer, size_t room) const { return payload_.encode(buffer, room); }

size_t COpalCommand::write_padding(uint8_t* buffer) const {
  for (size_t i = 0; i < padding_; ++i) buffer[i] = 0;
  return padding_;
}

size_t COpalCommand::body_size() const { return payload_.size(); }

void COpalCommand::begin_call(OpalUid invoking, OpalMethod method) {
  // Clearing first lets build() be called again without piling up arguments. It also resets the
  // status list to three zeros, as a command sends it.
  payload_.clear();
  invoking_ = invoking;
  method_ = method;
  payload_.invoking() = COpalDataAtom(uid(invoking));
  payload_.method() = COpalDataAtom(uid(method));
}

size_t COpalCommand::SerializeComPacket(uint8_t* buffer, size_t room) {
  size_t body = body_size();
  // Rounds the body up to a multiple of 4: 91 needs 1, 54 needs 2, 40 needs 0. The outer % turns a
  // result of 4 into 0.
  size_t pad = (4 - body % 4) % 4;
  size_t packet = 12 + body + pad;
  size_t total = kHeaderBytes + body + pad;
  // Tested before any member changes, so after a refusal the padding and total lengths still
  // describe the previous success.
  if (buffer == nullptr || room < total) return 0;
  // Must be stored before write_padding, which reads it.
  padding_ = pad;
  total_ = total;

  uint8_t* p = buffer;
  // ComPacket header.
  put_be(p + 0, 0, 4);
  put_be(p + 4, comid_, 2);
  put_be(p + 6, 0, 2);
  put_be(p + 8, 0, 4);   // OutstandingData
  put_be(p + 12, 0, 4);  // MinTransfer
  // The ComPacket and Packet lengths include the padding, the SubPacket length does not. For the
  // one-byte end of session: SubPacket 1, Packet 12 + 1 + 3 = 16, ComPacket 16 + 24 = 40.
  put_be(p + 16, packet + 24, 4);
  // Packet header.
  put_be(p + 20, tsn_, 4);
  put_be(p + 24, hsn_, 4);
  put_be(p + 28, 0, 4);  // SeqNumber
  put_be(p + 32, 0, 2);
  put_be(p + 34, 0, 2);  // AckType
  put_be(p + 36, 0, 4);  // Acknowledgement
  put_be(p + 40, packet, 4);
  // SubPacket header: data kind.
  put_be(p + 44, 0, 6);
  put_be(p + 50, 0, 2);
  put_be(p + 52, body, 4);

  size_t written = encode_body(p + kHeaderBytes, room - kHeaderBytes);
  write_padding(p + kHeaderBytes + written);
  return total;
}

// Session numbers are 0 because no session exists yet.
CCmdStartSession::CCmdStartSession(uint16_t comid) : COpalCommand(0, 0, comid) {}

void CCmdStartSession::build(uint32_t host_session, const Uid& sp, bool write, const uint8_t* challenge,
                             size_t challenge_length, const Uid& authority) {
  begin_call(OpalUid::SessionManager, OpalMethod::StartSession);
  COpalList& args = payload_.args();
  args.add(COpalDataAtom::integer(COpalDataAtom::kUint4, host_session));
  args.add(COpalDataAtom(sp));
  args.add(COpalDataAtom::small(write ? 1 : 0));
  if (challenge != nullptr && challenge_length > 0) {
    COpalDataAtom value(challenge, challenge_length);
    args.add(COpalNamePair(COpalDataAtom::small(0), value));
  }
  args.add(COpalNamePair(COpalDataAtom::small(3), COpalDataAtom(authority)));
}

CLockGlobalRange::CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t comid) : COpalCommand(hsn, tsn, comid) {
  invoking_ = OpalUid::LockingGlobalRange;
  method_ = OpalMethod::Set;
}

void CLockGlobalRange::build(uint8_t read_locked, uint8_t write_locked) {
  begin_call(OpalUid::LockingGlobalRange, OpalMethod::Set);
  COpalList values;
  values.add(COpalNamePair(COpalDataAtom::small(7), COpalDataAtom::small(read_locked)));
  values.add(COpalNamePair(COpalDataAtom::small(8), COpalDataAtom::small(write_locked)));
  // The pair clones `values`, so the local list may go out of scope. Both flags travel in one list
  // nested under name 1.
  payload_.args().add(COpalNamePair(COpalDataAtom::small(1), values));
}

CCmdEndSession::CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t comid) : COpalCommand(hsn, tsn, comid) {}

// Ending a session is a bare token, not a method call, so the payload is left out.
size_t CCmdEndSession::encode_body(uint8_t* buffer, size_t room) const {
  if (room < 1) return 0;
  buffer[0] = kEndOfSession;
  return 1;
}

size_t CCmdEndSession::write_padding(uint8_t*) const { return 0; }

// Must match what encode_body writes, since the header lengths are computed from it.
size_t CCmdEndSession::body_size() const { return 1; }

// --- responses ---

COpalResponse::~COpalResponse() { wipe(copy_.data(), copy_.size()); }

size_t COpalResponse::parse(const uint8_t* received, size_t received_length) {
  copy_.clear();
  if (received == nullptr || received_length < kHeaderBytes) return 0;
  // The Length field leaves out the first 20 bytes. In 32 bits a Length of 0xFFFFFFFF plus 20
  // would wrap to 19; in 64 bits it fails the check below.
  uint64_t length = uint64_t{get_be32(received + 16)} + 20;
  // A length beyond what arrived, or too short for the headers, makes the reply unreadable.
  if (length > received_length || length < kHeaderBytes) return 0;
  copy_.assign(received, received + length);
  return copy_.size();
}

COpalSessionResp::COpalSessionResp(const uint8_t* received, size_t received_length) {
  // During construction this resolves to this class's own parse, and payload_ is already built.
  parse(received, received_length);
}

size_t COpalSessionResp::parse(const uint8_t* received, size_t received_length) {
  payload_.clear();
  // payload_ was cleared first, so this return leaves the status at FAIL. payload_length()
  // subtracts the header size, so it may be used only after this succeeds.
  if (COpalResponse::parse(received, received_length) == 0) return 0;
  if (payload_.parse(payload_bytes(), payload_length()) == 0) {
    payload_.clear();
    return 0;
  }
  return copy_.size();
}

COpalMethodResp::COpalMethodResp(const uint8_t* received, size_t received_length) {
  parse(received, received_length);
}

size_t COpalMethodResp::parse(const uint8_t* received, size_t received_length) {
  result_.clear();
  status_.clear();
  if (COpalResponse::parse(received, received_length) == 0) return 0;
  const uint8_t* p = payload_bytes();
  size_t n = payload_length();
  size_t used = result_.parse(p, n);
  // `used` is compared with `n` before p[used] is read, as the list may end exactly at the
  // payload's end.
  if (used == 0 || used >= n || p[used] != kEndOfData) {
    result_.clear();
    return 0;
  }
  ++used;
  // On failure the status is FAIL but the results stay readable, so look at status() before using
  // result().
  if (status_.parse(p + used, n - used) == 0) return 0;
  return copy_.size();
}

}  // namespace jolvo::opal

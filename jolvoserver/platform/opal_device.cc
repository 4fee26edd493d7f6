/*
 * Reads a drive's discovery reply and uses it to unlock the global range in one session.
 * Discovery0() has to come first: it fills the descriptors that supply the lock bits and the ComID
 * for later commands. The unlock then runs StartSession, Set and EndSession, each as one send and
 * one receive through exchange(). Transport errors come back as return values, while the drive's
 * verdict on a method is left in last_status_, so a caller of StartSession() must check both.
 */
#include "jolvoserver/platform/opal_device.h"

#include <algorithm>
#include <cstring>

#include "jolvoserver/platform/opal_command.h"
#include "jolvoserver/platform/opal_hash.h"
#include "jolvoserver/platform/opal_uid.h"
#include "port/os/env.h"

namespace jolvo {
namespace {

using namespace opal;

constexpr uint8_t kProtocol = 1;
constexpr uint16_t kDiscoveryComId = 1;
constexpr uint32_t kDiscoveryLength = 2048;
constexpr uint32_t kTransferLength = 4096;

// A 4096-byte exchange buffer that never outlives its contents: it held the challenge.
struct Buffer {
  std::array<uint8_t, kTransferLength> bytes{};
  ~Buffer() { wipe(bytes.data(), bytes.size()); }
};

}  // namespace

CJolvoOpalDevice::CJolvoOpalDevice(std::unique_ptr<COpalInvoker> transport, uint32_t drive_index)
    : drive_index_(drive_index), transport_(std::move(transport)) {
  if (transport_) transport_->open();
}

CJolvoOpalDevice::~CJolvoOpalDevice() = default;

// Old results go before the transfer, so after a failed receive the drive counts as not locked and
// its ComID is 0.
int CJolvoOpalDevice::Discovery0() {
  locking_ = {};
  locking_found_ = false;
  enterprise_ = {};
  opal1_ = {};
  opal2_ = {};
  ssc_code_ = 0;
  std::array<uint8_t, kDiscoveryLength> d{};
  int r = transport_->security_recv(drive_index_, d.data(), kDiscoveryLength, kProtocol, kDiscoveryComId);
  if (r != 0) return r;
  uint32_t length = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  // Whatever the header claims, the walk stays within the bytes received.
  size_t offset = 48;
  // Descriptors start at 48 and take 4 + n bytes, so a 12-byte one there puts the next at 64. A
  // data length of 0 ends the walk, which also stops it in the zero fill behind a short reply.
  while (offset + 4 <= d.size() && offset < length && d[offset + 3] != 0) {
    uint16_t code = static_cast<uint16_t>((d[offset] << 8) | d[offset + 1]);
    size_t n = d[offset + 3];
    if (offset + 4 + n > d.size()) break;
    const uint8_t* data = d.data() + offset + 4;
    // Longer descriptors are cut to the field, and shorter ones leave the zeros set above in the
    // rest of it.
    auto keep = [&](auto& field) { std::memcpy(field.data(), data, std::min(n, field.size())); };
    switch (code) {
      case 0x0002:
        keep(locking_);
        locking_found_ = true;
        break;
      case 0x0100: keep(enterprise_); break;
      case 0x0200: keep(opal1_); break;
      case 0x0203: keep(opal2_); break;
      default: break;
    }
    // The highest code wins whatever the order in the reply, so 0x0203 is preferred to 0x0200.
    if ((code == 0x0100 || code == 0x0200 || code == 0x0203) && code > ssc_code_) ssc_code_ = code;
    offset += 4 + n;
  }
  return 0;
}

uint16_t CJolvoOpalDevice::GetBaseComId() const {
  const uint8_t* p = nullptr;
  switch (ssc_code_) {
    case 0x0100: p = enterprise_.data(); break;
    case 0x0200: p = opal1_.data(); break;
    case 0x0203: p = opal2_.data(); break;
    default: return 0;
  }
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Both bits must be set: 0x07 is locked, while 0x03 and 0x05 are not. Without a known SSC there is
// no ComID to unlock with, so the answer is false.
bool CJolvoOpalDevice::IsLocked() const {
  bool ssc = ssc_code_ == 0x0100 || ssc_code_ == 0x0200 || ssc_code_ == 0x0203;
  return ssc && (locking_[0] & 0x02) && (locking_[0] & 0x04);
}

int CJolvoOpalDevice::exchange(COpalCommand& command, std::array<uint8_t, 4096>& buffer) {
  uint16_t comid = GetBaseComId();
  std::fill(buffer.begin(), buffer.end(), 0);
  command.SerializeComPacket(buffer.data(), buffer.size());
  int r = transport_->security_send(drive_index_, buffer.data(), kTransferLength, kProtocol, comid);
  // Cleared before the error check and the receive, so the request does not stay in the buffer or
  // show through behind a short reply.
  std::fill(buffer.begin(), buffer.end(), 0);
  if (r != 0) return r;
  os::Sleep(50);
  return transport_->security_recv(drive_index_, buffer.data(), kTransferLength, kProtocol, comid);
}

int CJolvoOpalDevice::StartSession(uint32_t& tsn, uint32_t hsn, const Uid& sp, bool write,
                                   std::optional<std::string_view> password) {
  tsn = 0;
  CCmdStartSession command(GetBaseComId());
  std::array<uint8_t, kOpalPinLength> challenge{};
  bool with_challenge = password && !password->empty();
  if (with_challenge) {
    const std::array<uint8_t, kOpalPinSaltLength> salt{};
    COpalPwdHash_Win32 hasher;
    if (hasher.HashPassword(password->data(), password->size(), kOpalPinIterations, salt.data(), salt.size(),
                            challenge.data(), challenge.size()) != 0) {
      // Nothing is sent: the session counts as refused.
      last_status_ = kStatusFail;
      return 0;
    }
  }
  command.build(hsn, sp, write, with_challenge ? challenge.data() : nullptr, with_challenge ? challenge.size() : 0,
                uid(OpalUid::Admin1));
  wipe(challenge.data(), challenge.size());

  Buffer buffer;
  int r = exchange(command, buffer.bytes);
  // Placed ahead of the error return so that it also happens when the transport fails.
  command.payload().clear();  // the challenge atom
  if (r != 0) return r;

  COpalSessionResp reply(buffer.bytes.data(), buffer.bytes.size());
  last_status_ = reply.status();
  if (last_status_ == 0) {
    const auto& params = reply.payload().args().items();
    // SyncSession is [HSN, TSN, ...]: a TPer may well give our own number back.
    auto* second = params.size() >= 2 ? dynamic_cast<const COpalDataAtom*>(params[1].get()) : nullptr;
    // Taken by position: in the reply [257, 257] a search for a number other than hsn would find
    // nothing.
    if (second && second->is_integer()) {
      tsn = static_cast<uint32_t>(second->integer_value());
    } else {
      for (auto& p : params)
        if (auto* a = dynamic_cast<const COpalDataAtom*>(p.get()); a && a->is_integer() && a->integer_value() != hsn)
          tsn = static_cast<uint32_t>(a->integer_value());
    }
  }
  return 0;
}

void CJolvoOpalDevice::EndSession(uint32_t hsn, uint32_t tsn) {
  CCmdEndSession command(hsn, tsn, GetBaseComId());
  Buffer buffer;
  exchange(command, buffer.bytes);
}

int CJolvoOpalDevice::UnlockGlobalRange(std::string_view password) {
  uint32_t tsn = 0;
  int r = StartSession(tsn, kHostSession, uid(OpalUid::LockingSp), true, password);
  if (r != 0) return r;
  // The transfer worked but the drive refused, so there is no session to end.
  if (last_status_ != 0) return kNoSession;

  CLockGlobalRange set(kHostSession, tsn, GetBaseComId());
  set.build(0, 0);
  int result;
  {
    Buffer buffer;
    result = exchange(set, buffer.bytes);
    if (result == 0) {
      COpalMethodResp reply(buffer.bytes.data(), buffer.bytes.size());
      last_status_ = reply.status();
      if (last_status_ != 0) result = kSetRefused;
    }
  }
  // Runs after a refused or failed Set too, so that the session is not left open; the Set's result
  // is still the one returned.
  EndSession(kHostSession, tsn);
  return result;
}

}  // namespace jolvo

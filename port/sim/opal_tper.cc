/*
 * Plays the drive's side of the Opal exchange for simulated NVMe controllers. OpalModule::load
 * builds one OpalTper for each controller entry with an "opal" object and hands the kernel driver
 * a responder that forwards to it. A send is parsed by handle(), which leaves at most one reply
 * per ComID in pending_; a later receive collects it, so the order is send, then receive. Lock
 * changes go into opal_ and through persist() into the machine state. The public methods that
 * touch this state take mutex_, while handle(), discovery() and persist() expect it to be held
 * already.
 */
#include "port/sim/opal_tper.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "port/os/types.h"
#include "port/sim/control_args.h"
#include "port/sim/journal.h"
#include "port/sim/kernel_driver.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Uid8 = std::array<uint8_t, 8>;

// UIDs are kept in wire order, so is_uid() and put_uid() use them byte by byte with no swapping.
constexpr Uid8 kSmUid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid8 kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid8 kSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid8 kLockingSp = {0, 0, 2, 5, 0, 0, 0, 2};
constexpr Uid8 kAdmin1 = {0, 0, 0, 9, 0, 1, 0, 1};
constexpr Uid8 kAnybody = {0, 0, 0, 9, 0, 0, 0, 1};
constexpr Uid8 kGlobalRange = {0, 0, 8, 2, 0, 0, 0, 1};
constexpr Uid8 kSet = {0, 0, 0, 6, 0, 0, 0, 0x17};

// Method status codes.
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kNotAuthorized = 0x01;
constexpr uint8_t kInvalidParameter = 0x0C;

std::string to_hex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

// Takes two digits at a time, so "0aff" gives 0A FF and an odd last digit is dropped. std::stoul
// throws when a pair does not start with a number.
Bytes from_hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Big-endian read without a bounds check: the caller must know that at + width lies inside d. A
// width above 4 would push the high bytes out of the result.
uint32_t be(std::span<const uint8_t> d, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | d[at + i];
  return v;
}

// Writes the low `width` bytes of v, highest first. The 64-bit parameter keeps the shifts defined
// for the 6-byte reserved field in compacket().
void put_be(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
}

// --- the TPer's own reading of the token stream (the Core encodings, not a host's subset) ---

struct Value {
  // A Name from Reader holds exactly two items, which is why handle() indexes items[0] and
  // items[1] after checking the kind alone.
  enum Kind { Int, Bytes, List, Name } kind = Int;
  uint64_t i = 0;
  std::vector<uint8_t> b;
  std::vector<Value> items;  // a list's items; a name's name and value

  bool is_uid(const Uid8& u) const { return kind == Bytes && b.size() == 8 && std::equal(u.begin(), u.end(), b.begin()); }
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool at_end() const { return pos_ >= d_.size(); }
  std::optional<uint8_t> peek() const { return at_end() ? std::nullopt : std::optional<uint8_t>(d_[pos_]); }
  // At the end of the data peek() is nullopt, which differs from every token, so this returns
  // false without moving.
  bool take(uint8_t token) {
    if (peek() != token) return false;
    ++pos_;
    return true;
  }

  // Reads one atom, list or name, calling itself for nested ones. The depth limit bounds the
  // recursion on input made of list openers. After a failure the position may be inside the broken
  // value, so the reader should not be used further.
  std::optional<Value> value(int depth = 0) {
    if (at_end() || depth > 16) return std::nullopt;
    uint8_t x = d_[pos_];
    if (x == 0xF0) {
      ++pos_;
      Value v{Value::List};
      // An unterminated list still ends the loop: at the end of the data value() returns nullopt
      // and the whole list fails.
      while (!take(0xF1)) {
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      }
      return v;
    }
    if (x == 0xF2) {
      ++pos_;
      auto name = value(depth + 1);
      if (!name) return std::nullopt;
      auto val = value(depth + 1);
      if (!val || !take(0xF3)) return std::nullopt;
      Value v{Value::Name};
      v.items.push_back(std::move(*name));
      v.items.push_back(std::move(*val));
      return v;
    }
    return atom();
  }

 private:
  // Decodes by the first byte's range, each range having its own header size and length field.
  // Relies on value() having checked that a byte is there. For example 0xA8 announces 8 bytes,
  // 0x84 a 4-byte integer, and 0xD0 0x20 a 32-byte string, the size of an Admin1 PIN.
  std::optional<Value> atom() {
    uint8_t x = d_[pos_];
    size_t header, length;
    bool bytes, is_signed;
    if (x < 0x80) {  // tiny
      ++pos_;
      return Value{Value::Int, static_cast<uint64_t>(x & 0x3F)};
    } else if (x < 0xC0) {  // short
      header = 1, bytes = x & 0x20, is_signed = x & 0x10, length = x & 0x0F;
    } else if (x < 0xE0) {  // medium
      if (pos_ + 1 >= d_.size()) return std::nullopt;
      header = 2, bytes = x & 0x10, is_signed = x & 0x08, length = ((x & 0x07u) << 8) | d_[pos_ + 1];
    } else if (x < 0xE4) {  // long
      if (pos_ + 3 >= d_.size()) return std::nullopt;
      header = 4, bytes = x & 0x02, is_signed = x & 0x01, length = be(d_, pos_ + 1, 3);
    } else {
      return std::nullopt;  // a control token where a value belongs
    }
    // Must come before the iterators below are formed, as the length is the sender's claim. It is
    // at most 24 bits wide, so the sum cannot wrap. Signed integers and continued byte strings are
    // refused here too.
    if (pos_ + header + length > d_.size() || is_signed) return std::nullopt;
    Value v;
    auto first = d_.begin() + static_cast<std::ptrdiff_t>(pos_ + header);
    if (bytes) {
      v.kind = Value::Bytes;
      v.b.assign(first, first + static_cast<std::ptrdiff_t>(length));
    } else {
      // More than 8 bytes would not fit in Value::i. A length of 0 is accepted and reads as 0.
      if (length > 8) return std::nullopt;
      for (size_t k = 0; k < length; ++k) v.i = (v.i << 8) | first[static_cast<std::ptrdiff_t>(k)];
    }
    pos_ += header + length;
    return v;
  }

  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

struct Call {
  Value invoking, method, args;
};

// Call, invoking UID, method UID, argument list, EndOfData, status list [0 0 0].
std::optional<Call> read_call(Reader& r) {
  if (!r.take(0xF8)) return std::nullopt;
  Call c;
  // The declarators are evaluated left to right, so the three reads follow the stream. A failed
  // read does not stop the next ones, but the check below rejects the call if any of them failed.
  auto inv = r.value(), meth = r.value(), args = r.value();
  if (!inv || !meth || !args || args->kind != Value::List || !r.take(0xF9)) return std::nullopt;
  auto status = r.value();
  // Only the shape of the status list counts; its three values are not looked at.
  if (!status || status->kind != Value::List || status->items.size() != 3) return std::nullopt;
  c.invoking = std::move(*inv);
  c.method = std::move(*meth);
  c.args = std::move(*args);
  return c;
}

// 0xA8 is the header of a short atom holding 8 bytes, the form atom() reads back as a UID.
void put_uid(Bytes& out, const Uid8& u) {
  out.push_back(0xA8);
  out.insert(out.end(), u.begin(), u.end());
}

// The status goes out as a single raw byte, which is a valid tiny atom for codes below 0x40.
void put_status(Bytes& out, uint8_t status) {
  for (uint8_t b : {uint8_t{0xF9}, uint8_t{0xF0}, status, uint8_t{0}, uint8_t{0}, uint8_t{0xF1}}) out.push_back(b);
}

// Wraps a token stream in ComPacket (20 bytes), Packet (24) and SubPacket (12) headers. The outer
// two lengths count the padding to a multiple of 4, the innermost does not. A 37-byte SyncSession
// body gets 3 bytes of padding and the lengths 76, 52 and 37, for 96 bytes in all.
Bytes compacket(uint16_t comid, uint32_t tsn, uint32_t hsn, const Bytes& body) {
  size_t pad = (4 - body.size() % 4) % 4;
  Bytes out;
  put_be(out, 0, 4);
  put_be(out, comid, 2);
  put_be(out, 0, 2);
  put_be(out, 0, 4);
  put_be(out, 0, 4);
  bool empty = body.empty();
  put_be(out, empty ? 0 : 24 + 12 + body.size() + pad, 4);
  if (empty) return out;  // no response available: the ComPacket header alone
  put_be(out, tsn, 4);
  put_be(out, hsn, 4);
  put_be(out, 0, 4);
  put_be(out, 0, 2);
  put_be(out, 0, 2);
  put_be(out, 0, 4);
  put_be(out, 12 + body.size() + pad, 4);
  put_be(out, 0, 6);
  put_be(out, 0, 2);
  put_be(out, body.size(), 4);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), pad, 0);
  return out;
}

// The result points into `state` and is good only until that array changes. The contains() check
// keeps operator[] from adding a null "nvme" entry.
json* find_nvme(json& state, const std::string& id) {
  if (!state.contains("nvme")) return nullptr;
  for (auto& n : state["nvme"])
    if (n.value("id", "") == id) return &n;
  return nullptr;
}

}  // namespace

// The salt is fixed, so the same key gives the same PIN each time, and a host deriving it this way
// can open an Admin1 session.
std::vector<uint8_t> opal_pin_from_key(std::string_view key) {
  Bytes salt(20, 0), pin(32);
  if (PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt.data(), static_cast<int>(salt.size()), 75000,
                        EVP_sha1(), static_cast<int>(pin.size()), pin.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return pin;
}

// Replaces the whole "opal" object, so settings from an earlier call do not linger. This edits
// only the given state: a running OpalTper works on its own copy, taken when it was constructed.
// The controller is looked up first, which spares the slow derivation for an unknown id.
bool set_sed(json& state, const std::string& nvme_id, const OpalSpec& spec) {
  json* n = find_nvme(state, nvme_id);
  if (!n) return false;
  Bytes pin = opal_pin_from_key(spec.key);
  (*n)["opal"] = {
      {"opal1", spec.opal1},
      {"opal2", spec.opal2},
      {"opal1_comid", spec.opal1_comid},
      {"opal2_comid", spec.opal2_comid},
      {"locking_enabled", spec.locking_enabled},
      {"read_locked", spec.locked},
      {"write_locked", spec.locked},
      {"lock_on_reset", spec.lock_on_reset},
      {"admin1_pin", to_hex(pin)},
  };
  // A plain fill of a buffer about to be freed may be optimised away; this call is not.
  OPENSSL_cleanse(pin.data(), pin.size());
  return true;
}

bool set_sed_locked(json& state, const std::string& nvme_id, bool locked) {
  json* n = find_nvme(state, nvme_id);
  // Without this check operator[] would create an "opal" object holding nothing but the two locks.
  if (!n || !n->contains("opal")) return false;
  (*n)["opal"]["read_locked"] = locked;
  (*n)["opal"]["write_locked"] = locked;
  return true;
}

bool clear_sed(json& state, const std::string& nvme_id) {
  json* n = find_nvme(state, nvme_id);
  if (!n || !n->contains("opal")) return false;
  n->erase("opal");
  return true;
}

// --- the TPer ---

OpalTper::OpalTper(Machine* machine, std::string controller_id, const json& opal)
    : machine_(machine), id_(std::move(controller_id)), opal_(opal) {
  // A missing PIN leaves pin_ empty, and handle() then refuses every Admin1 login.
  pin_ = from_hex(opal_.value("admin1_pin", ""));
}

// The mutex is not recursive, so code already holding it, such as handle(), must read opal_
// directly instead of calling these accessors.
bool OpalTper::read_locked() const {
  std::lock_guard lock(mutex_);
  return opal_.value("read_locked", false);
}

bool OpalTper::write_locked() const {
  std::lock_guard lock(mutex_);
  return opal_.value("write_locked", false);
}

bool OpalTper::locking_enabled() const {
  std::lock_guard lock(mutex_);
  return opal_.value("locking_enabled", false);
}

size_t OpalTper::open_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// Once set, the status answers each well-formed StartSession, before the SP and the PIN are looked
// at, until nullopt clears it. No session is opened, even with status 0.
void OpalTper::set_start_session_status(std::optional<uint8_t> status) {
  std::lock_guard lock(mutex_);
  start_status_ = status;
}

void OpalTper::set_set_status(std::optional<uint8_t> status) {
  std::lock_guard lock(mutex_);
  set_status_ = status;
}

// While a number is assigned next_tsn_ stands still, and it carries on from there once nullopt is
// passed.
void OpalTper::assign_tsn(std::optional<uint32_t> tsn) {
  std::lock_guard lock(mutex_);
  assigned_tsn_ = tsn;
}

// Works once: the next protocol 1 receive on a ComID other than 1 uses it up, even if no reply was
// waiting.
void OpalTper::fault_next_reply(OpalReplyFault fault, size_t keep) {
  std::lock_guard lock(mutex_);
  reply_fault_ = fault;
  reply_keep_ = keep;
}

void OpalTper::set_discovery(std::optional<std::vector<uint8_t>> raw) {
  std::lock_guard lock(mutex_);
  discovery_override_ = std::move(raw);
}

// next_tsn_ is left alone, so a counted session number from before the cycle is not handed out
// again and a host still using it finds no session.
void OpalTper::power_cycle() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
  pending_.clear();
  // An absent lock_on_reset counts as true but an absent locking_enabled as false, so a drive
  // needs locking switched on to lock here. Otherwise the locks stay as they were and nothing is
  // written.
  if (opal_.value("lock_on_reset", true) && opal_.value("locking_enabled", false)) {
    opal_["read_locked"] = true;
    opal_["write_locked"] = true;
    persist();
  }
  journal("opal").add(id_ + " power cycle");
}

// Runs with mutex_ held by the caller. Without a machine the state lives in this object alone. The
// controller is looked up anew in the state passed in, and if it is gone nothing is written.
void OpalTper::persist() {
  if (!machine_) return;
  json opal = opal_;
  std::string id = id_;
  machine_->update([&](json& state) {
    if (json* n = find_nvme(state, id)) (*n)["opal"] = opal;
  });
}

// Builds a 48-byte header followed by feature descriptors of 4 bytes plus data. With only Opal 2
// advertised that is 48 + 16 + 16 + 20 = 100 bytes, and the length field reads 96.
std::vector<uint8_t> OpalTper::discovery() const {
  if (discovery_override_) return *discovery_override_;
  Bytes d(48, 0);
  d[7] = 1;  // version
  auto feature = [&](uint16_t code, uint8_t version, Bytes data) {
    put_be(d, code, 2);
    d.push_back(static_cast<uint8_t>(version << 4));
    d.push_back(static_cast<uint8_t>(data.size()));
    d.insert(d.end(), data.begin(), data.end());
  };
  feature(0x0001, 1, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // TPer: sync protocol
  // Either lock alone reports the range as locked. With locking enabled and one lock set the flag
  // byte is 0x01 | 0x02 | 0x04 = 0x07.
  bool enabled = opal_.value("locking_enabled", false);
  bool locked = opal_.value("read_locked", false) || opal_.value("write_locked", false);
  feature(0x0002, 1, {static_cast<uint8_t>(0x01 | (enabled ? 0x02 : 0) | (locked ? 0x04 : 0)), 0, 0, 0, 0, 0, 0, 0, 0, 0,
                      0, 0});
  auto ssc = [&](uint16_t code, uint8_t version, uint16_t comid) {
    Bytes data(16, 0);
    data[0] = static_cast<uint8_t>(comid >> 8);
    data[1] = static_cast<uint8_t>(comid);
    data[3] = 1;  // one ComID
    feature(code, version, data);
  };
  if (opal_.value("opal1", false)) ssc(0x0200, 1, opal_.value("opal1_comid", uint16_t{0x07FE}));
  if (opal_.value("opal2", false)) ssc(0x0203, 2, opal_.value("opal2_comid", uint16_t{0x1000}));
  // Filled in last because it depends on the features added, and it leaves out its own 4 bytes.
  uint32_t length = static_cast<uint32_t>(d.size() - 4);
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  return d;
}

// A result of 0 means only that the transfer was accepted. A malformed packet or unknown session
// also returns 0 and shows up as an empty ComPacket on the next receive.
uint32_t OpalTper::security_send(uint8_t protocol, uint16_t comid, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  // A ComID is known only while its SSC is advertised, with the same defaults as in discovery().
  bool known = (opal_.value("opal1", false) && comid == opal_.value("opal1_comid", uint16_t{0x07FE})) ||
               (opal_.value("opal2", false) && comid == opal_.value("opal2_comid", uint16_t{0x1000}));
  if (protocol != 1 || !known) {
    journal("opal").add(id_ + " send refused: protocol " + std::to_string(protocol) + " ComID " + std::to_string(comid));
    return os::ERROR_INVALID_PARAMETER;
  }
  handle(comid, data);
  return 0;
}

uint32_t OpalTper::security_recv(uint8_t protocol, uint16_t comid, uint32_t length, std::vector<uint8_t>& out) {
  std::lock_guard lock(mutex_);
  // Zero-filled first, so `out` has its full length on an error too, and a short reply is followed
  // by zeros.
  out.assign(length, 0);
  if (protocol != 1) return os::ERROR_INVALID_PARAMETER;
  Bytes reply;
  if (comid == 1) {
    reply = discovery();
  } else {
    auto it = pending_.find(comid);
    if (it != pending_.end()) {
      // A reply is handed out once, whatever length was asked for; the next receive on this ComID
      // gets the empty ComPacket.
      reply = std::move(it->second);
      pending_.erase(it);
    } else {
      reply = compacket(comid, 0, 0, {});
    }
    if (reply_fault_) {
      switch (*reply_fault_) {
        case OpalReplyFault::Empty:
          reply = compacket(comid, 0, 0, {});
          break;
        case OpalReplyFault::Truncated:
          // The bytes cut off reach the host as zeros, since `out` keeps the requested length.
          if (reply.size() > reply_keep_) reply.resize(reply_keep_);
          break;
        case OpalReplyFault::BadLength:
          // Byte 16 is the top byte of the ComPacket Length, so the claim becomes at least
          // 0x7F000000 bytes.
          if (reply.size() >= 20) reply[16] = 0x7F;
          break;
      }
      reply_fault_.reset();
    }
  }
  std::copy_n(reply.begin(), std::min<size_t>(reply.size(), length), out.begin());
  return 0;
}

void OpalTper::handle(uint16_t comid, std::span<const uint8_t> data) {
  Journal& log = journal("opal");
  std::string who = id_ + " ComID " + std::to_string(comid) + ": ";
  // A new send drops the uncollected reply first, so a packet rejected below cannot be answered
  // with the previous one's reply. The smallest packet is 20 + 24 + 12 = 56 bytes of headers, and
  // the 64-bit sums keep a length such as 0xFFFFFFFF from wrapping past the size check.
  pending_.erase(comid);
  // The ComPacket, its one Packet and one SubPacket, all within what was sent.
  if (data.size() < 56 || be(data, 4, 2) != comid || 20ull + be(data, 16, 4) > data.size() ||
      44ull + be(data, 40, 4) > data.size() || 56ull + be(data, 52, 4) > data.size()) {
    log.add(who + "malformed ComPacket");
    return;
  }
  uint32_t tsn = be(data, 20, 4), hsn = be(data, 24, 4);
  // Uses the SubPacket's own length, so padding is never read as tokens.
  Reader r(data.subspan(56, be(data, 52, 4)));

  // Session numbers 0/0 address the Session Manager; everything else must name an open session.
  if (tsn == 0 && hsn == 0) {
    auto call = read_call(r);
    if (!call || !call->invoking.is_uid(kSmUid) || !call->method.is_uid(kStartSession)) {
      log.add(who + "unknown Session Manager call");
      return;
    }
    const auto& a = call->args.items;
    // Acceptance and refusal share this SyncSession opening; a refusal adds an empty list and its
    // status, an acceptance the two session numbers.
    Bytes body = {0xF8};
    put_uid(body, kSmUid);
    put_uid(body, kSyncSession);
    auto refuse = [&](uint8_t status, const std::string& why) {
      body.push_back(0xF0);
      body.push_back(0xF1);
      put_status(body, status);
      pending_[comid] = compacket(comid, 0, 0, body);
      log.add(who + "StartSession refused (" + why + ") status " + std::to_string(status));
    };
    // The first three arguments go by position: host session number, SP and write flag. The later
    // ones are names, of which 0 is the challenge and 3 the authority; other numbers are ignored.
    if (a.size() < 3 || a[0].kind != Value::Int || a[1].kind != Value::Bytes || a[2].kind != Value::Int)
      return refuse(kInvalidParameter, "arguments");
    uint32_t host = static_cast<uint32_t>(a[0].i);
    const Bytes* challenge = nullptr;
    const Value* authority = nullptr;
    // The pointers refer into `call`, which outlives their use. A challenge that is not a byte
    // string leaves the pointer null, as if none had been sent.
    for (size_t k = 3; k < a.size(); ++k) {
      if (a[k].kind != Value::Name || a[k].items[0].kind != Value::Int) return refuse(kInvalidParameter, "arguments");
      if (a[k].items[0].i == 0 && a[k].items[1].kind == Value::Bytes) challenge = &a[k].items[1].b;
      else if (a[k].items[0].i == 3) authority = &a[k].items[1];
    }
    if (start_status_) return refuse(*start_status_, "hook");
    if (!a[1].is_uid(kLockingSp)) return refuse(kInvalidParameter, "not the Locking SP");
    bool admin1 = false;
    // No authority, or Anybody, opens a session without admin1, and Set later refuses it. For
    // Admin1 the sizes are compared first because CRYPTO_memcmp reads the same count from both
    // sides.
    if (authority && authority->is_uid(kAdmin1)) {
      // The challenge is the PIN itself; a missing one cannot match.
      bool match = challenge && !pin_.empty() && challenge->size() == pin_.size() &&
                   CRYPTO_memcmp(challenge->data(), pin_.data(), pin_.size()) == 0;
      if (!match) return refuse(kNotAuthorized, challenge ? "wrong Admin1 PIN" : "no HostChallenge");
      admin1 = true;
    } else if (authority && !authority->is_uid(kAnybody)) {
      return refuse(kNotAuthorized, "unknown authority");
    }
    uint32_t t = assigned_tsn_ ? *assigned_tsn_ : next_tsn_++;
    sessions_.push_back(Session{t, host, a[2].i != 0, admin1});
    // Both numbers go out as 4-byte integers, host first: TSN 0x1001 becomes 84 00 00 10 01. The
    // packet itself is still addressed 0/0, as the exchange belongs to the Session Manager.
    body.push_back(0xF0);
    body.push_back(0x84);
    put_be(body, host, 4);
    body.push_back(0x84);
    put_be(body, t, 4);
    body.push_back(0xF1);
    put_status(body, kSuccess);
    pending_[comid] = compacket(comid, 0, 0, body);
    log.add(who + "StartSession HSN " + std::to_string(host) + " TSN " + std::to_string(t) +
            (admin1 ? " Admin1" : " Anybody") + (a[2].i ? " write" : " read"));
    return;
  }

  // Both numbers must match. On a miss no reply is queued.
  auto s = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& x) { return x.tsn == tsn && x.hsn == hsn; });
  if (s == sessions_.end()) {
    log.add(who + "no session TSN " + std::to_string(tsn) + " HSN " + std::to_string(hsn));
    return;
  }
  // The host's end token is echoed back. The erase invalidates `s`, so this branch works from the
  // copied numbers and returns.
  if (r.take(0xFA)) {
    sessions_.erase(s);
    pending_[comid] = compacket(comid, tsn, hsn, {0xFA});
    log.add(who + "EndSession TSN " + std::to_string(tsn));
    return;
  }
  auto call = read_call(r);
  // A method's result is an empty list plus the status, 8 bytes in all, for success and failure
  // alike.
  Bytes body = {0xF0, 0xF1};
  auto reply = [&](uint8_t status, const std::string& what) {
    put_status(body, status);
    pending_[comid] = compacket(comid, tsn, hsn, body);
    log.add(who + what + " status " + std::to_string(status));
  };
  if (!call) return reply(kInvalidParameter, "malformed call");
  if (!call->invoking.is_uid(kGlobalRange) || !call->method.is_uid(kSet)) return reply(kInvalidParameter, "unknown method");
  // Values (1) = [ReadLocked (7) = v, WriteLocked (8) = v]
  std::optional<bool> read, write;
  // All arguments are checked before a lock is touched, so a bad column leaves both as they were.
  // A column not named keeps its value: [7 = 1] sets ReadLocked only. When a column is repeated
  // the last one counts.
  for (auto& arg : call->args.items) {
    if (arg.kind != Value::Name || arg.items[0].kind != Value::Int || arg.items[0].i != 1 ||
        arg.items[1].kind != Value::List)
      return reply(kInvalidParameter, "Set arguments");
    for (auto& col : arg.items[1].items) {
      if (col.kind != Value::Name || col.items[0].kind != Value::Int || col.items[1].kind != Value::Int)
        return reply(kInvalidParameter, "Set columns");
      if (col.items[0].i == 7) read = col.items[1].i != 0;
      else if (col.items[0].i == 8) write = col.items[1].i != 0;
      else return reply(kInvalidParameter, "Set column " + std::to_string(col.items[0].i));
    }
  }
  // The forced status comes before the rights check and returns before any change, so even a
  // forced 0 leaves the locks alone.
  if (set_status_) return reply(*set_status_, "Set GlobalRange (hook)");
  // Needs both a session opened for writing and a PIN login; either one alone is refused.
  if (!s->write || !s->admin1) return reply(kNotAuthorized, "Set GlobalRange");
  if (read) opal_["read_locked"] = *read;
  if (write) opal_["write_locked"] = *write;
  // Saved before the reply is queued, so a host that reads success finds the change already passed
  // to the machine.
  persist();
  reply(kSuccess, std::string("Set GlobalRange ReadLocked ") + (opal_.value("read_locked", false) ? "1" : "0") +
                      " WriteLocked " + (opal_.value("write_locked", false) ? "1" : "0"));
}

// --- the module ---

namespace {

// What the kernel driver routes a controller's security commands to.
class TperResponder : public SecurityResponder {
 public:
  explicit TperResponder(std::shared_ptr<OpalTper> tper) : tper_(std::move(tper)) {}
  uint32_t send(uint8_t protocol, uint16_t comid, std::span<const uint8_t> data) override {
    return tper_->security_send(protocol, comid, data);
  }
  uint32_t receive(uint8_t protocol, uint16_t comid, std::span<uint8_t> out) override {
    std::vector<uint8_t> bytes;
    uint32_t r = tper_->security_recv(protocol, comid, static_cast<uint32_t>(out.size()), bytes);
    // security_recv() sizes `bytes` to exactly out.size(), on errors too, so the copy cannot run
    // past the span.
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return r;
  }
  bool locked() const override { return tper_->data_locked(); }

 private:
  // Shared ownership keeps the TPer alive for the driver even after the module's map has dropped
  // it.
  std::shared_ptr<OpalTper> tper_;
};

// Set by load() and not reset, so it stays true when a later state has no such drive.
std::atomic<bool> g_any_tper{false};

}  // namespace

void OpalModule::load(Machine& machine, const json& state) {
  std::lock_guard lock(mutex_);
  // The TPers are built afresh from the state, so open sessions, waiting replies and hooks do not
  // carry over.
  tpers_.clear();
  if (!state.contains("nvme")) return;
  for (auto& n : state["nvme"])
    if (n.contains("opal") && n["opal"].is_object()) {
      auto tper = std::make_shared<OpalTper>(&machine, n.value("id", ""), n["opal"]);
      machine.module<KernelDriver>().set_security_responder(tper->controller_id(), std::make_shared<TperResponder>(tper));
      // The key can still be read from `tper` here: std::move is only a cast, and the pointer is
      // taken inside the assignment.
      tpers_[tper->controller_id()] = std::move(tper);
      g_any_tper.store(true, std::memory_order_release);
    }
}

// The caller gets a borrowed pointer. The lock covers the lookup alone, and load() drops the
// module's reference.
OpalTper* OpalModule::find(const std::string& controller_id) {
  std::lock_guard lock(mutex_);
  auto it = tpers_.find(controller_id);
  return it == tpers_.end() ? nullptr : it->second.get();
}

json OpalModule::control(const std::string& verb, const json& a) {
  if (verb == "help")
    return json::array({"lock id=ID: power-cycle the drive: sessions end and its range locks again",
                        "status: the self-encrypting drives and their locks"});
  if (verb == "status") {
    json out = json::object();
    // Held only in this branch: find(), used for "lock", takes the same mutex and would block on
    // it. Each accessor below takes its TPer's own mutex in turn.
    std::lock_guard lock(mutex_);
    for (auto& [id, t] : tpers_)
      out[id] = {{"locking_enabled", t->locking_enabled()},
                 {"read_locked", t->read_locked()},
                 {"write_locked", t->write_locked()},
                 {"open_sessions", t->open_sessions()}};
    return out;
  }
  if (verb != "lock") return Module::control(verb, a);
  std::string id = text_arg_or(a, "id", "");
  if (id.empty()) throw std::invalid_argument("lock needs id=ID, the controller id (nvme0, ...)");
  // The running TPer itself locks and records it: a change of machine.json behind its back
  // would be written over by its next change.
  OpalTper* tper = find(id);
  if (!tper) throw std::invalid_argument(id + " is not a self-encrypting drive of this machine");
  tper->power_cycle();
  // Reports the state after the cycle, which is false when an unlocked drive has lock_on_reset or
  // locking_enabled off.
  return {{"id", id}, {"locked", tper->data_locked()}};
}

// Reads one atomic, so a caller can rule out locked drives without a lookup or a mutex.
bool any_opal_tper() { return g_any_tper.load(std::memory_order_acquire); }

OpalTper* opal_tper(const std::string& controller_id) { return Machine::get().module<OpalModule>().find(controller_id); }

}  // namespace sim

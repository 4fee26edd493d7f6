/*
 * Encodes and decodes the token tree of TCG method calls: atoms, lists, named values, the status
 * list and the payload that joins them. The types share one contract: size() is the exact encoded
 * length, encode() returns the bytes written and parse() the bytes consumed, with 0 for failure.
 * Containers advance their position by what their children return, so the three must agree. Lists
 * and named values own their children, and copying goes through clone(), so no two trees share a
 * node.
 */
#include "jolvoserver/platform/opal_data.h"

#include <climits>
#include <cstring>

namespace jolvo::opal {

// The volatile writes keep the compiler from dropping them as dead stores when the memory is about
// to be released.
void wipe(void* data, size_t length) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) p[i] = 0;
}

std::unique_ptr<COpalData> clone(const COpalData& data) {
  // Must be tested before COpalList, its base class: as a plain list the copy would lose the
  // status code.
  if (auto* s = dynamic_cast<const COpalMethodStatus*>(&data)) return std::make_unique<COpalMethodStatus>(*s);
  if (auto* l = dynamic_cast<const COpalList*>(&data)) return std::make_unique<COpalList>(*l);
  if (auto* n = dynamic_cast<const COpalNamePair*>(&data)) return std::make_unique<COpalNamePair>(*n);
  if (auto* a = dynamic_cast<const COpalDataAtom*>(&data)) return std::make_unique<COpalDataAtom>(*a);
  if (auto* p = dynamic_cast<const COpalCmdPayload*>(&data)) return std::make_unique<COpalCmdPayload>(*p);
  return nullptr;
}

// --- atoms ---

COpalDataAtom::COpalDataAtom(const Uid& uid) : kind_(0xA8), length_(8) {
  std::memcpy(bytes_.data(), uid.data(), uid.size());
}

COpalDataAtom::COpalDataAtom(const uint8_t* bytes, size_t length) {
  // A length of zero or above kMaxValue copies nothing and leaves the atom as default-constructed.
  if (length == 0 || length > kMaxValue) return;
  // The short prefix has room for lengths up to 15: 8 gives 0xA8. From 16 on the kind is
  // kMediumBytes plus the length, so 32 is written as D0 20.
  kind_ = length < 16 ? static_cast<uint16_t>(0xA0 + length) : static_cast<uint16_t>(kMediumBytes + length);
  length_ = static_cast<uint8_t>(length);
  std::memcpy(bytes_.data(), bytes, length);
}

COpalDataAtom COpalDataAtom::small(uint8_t value) {
  COpalDataAtom a;
  a.kind_ = kUint1;
  a.value_ = value;
  return a;
}

COpalDataAtom COpalDataAtom::integer(uint16_t kind, uint64_t value) {
  COpalDataAtom a;
  // For another kind the default atom comes back and the value is dropped.
  if (kind != kUint2 && kind != kUint4 && kind != kUint8) return a;
  a.kind_ = kind;
  a.value_ = value;
  return a;
}

COpalDataAtom::~COpalDataAtom() { clear(); }

COpalDataAtom::COpalDataAtom(const COpalDataAtom& other)
    : kind_(other.kind_), value_(other.value_), bytes_(other.bytes_), length_(other.length_) {}

COpalDataAtom& COpalDataAtom::operator=(const COpalDataAtom& other) {
  // Needed because clear() would otherwise wipe the source of a self-assignment before it is
  // copied.
  if (this != &other) {
    clear();
    kind_ = other.kind_;
    value_ = other.value_;
    bytes_ = other.bytes_;
    length_ = other.length_;
  }
  return *this;
}

size_t COpalDataAtom::size() const {
  if (kind_ == kEmpty) return 0;
  // Tested before the general integer rule, since values up to 0x3F take one byte and 0x40 to 0xFF
  // take two. A 4-byte integer (0x84) takes 1 + 4 = 5.
  if (kind_ == kUint1) return value_ < 0x40 ? 1 : 2;
  if (is_integer()) return 1 + (kind_ - 0x80);
  if (kind_ >= kMediumBytes) return 2 + length_;
  return 1 + length_;
}

size_t COpalDataAtom::encode(uint8_t* buffer, size_t room) const {
  size_t n = size();
  // An empty atom also returns 0, so a caller cannot tell it from lack of room.
  if (n == 0 || room < n) return 0;
  if (kind_ == kUint1) {
    // Tiny atoms hold 0..63; anything larger needs the one-byte short form.
    if (n == 1) {
      buffer[0] = static_cast<uint8_t>(value_);
    } else {
      buffer[0] = 0x81;
      buffer[1] = static_cast<uint8_t>(value_);
    }
  } else if (is_integer()) {
    size_t width = kind_ - 0x80;
    buffer[0] = static_cast<uint8_t>(kind_);
    // Most significant byte first: 257 in four bytes becomes 84 00 00 01 01.
    for (size_t i = 0; i < width; ++i) buffer[1 + i] = static_cast<uint8_t>(value_ >> (8 * (width - 1 - i)));
  } else if (kind_ >= kMediumBytes) {
    buffer[0] = 0xD0;
    buffer[1] = length_;
    std::memcpy(buffer + 2, bytes_.data(), length_);
  } else {
    buffer[0] = static_cast<uint8_t>(kind_);
    std::memcpy(buffer + 1, bytes_.data(), length_);
  }
  return n;
}

// The ranges are tested from the highest prefix down, so each test relies on the ones before it.
// The old value is wiped first, so a failed parse leaves the atom empty.
size_t COpalDataAtom::parse(const uint8_t* data, size_t length) {
  clear();
  if (length == 0) return 0;
  uint8_t x = data[0];
  if (x >= 0xE0) return 0;  // long atoms and control tokens are not atoms of this decoder
  if (x >= 0xD0) {
    if (length < 2) return 0;
    size_t n = data[1];
    // The first test protects bytes_, the second the input: 2 prefix bytes and n value bytes must
    // have arrived.
    if (n > kMaxValue || n + 2 > length) return 0;
    // The medium kind is kept even for a short value, so size() gives the same length as was read.
    kind_ = static_cast<uint16_t>(kMediumBytes + n);
    length_ = static_cast<uint8_t>(n);
    std::memcpy(bytes_.data(), data + 2, n);
    return n + 2;
  }
  if (x >= 0xA1) {
    size_t n = x - 0xA0;
    if (n > kMaxValue || n + 1 > length) return 0;
    kind_ = x;
    length_ = static_cast<uint8_t>(n);
    std::memcpy(bytes_.data(), data + 1, n);
    return n + 1;
  }
  if (x <= 0x80) {
    kind_ = kUint1;
    value_ = x;
    return 1;
  }
  // Here x lies between 0x81 and 0xA0, so n is 1 to 32 and the check below cuts it to 8. The bytes
  // 84 00 00 10 01 give 0x1001 and return 5.
  size_t n = x - 0x80;
  if (n > 8 || n + 1 > length) return 0;  // no integer here is wider than 64 bits
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | data[1 + i];
  kind_ = x;
  value_ = v;
  return n + 1;
}

void COpalDataAtom::clear() {
  // Both the byte value and the integer are overwritten, not just marked empty; the destructor
  // relies on this too.
  wipe(bytes_.data(), bytes_.size());
  wipe(&value_, sizeof value_);
  kind_ = kEmpty;
  length_ = 0;
}

// --- lists ---

COpalList::COpalList(const COpalList& other) {
  for (auto& item : other.items_) items_.push_back(clone(*item));
}

COpalList& COpalList::operator=(const COpalList& other) {
  if (this != &other) {
    // The copy is finished before the old items go, so `other` may be a list nested inside this
    // one, and a failed allocation leaves this list unchanged.
    std::vector<std::unique_ptr<COpalData>> copy;
    for (auto& item : other.items_) copy.push_back(clone(*item));
    items_ = std::move(copy);
  }
  return *this;
}

size_t COpalList::size() const {
  // The start and end tokens, so an empty list takes 2 bytes.
  size_t n = 2;
  for (auto& item : items_) n += item->size();
  return n;
}

size_t COpalList::encode(uint8_t* buffer, size_t room) const {
  size_t n = size();
  // Checked once for the whole list, which is why the tokens below are written without a test of
  // their own.
  if (room < n) return 0;
  size_t pos = 0;
  buffer[pos++] = kStartList;
  for (auto& item : items_) pos += item->encode(buffer + pos, room - pos);
  buffer[pos++] = kEndList;
  return pos;
}

size_t COpalList::parse(const uint8_t* data, size_t length) { return parse_at_depth(data, length, 0); }

size_t COpalList::parse_at_depth(const uint8_t* data, size_t length, int depth) {
  // The depth limit bounds the recursion that nested tokens in a reply can cause. This return
  // comes before the clear, so old items survive it; the callers that need an empty list clear it
  // themselves.
  if (length == 0 || data[0] != kStartList || depth > kMaxDepth) return 0;
  items_.clear();
  size_t pos = 1;
  while (true) {
    if (pos >= length) break;  // no EndList within what was received
    uint8_t b = data[pos];
    // For F0 05 A2 01 02 F1, pos goes 1, 2, 5, and the result is 6, the end token included.
    if (b == kEndList) return pos + 1;
    size_t n = 0;
    if (b == kStartList) {
      auto list = std::make_unique<COpalList>();
      n = list->parse_at_depth(data + pos, length - pos, depth + 1);
      if (n) items_.push_back(std::move(list));
    } else if (b == kStartName) {
      auto pair = std::make_unique<COpalNamePair>();
      n = pair->parse_at_depth(data + pos, length - pos, depth + 1);
      if (n) items_.push_back(std::move(pair));
    } else {
      // Other control tokens, such as EndOfData, land here too and fail, because the atom parser
      // refuses prefixes from 0xE0 up.
      auto atom = std::make_unique<COpalDataAtom>();
      n = atom->parse(data + pos, length - pos);
      if (n) items_.push_back(std::move(atom));
    }
    // One unreadable item fails the whole list: its length is unknown, so the next item cannot be
    // found.
    if (n == 0) break;
    pos += n;
  }
  items_.clear();
  return 0;
}

void COpalList::clear() { items_.clear(); }

// --- named values ---

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value) : name_(name), value_(clone(value)) {}

COpalNamePair::COpalNamePair(const COpalNamePair& other)
    : name_(other.name_), value_(other.value_ ? clone(*other.value_) : nullptr) {}

COpalNamePair& COpalNamePair::operator=(const COpalNamePair& other) {
  if (this != &other) {
    name_ = other.name_;
    value_ = other.value_ ? clone(*other.value_) : nullptr;
  }
  return *this;
}

size_t COpalNamePair::size() const {
  size_t v = value_ ? value_->size() : 0;
  // Without a name the pair is just its value; with one, the two name tokens are added.
  return name_.empty() ? v : name_.size() + v + 2;
}

size_t COpalNamePair::encode(uint8_t* buffer, size_t room) const {
  size_t n = size();
  if (n == 0 || room < n) return 0;
  // value_ is not null here: without a name n is the value's size, and 0 has already returned.
  if (name_.empty()) return value_->encode(buffer, room);
  size_t pos = 0;
  buffer[pos++] = kStartName;
  pos += name_.encode(buffer + pos, room - pos);
  if (value_) pos += value_->encode(buffer + pos, room - pos);
  buffer[pos++] = kEndName;
  return pos;
}

size_t COpalNamePair::parse(const uint8_t* data, size_t length) { return parse_at_depth(data, length, 0); }

size_t COpalNamePair::parse_at_depth(const uint8_t* data, size_t length, int depth) {
  if (length == 0 || data[0] != kStartName || depth > COpalList::kMaxDepth) return 0;
  clear();
  size_t pos = 1;
  size_t n = name_.parse(data + pos, length - pos);
  if (n == 0) return 0;
  pos += n;
  // The name may be the last thing received, so this must come before data[pos] is read.
  if (pos >= length) {
    clear();
    return 0;
  }
  // Held locally until the end token is confirmed, so a damaged pair does not keep a value.
  std::unique_ptr<COpalData> value;
  if (data[pos] == kStartList) {
    auto list = std::make_unique<COpalList>();
    // Lists and pairs pass on the same depth counter, so alternating them does not get round the
    // limit.
    n = list->parse_at_depth(data + pos, length - pos, depth + 1);
    value = std::move(list);
  } else if (data[pos] == kStartName) {
    auto pair = std::make_unique<COpalNamePair>();
    n = pair->parse_at_depth(data + pos, length - pos, depth + 1);
    value = std::move(pair);
  } else {
    auto atom = std::make_unique<COpalDataAtom>();
    n = atom->parse(data + pos, length - pos);
    value = std::move(atom);
  }
  pos += n;
  // F2 07 00 F3 reaches pos 3, finds the end token and returns 4.
  if (n == 0 || pos >= length || data[pos] != kEndName) {
    clear();
    return 0;
  }
  value_ = std::move(value);
  return pos + 1;
}

void COpalNamePair::clear() {
  value_.reset();
  name_.clear();
}

// --- method status ---

COpalMethodStatus::COpalMethodStatus() { reset_items(); }

void COpalMethodStatus::reset_items() {
  items_.clear();
  // Three zero items encode as F0 00 00 00 F1, the status list a command carries.
  for (int i = 0; i < 3; ++i) items_.push_back(std::make_unique<COpalDataAtom>(COpalDataAtom::small(0)));
}

size_t COpalMethodStatus::parse(const uint8_t* data, size_t length) {
  // Set first, so the early return and a first item that is not an integer both leave FAIL.
  status_ = kStatusFail;
  size_t n = COpalList::parse(data, length);
  if (n == 0) {
    // The failed list parse may have left no items; this restores a list that can be encoded.
    reset_items();
    return 0;
  }
  // The status code is the list's first item, a tiny atom.
  auto* first = items_.empty() ? nullptr : dynamic_cast<const COpalDataAtom*>(items_.front().get());
  // A code too wide for an int stays FAIL: cut down, it could read as 0 (SUCCESS).
  if (first && first->is_integer() && first->integer_value() <= static_cast<uint64_t>(INT_MAX))
    status_ = static_cast<int>(first->integer_value());
  return n;
}

void COpalMethodStatus::clear() {
  // The items become zeros while status() says FAIL: an outgoing command still encodes its normal
  // status list, but a reply that was not read does not look like success.
  reset_items();
  status_ = kStatusFail;
}

// --- payload ---

size_t COpalCmdPayload::size() const { return invoking_.size() + method_.size() + args_.size() + status_.size() + 2; }

size_t COpalCmdPayload::encode(uint8_t* buffer, size_t room) const {
  size_t n = size();
  // One check covers the whole payload, including the two tokens that are not part of a child.
  if (room < n) return 0;
  size_t pos = 0;
  buffer[pos++] = kCall;
  pos += invoking_.encode(buffer + pos, room - pos);
  pos += method_.encode(buffer + pos, room - pos);
  pos += args_.encode(buffer + pos, room - pos);
  buffer[pos++] = kEndOfData;
  pos += status_.encode(buffer + pos, room - pos);
  return pos;
}

size_t COpalCmdPayload::parse(const uint8_t* data, size_t length) {
  // Returns before clear(), so an object used again must be cleared by the caller, as
  // COpalSessionResp does.
  if (length == 0 || data[0] != kCall) return 0;
  clear();
  size_t pos = 1;
  size_t n = invoking_.parse(data + pos, length - pos);
  if (n == 0) return 0;
  pos += n;
  if ((n = method_.parse(data + pos, length - pos)) == 0) return 0;
  pos += n;
  if ((n = args_.parse(data + pos, length - pos)) == 0) return 0;
  pos += n;
  if (pos >= length || data[pos] != kEndOfData) {
    // Arguments not followed by EndOfData are discarded.
    args_.clear();
    return 0;
  }
  ++pos;
  // The parts already decoded stay in place on this failure, while the status is FAIL.
  if ((n = status_.parse(data + pos, length - pos)) == 0) return 0;
  return pos + n;
}

void COpalCmdPayload::clear() {
  invoking_.clear();
  method_.clear();
  args_.clear();
  status_.clear();
}

}  // namespace jolvo::opal

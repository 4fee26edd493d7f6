// The TCG token tree: atoms, lists, named values, method status lists and method-call payloads.
// Big-endian on the wire. The decoder is reduced to the forms the drives' replies use, and it
// never reads past the length it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace jolvo::opal {

// Control tokens.
enum : uint8_t {
  kStartList = 0xF0,
  kEndList = 0xF1,
  kStartName = 0xF2,
  kEndName = 0xF3,
  kCall = 0xF8,
  kEndOfData = 0xF9,
  kEndOfSession = 0xFA,
};

// The status a reply has until one was parsed (FAIL).
inline constexpr int kStatusFail = 0x3F;

using Uid = std::array<uint8_t, 8>;

// Clears memory that held key material; not optimised away.
void wipe(void* data, size_t length);

class COpalData {
 public:
  virtual ~COpalData() = default;
  // Bytes written; 0 (and nothing written) when `room` is smaller than size().
  virtual size_t encode(uint8_t* buffer, size_t room) const = 0;
  // Bytes consumed; 0 when the input does not start with this kind or is malformed.
  virtual size_t parse(const uint8_t* data, size_t length) = 0;
  virtual size_t size() const = 0;
  virtual void clear() = 0;
};

// A deep copy by dynamic kind.
std::unique_ptr<COpalData> clone(const COpalData& data);

class COpalDataAtom : public COpalData {
 public:
  static constexpr size_t kMaxValue = 32;
  enum : uint16_t {
    kEmpty = 0,
    kUint1 = 0x81,
    kUint2 = 0x82,
    kUint4 = 0x84,
    kUint8 = 0x88,
    kMediumBytes = 0xD000,
  };

  COpalDataAtom() = default;
  explicit COpalDataAtom(const Uid& uid);
  // Up to 32 bytes; an empty or longer sequence gives an empty atom.
  COpalDataAtom(const uint8_t* bytes, size_t length);
  // A tiny atom (kind 0x81).
  static COpalDataAtom small(uint8_t value);
  // An unsigned integer of 2, 4 or 8 bytes (kind 0x82, 0x84 or 0x88).
  static COpalDataAtom integer(uint16_t kind, uint64_t value);
  // The value and its bytes are cleared on destruction: atoms carry the derived key.
  ~COpalDataAtom() override;
  COpalDataAtom(const COpalDataAtom& other);
  COpalDataAtom& operator=(const COpalDataAtom& other);

  size_t encode(uint8_t* buffer, size_t room) const override;
  size_t parse(const uint8_t* data, size_t length) override;
  size_t size() const override;
  void clear() override;

  uint16_t kind() const { return kind_; }
  bool empty() const { return kind_ == kEmpty; }
  bool is_integer() const { return kind_ >= kUint1 && kind_ <= 0x88; }
  bool is_bytes() const { return (kind_ >= 0xA1 && kind_ < 0xD0) || kind_ > kMediumBytes; }
  uint64_t integer_value() const { return is_integer() ? value_ : 0; }
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t bytes_length() const { return length_; }

 private:
  uint16_t kind_ = kEmpty;
  uint64_t value_ = 0;                   // integers, in host order
  std::array<uint8_t, kMaxValue> bytes_{};  // byte sequences
  uint8_t length_ = 0;
};

class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList& other);
  COpalList& operator=(const COpalList& other);

  void add(std::unique_ptr<COpalData> item) { items_.push_back(std::move(item)); }
  void add(const COpalData& item) { items_.push_back(clone(item)); }
  const std::vector<std::unique_ptr<COpalData>>& items() const { return items_; }

  size_t encode(uint8_t* buffer, size_t room) const override;
  size_t parse(const uint8_t* data, size_t length) override;
  size_t size() const override;
  void clear() override;

 protected:
  // Nesting depth at which a reply is rejected rather than followed further.
  static constexpr int kMaxDepth = 32;
  size_t parse_at_depth(const uint8_t* data, size_t length, int depth);
  friend class COpalNamePair;

  std::vector<std::unique_ptr<COpalData>> items_;
};

class COpalNamePair : public COpalData {
 public:
  COpalNamePair() = default;
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair& other);
  COpalNamePair& operator=(const COpalNamePair& other);

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

  size_t encode(uint8_t* buffer, size_t room) const override;
  size_t parse(const uint8_t* data, size_t length) override;
  size_t size() const override;
  void clear() override;

 private:
  size_t parse_at_depth(const uint8_t* data, size_t length, int depth);
  friend class COpalList;

  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// The method status list [status, 0, 0] and the status code parsed from it.
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();
  COpalMethodStatus(const COpalMethodStatus& other) = default;
  COpalMethodStatus& operator=(const COpalMethodStatus& other) = default;

  size_t parse(const uint8_t* data, size_t length) override;
  void clear() override;
  int status() const { return status_; }

 private:
  void reset_items();
  int status_ = kStatusFail;
};

// A method invocation: Call, invoking UID, method UID, arguments, EndOfData, status list.
class COpalCmdPayload : public COpalData {
 public:
  COpalDataAtom& invoking() { return invoking_; }
  COpalDataAtom& method() { return method_; }
  COpalList& args() { return args_; }
  const COpalDataAtom& invoking() const { return invoking_; }
  const COpalDataAtom& method() const { return method_; }
  const COpalList& args() const { return args_; }
  const COpalMethodStatus& status_list() const { return status_; }

  size_t encode(uint8_t* buffer, size_t room) const override;
  size_t parse(const uint8_t* data, size_t length) override;
  size_t size() const override;
  void clear() override;

 private:
  COpalDataAtom invoking_;
  COpalDataAtom method_;
  COpalList args_;
  COpalMethodStatus status_;
};

}  // namespace jolvo::opal

/*
 * Builds storage replies byte by byte and answers queries with them. The builders start from a
 * zeroed buffer and write each field at its fixed offset, so whatever they don't set reads as
 * zero; sizes that depend on appended data are filled in last. The `answer_` functions check the
 * request, get NVMe data from the callbacks of an NvmeResponder, and write to `out` only once
 * nothing can fail any more. No state is kept between calls.
 */
#include "port/sim/storage_replies.h"

#include <algorithm>
#include <cstring>

namespace sim::storage {
namespace {

constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;

// These helpers check no bounds: the caller must have sized the buffer first. Copying with memcpy
// allows odd offsets, such as the temperature at byte 1 of the health log, and keeps the host's
// byte order.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::span<uint8_t> b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put_text(std::vector<uint8_t>& b, size_t at, std::string_view text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

}  // namespace

// The result has no terminator and is exactly `width` long: "SN1" at width 20 gets 17 blanks, and
// a longer text loses its tail.
std::string blank_pad(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

std::vector<uint8_t> device_descriptor(std::string_view vendor, std::string_view product, std::string_view revision,
                                       std::string_view serial, uint32_t bus_type) {
  std::vector<uint8_t> b(kDeviceDescriptorVersion, 0);
  // The offset is stored before the text is appended, so it is the text's start. With vendor
  // "SIMDISK" the vendor lands at 40 and takes 8 bytes with its NUL, so the product starts at 48.
  auto add = [&](size_t field, std::string_view text) {
    if (text.empty()) return;
    put32(b, field, static_cast<uint32_t>(b.size()));
    for (char c : text) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  };
  put32(b, 0, kDeviceDescriptorVersion);
  b[8] = 0;  // direct-access device
  b[11] = 1;  // command queueing
  add(12, vendor);
  add(16, product);
  add(20, revision);
  add(24, serial);
  put32(b, 28, bus_type);
  // The total size has to wait until the texts are in, as they make the buffer grow.
  put32(b, 4, static_cast<uint32_t>(b.size()));
  return b;
}

std::vector<uint8_t> device_id_descriptor(const std::vector<Designator>& designators) {
  std::vector<uint8_t> b(12, 0);
  for (const auto& d : designators) {
    size_t at = b.size();
    // Head and identifier are rounded up to a multiple of 4: a 3-byte identifier gives 19, stored
    // as 20, and a 16-byte one stays at 32.
    size_t next = (16 + d.id.size() + 3) & ~size_t{3};
    b.resize(at + next, 0);
    put32(b, at, d.code_set);
    put32(b, at + 4, d.type);
    put16(b, at + 8, static_cast<uint16_t>(d.id.size()));
    // The last designator also carries its own length here and not 0, so a reader has to stop by
    // the count at 8.
    put16(b, at + 10, static_cast<uint16_t>(next));
    put32(b, at + 12, d.association);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!d.id.empty()) std::memcpy(b.data() + at + 16, d.id.data(), d.id.size());
  }
  // With no designators the head is only 12 bytes and is extended to the 16 that the version
  // states.
  if (b.size() < kDeviceIdDescriptorVersion) b.resize(kDeviceIdDescriptorVersion, 0);
  put32(b, 0, kDeviceIdDescriptorVersion);
  put32(b, 4, static_cast<uint32_t>(b.size()));
  put32(b, 8, static_cast<uint32_t>(designators.size()));
  return b;
}

std::vector<uint8_t> identify_controller(const ControllerIdentity& c) {
  std::vector<uint8_t> b(4096, 0);
  put16(b, 0, c.vendor_id);
  put16(b, 2, c.subsystem_vendor_id);
  put_text(b, 4, blank_pad(c.serial, 20));
  put_text(b, 24, blank_pad(c.model, 40));
  put_text(b, 64, blank_pad(c.firmware, 8));
  put32(b, 80, c.version);
  put16(b, 256, c.oacs);
  put32(b, 516, c.nn);
  put16(b, 520, c.oncs);
  b[525] = c.vwc;
  // A shorter name is ended by the zeros already there; one of 256 bytes fills the field and has
  // no terminator.
  put_text(b, 768, c.subnqn.substr(0, 256));
  return b;
}

std::vector<uint8_t> identify_namespace(const NamespaceIdentity& n) {
  std::vector<uint8_t> b(4096, 0);
  // Size, capacity and use all get the same block count, so the namespace reports itself as fully
  // used.
  std::memcpy(b.data(), &n.nsze, 8);
  std::memcpy(b.data() + 8, &n.nsze, 8);   // NCAP
  std::memcpy(b.data() + 16, &n.nsze, 8);  // NUSE
  b[25] = static_cast<uint8_t>(n.lbads.empty() ? 0 : n.lbads.size() - 1);  // NLBAF, zero-based
  b[26] = n.flbas;
  b[33] = n.dlfeat;
  // Each format takes 4 bytes from 128 on, with the block size as a power of two in the third: 9
  // is 512 bytes, 12 is 4096. The second format's value is thus at 134.
  for (size_t i = 0; i < n.lbads.size() && i < 64; ++i) b[128 + 4 * i + 2] = n.lbads[i];
  return b;
}

std::vector<uint8_t> smart_log(uint8_t critical_warning, uint16_t temperature_kelvin, uint8_t available_spare,
                               uint8_t percentage_used, uint64_t power_on_hours) {
  std::vector<uint8_t> b(512, 0);
  b[0] = critical_warning;
  put16(b, 1, temperature_kelvin);
  b[3] = available_spare;
  b[4] = 10;  // spare threshold
  b[5] = percentage_used;
  std::memcpy(b.data() + 128, &power_on_hours, 8);
  return b;
}

Reply answer_descriptor(const std::vector<uint8_t>& descriptor, std::span<uint8_t> out) {
  // Eight bytes hold the version and the full size, so a caller can ask with a short buffer, learn
  // the size and ask again. `returned` counts only the bytes copied.
  if (out.size() < 8) return {ERROR_INSUFFICIENT_BUFFER, 0};
  size_t n = std::min(out.size(), descriptor.size());
  std::memcpy(out.data(), descriptor.data(), n);
  return {0, static_cast<uint32_t>(n)};
}

Reply answer_protocol_query(const NvmeResponder& nvme, std::span<const uint8_t> in, std::span<uint8_t> out) {
  // STORAGE_PROPERTY_QUERY {PropertyId, QueryType} + STORAGE_PROTOCOL_SPECIFIC_DATA.
  if (in.size() < 8 + kProtocolSpecificSize) return {ERROR_INVALID_PARAMETER, 0};
  // The request is copied out because `out` may be the same memory, and the memset below would
  // wipe it before it is echoed.
  uint8_t req[kProtocolSpecificSize];
  std::memcpy(req, in.data() + 8, sizeof req);
  std::span<const uint8_t> r(req, sizeof req);
  uint32_t protocol = get32(r, 0), type = get32(r, 4), value = get32(r, 8), sub = get32(r, 12);
  uint32_t offset = get32(r, 16), length = get32(r, 20);
  if (protocol != ProtocolTypeNvme) return {ERROR_NOT_SUPPORTED, 0};
  if (offset < kProtocolSpecificSize) return {ERROR_INVALID_PARAMETER, 0};
  // The sum is made in 64 bits so that a huge offset or length cannot wrap round and pass. Offsets
  // count from byte 8: 40 and 4096 need 8 + 40 + 4096 = 4144 bytes.
  if (uint64_t{8} + offset + length > out.size()) return {ERROR_INSUFFICIENT_BUFFER, 0};

  std::optional<std::vector<uint8_t>> data;
  uint32_t dw0 = 0;
  switch (type) {
    case NVMeDataTypeIdentify:
      if (length < 4096) return {ERROR_INVALID_PARAMETER, 0};
      if (value == 1) data = nvme.identify_controller ? nvme.identify_controller() : std::nullopt;
      else if (value == 0) data = nvme.identify_namespace ? nvme.identify_namespace(sub) : std::nullopt;
      else return {ERROR_NOT_SUPPORTED, 0};
      break;
    case NVMeDataTypeLogPage:
      data = nvme.log_page ? nvme.log_page(value) : std::nullopt;
      break;
    case NVMeDataTypeFeature: {
      auto v = nvme.get_feature ? nvme.get_feature(value, sub) : std::nullopt;
      if (!v) return {ERROR_IO_DEVICE, 0};
      dw0 = *v;
      // A feature has no data block, but `data` must hold an empty vector to pass the check below;
      // the value travels in `dw0`.
      data = std::vector<uint8_t>();
      break;
    }
    default:
      return {ERROR_INVALID_FUNCTION, 0};
  }
  if (!data) return {ERROR_IO_DEVICE, 0};

  // Clearing first leaves zeros after data shorter than `length`.
  std::memset(out.data(), 0, 8 + offset + length);
  put32(out, 0, kProtocolDescriptorVersion);
  put32(out, 4, kProtocolDescriptorVersion);
  std::memcpy(out.data() + 8, req, sizeof req);
  // This must follow the echo of the request, which covers the same word.
  put32(out, 8 + 24, dw0);  // FixedProtocolReturnData
  if (!data->empty()) std::memcpy(out.data() + 8 + offset, data->data(), std::min<size_t>(length, data->size()));
  return {0, 8 + offset + length};
}

Reply answer_protocol_set(const NvmeResponder& nvme, std::span<const uint8_t> in, std::span<uint8_t> out) {
  // STORAGE_PROPERTY_SET {PropertyId, SetType} + the protocol-specific block.
  if (in.size() < 8 + kProtocolSpecificSize) return {ERROR_INVALID_PARAMETER, 0};
  uint32_t protocol = get32(in, 8), type = get32(in, 12), fid = get32(in, 16), value = get32(in, 20);
  if (protocol != ProtocolTypeNvme) return {ERROR_NOT_SUPPORTED, 0};
  if (type != NVMeDataTypeFeature) return {ERROR_INVALID_FUNCTION, 0};
  if (out.size() < 8) return {ERROR_INSUFFICIENT_BUFFER, 0};
  // The feature is set only after the output size is checked, so a request refused for its buffer
  // changes nothing on the device.
  if (!nvme.set_feature || !nvme.set_feature(fid, value)) return {ERROR_IO_DEVICE, 0};
  put32(out, 0, kProtocolDescriptorVersion);
  put32(out, 4, kProtocolDescriptorVersion);
  return {0, 8};
}

}  // namespace sim::storage

// The replies of the storage control codes, laid out as the platform lays them out: the device
// descriptor, the device identification designators, and the protocol-specific data of NVMe
// (Identify Controller and Namespace, the health log page, Get/Set Features). Pure byte builders,
// used by the disks and controllers of the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::storage {

inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr uint32_t IOCTL_STORAGE_SET_PROPERTY = 0x2D93FC;

enum : uint32_t {
  StorageDeviceProperty = 0,
  StorageDeviceIdProperty = 2,
  StorageAdapterProtocolSpecificProperty = 49,
  StorageDeviceProtocolSpecificProperty = 50,
  ProtocolTypeNvme = 3,
  NVMeDataTypeIdentify = 1,
  NVMeDataTypeLogPage = 2,
  NVMeDataTypeFeature = 3,
  BusTypeSata = 0xB,
  BusTypeSas = 0xA,
  BusTypeNvme = 0x11,
  BusTypeScsi = 0x1,
};

inline constexpr uint32_t kDeviceDescriptorVersion = 40;  // size of the fixed part
inline constexpr uint32_t kDeviceIdDescriptorVersion = 16;
inline constexpr uint32_t kProtocolDescriptorVersion = 48;
inline constexpr uint32_t kProtocolSpecificSize = 40;

// Windows' STORAGE_DEVICE_DESCRIPTOR: the fixed 40 bytes, then the NUL-terminated texts the
// offsets point at (an empty text gets offset 0).
std::vector<uint8_t> device_descriptor(std::string_view vendor, std::string_view product, std::string_view revision,
                                       std::string_view serial, uint32_t bus_type);

struct Designator {
  uint32_t code_set = 1;  // 1 binary, 2 ASCII, 3 UTF-8
  uint32_t type = 3;      // 1 T10 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name string
  uint32_t association = 0;
  std::vector<uint8_t> id;
};
// Windows' STORAGE_DEVICE_ID_DESCRIPTOR: version 16, the count at 8, designators from 12 each
// {CodeSet, Type, IdentifierSize u16, NextOffset u16, Association, identifier at 16}, every one
// padded to 4 bytes.
std::vector<uint8_t> device_id_descriptor(const std::vector<Designator>& designators);

struct ControllerIdentity {
  uint16_t vendor_id = 0;
  uint16_t subsystem_vendor_id = 0;
  std::string serial;    // padded with blanks to 20
  std::string model;     // to 40
  std::string firmware;  // to 8
  uint32_t version = 0;
  uint16_t oacs = 0;
  uint32_t nn = 1;
  uint16_t oncs = 0;
  uint8_t vwc = 0;
  std::string subnqn;  // zero-padded to 256; empty: blank field
};
struct NamespaceIdentity {
  uint64_t nsze = 0;
  uint8_t flbas = 0;
  uint8_t dlfeat = 0;
  std::vector<uint8_t> lbads = {9};  // one LBA format per entry
};
std::vector<uint8_t> identify_controller(const ControllerIdentity& c);  // 4096 bytes
std::vector<uint8_t> identify_namespace(const NamespaceIdentity& n);    // 4096 bytes
// The 512-byte health information log page.
std::vector<uint8_t> smart_log(uint8_t critical_warning, uint16_t temperature_kelvin, uint8_t available_spare,
                               uint8_t percentage_used, uint64_t power_on_hours);

// What an NVMe device answers through the protocol-specific property (and set-property) codes.
struct NvmeResponder {
  std::function<std::optional<std::vector<uint8_t>>()> identify_controller;
  std::function<std::optional<std::vector<uint8_t>>(uint32_t nsid)> identify_namespace;
  std::function<std::optional<std::vector<uint8_t>>(uint32_t log_id)> log_page;
  std::function<std::optional<uint32_t>(uint32_t fid, uint32_t cdw11)> get_feature;
  std::function<bool(uint32_t fid, uint32_t value)> set_feature;
};

struct Reply {
  uint32_t error = 0;  // Windows error; 0 on success
  uint32_t returned = 0;
};

// IOCTL_STORAGE_QUERY_PROPERTY for property 49/50 on a device that speaks NVMe; `out` may be the
// same memory as `in`, as the callers send one buffer both ways.
Reply answer_protocol_query(const NvmeResponder& nvme, std::span<const uint8_t> in, std::span<uint8_t> out);
// IOCTL_STORAGE_SET_PROPERTY with the protocol-specific block (Set Features).
Reply answer_protocol_set(const NvmeResponder& nvme, std::span<const uint8_t> in, std::span<uint8_t> out);
// IOCTL_STORAGE_QUERY_PROPERTY for properties 0 and 2: the prepared descriptor, cut to the
// output's size as the platform does.
Reply answer_descriptor(const std::vector<uint8_t>& descriptor, std::span<uint8_t> out);

// Identify text fields: cut or padded with blanks to `width`.
std::string blank_pad(std::string_view text, size_t width);

}  // namespace sim::storage

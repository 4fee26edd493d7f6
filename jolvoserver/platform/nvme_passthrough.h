// NVMe commands through the storage protocol-specific property codes, the whole-device trim,
// a disk's length and positioned raw I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "port/os/types.h"

inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr uint32_t IOCTL_STORAGE_SET_PROPERTY = 0x2D93FC;
inline constexpr uint32_t IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES = 0x2D9404;
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x7405C;
inline constexpr uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x2D1080;

inline constexpr size_t kNvmeIdentifySize = 4096;
inline constexpr size_t kNvmeSmartLogSize = 512;

enum : uint64_t {
  NVME_FEAT_NS_MGMT = 0x1,
  NVME_FEAT_DEALLOC = 0x2,
  NVME_FEAT_DEALLOC_ZEROES = 0x4,
  NVME_FEAT_WRITE_ZEROES = 0x8,
  NVME_FEAT_COMPARE = 0x10,
  NVME_FEAT_VWC = 0x20,
  NVME_FEAT_SECURITY = 0x40,  // Security Send and Receive
};

int nvme_identify_controller(os::Handle device, uint8_t* out /* 4096 */);
int nvme_identify_namespace(os::Handle device, uint32_t nsid, uint8_t* out /* 4096 */);
int nvme_get_smart_log(os::Handle device, uint8_t* out /* 512 */);
int nvme_get_feature(os::Handle device, uint32_t fid, uint32_t cdw11, uint32_t& dw0);
int nvme_set_feature(os::Handle device, uint32_t fid, uint32_t value);
int nvme_dealloc(os::Handle device);

int nvme_identify_by_path(const std::string& path, uint64_t& features);
int nvme_get_smart_by_path(const std::string& path, uint8_t* out /* 512 */);
int nvme_get_vwc_by_path(const std::string& path, bool& enabled);
int nvme_set_vwc_by_path(const std::string& path, bool enable);
int nvme_dealloc_by_path(const std::string& path);

int get_disk_size(const std::string& path, uint64_t& size);
int disk_rw_at(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read);

// The controller bits of the feature word from Identify Controller data.
uint64_t nvme_controller_features(std::span<const uint8_t> identify);

// Checks of a protocol data reply of `received` bytes; the data is copied out only when it lies
// wholly inside what was received. 0 or kErrInvalid.
enum class ProtocolCommand { identify_controller, identify_namespace, smart_log, get_feature };
int check_protocol_reply(ProtocolCommand command, std::span<const uint8_t> reply, uint8_t* out, uint32_t* dw0);

// Disks that Windows presents: listing, SCSI-level identity (WWID, product id, length), lookup
// by WWID, the physical-drive name of a virtual drive, and the PDO name the kernel driver needs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "port/os/device.h"
#include "port/os/types.h"

inline constexpr uint32_t CP_UTF8 = 65001;

std::u16string string_to_wstring(std::string_view text, uint32_t code_page = CP_UTF8);
std::string wstring_to_string(std::u16string_view text, uint32_t code_page = CP_UTF8);

// UTF-16 text of a property buffer, up to its first NUL.
std::u16string wide_of(const std::vector<uint8_t>& buffer);
// A string property of a device read into a zeroed buffer of `buffer_size` bytes, as UTF-8;
// nullopt when it is missing or not a string.
std::optional<std::string> string_property(os::HDevInfo set, os::SpDevInfoData* device, const os::DevPropKey& key,
                                           uint32_t buffer_size);

// Adds the interface path of every present disk whose own and NVMe properties equal the flags.
int list_disk_paths(std::set<std::string>& paths, bool own, bool nvme);
// Disks that are neither the product's virtual disks nor inbox NVMe disks; always 0.
int list_scsi_disk_paths(std::set<std::string>& paths);
bool is_interface_path(std::string_view path);
// Is `path` the interface path of a present disk that is not one of the product's own (in any
// case)? Only the machine's disk list is read; nothing is opened.
bool is_present_disk_path(std::string_view path);

// 0 when the disk could be opened and its length read; `flag` is always false here.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, uint64_t& size, bool& flag);
int scsi_get_dev_model(os::Handle disk, std::string& model);
int scsi_get_dev_wwid(os::Handle disk, std::string& wwid);
int scsi_get_dev_size(os::Handle disk, uint64_t& size);

int find_disk_path_by_wwid(const std::string& wwid, std::string& path);
int get_vd_physical_drive_name(const std::string& vd_id, std::string& name);
bool match_vd_wwid(std::string_view wwid, std::string_view vd_id);

// Reply checks of the two storage property queries, on the bytes received. 0, kErrNotFound (nothing
// there) or kErrInvalid (malformed); the texts come back as valid UTF-8.
int parse_product_id(std::span<const uint8_t> reply, std::string& model);
int parse_device_wwid(std::span<const uint8_t> reply, std::string& wwid);

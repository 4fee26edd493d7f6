// Volumes, mount points, the Windows folder, the storage control codes on disks and volumes, and
// the NUMA node of a handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "port/os/types.h"

namespace os {

enum : uint32_t { ERROR_NO_MORE_FILES = 18, ERROR_WRITE_PROTECT = 19, ERROR_FILENAME_EXCED_RANGE = 206 };

// The name has its trailing backslash ("\\?\Volume{...}\"). `size` is the room in bytes.
Handle FindFirstVolumeA(char* name, uint32_t size);
bool FindNextVolumeA(Handle find, char* name, uint32_t size);
bool FindVolumeClose(Handle find);
uint32_t GetLogicalDrives();
// Lengths in wide characters, as the platform counts them; 0 on failure.
uint32_t GetWindowsDirectoryW(char16_t* buffer, uint32_t size);
bool GetVolumePathNameW(std::u16string_view path, char16_t* mount_point, uint32_t size);
bool GetVolumeNameForVolumeMountPointW(std::u16string_view mount_point, char16_t* name, uint32_t size);
bool GetNumaNodeNumberFromHandle(Handle file, uint16_t* node);

inline constexpr uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x560000;
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x9001C;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
inline constexpr uint32_t IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x7C0F4;
inline constexpr uint32_t IOCTL_DISK_GET_CACHE_INFORMATION = 0x740D4;
inline constexpr uint32_t IOCTL_DISK_SET_CACHE_INFORMATION = 0x7C0D8;
inline constexpr uint32_t IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x7C100;
inline constexpr uint32_t IOCTL_STORAGE_READ_CAPACITY = 0x2D5140;

inline constexpr uint64_t DISK_ATTRIBUTE_OFFLINE = 0x1;
inline constexpr uint64_t DISK_ATTRIBUTE_READ_ONLY = 0x2;

}  // namespace os

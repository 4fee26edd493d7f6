// Files and folders. Paths are in Windows form ("C:\Program Files\..."); the port resolves them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "port/os/types.h"
#include "port/os/volume.h"

namespace os {

struct Overlapped;  // declared with the device calls

Handle CreateFileA(std::string_view path, uint32_t access, uint32_t share_mode, uint32_t disposition,
                   uint32_t flags_and_attributes);
Handle CreateFileW(std::u16string_view path, uint32_t access, uint32_t share_mode, uint32_t disposition,
                   uint32_t flags_and_attributes);
bool ReadFile(Handle h, void* buffer, uint32_t size, uint32_t* read, Overlapped* overlapped = nullptr);
bool WriteFile(Handle h, const void* buffer, uint32_t size, uint32_t* written,
               Overlapped* overlapped = nullptr);
bool SetFilePointerEx(Handle h, int64_t distance, int64_t* new_position, uint32_t method);
bool FlushFileBuffers(Handle h);
bool GetFileSizeEx(Handle h, int64_t* size);
bool CloseHandle(Handle h);

uint32_t GetFileAttributesA(std::string_view path);
bool SetFileAttributesA(std::string_view path, uint32_t attributes);
bool DeleteFileA(std::string_view path);
bool MoveFileExA(std::string_view from, std::string_view to, uint32_t flags);
// Copies the file `from` (not a link, a FIFO or a device) to a new file `to` that gets the
// source's own attributes and access; with `fail_if_exists`, an existing `to` (a link included)
// is ERROR_FILE_EXISTS and is left alone. A missing source is ERROR_FILE_NOT_FOUND.
bool CopyFileA(std::string_view from, std::string_view to, bool fail_if_exists);
bool CreateDirectoryA(std::string_view path);
bool RemoveDirectoryA(std::string_view path);

// Folder listing: FindFirstFileA takes "<folder>\\*" and gives the first entry ("." and ".."
// come first, as on Windows); FindNextFileA gives the next one and false with
// ERROR_NO_MORE_FILES after the last. A folder that cannot be listed gives INVALID_HANDLE_VALUE
// and the error in GetLastError.
struct FindData {
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_*
  std::string name;         // the entry's own name, without its folder
};
Handle FindFirstFileA(std::string_view pattern, FindData* data);
bool FindNextFileA(Handle find, FindData* data);
bool FindClose(Handle find);

// Where a third-party library opens the file itself (SQLite, spdlog, yaml-cpp).
// Returns the host path a Windows path resolves to; any other text comes back unchanged.
std::string native_path(std::string_view path);

// Folder lookup: only the Program Files folder is asked for.
enum : int { CSIDL_PROGRAM_FILES = 0x26 };
bool SHGetSpecialFolderPathA(std::string* path, int csidl, bool create);
// The Windows folder ("C:\Windows").
std::string GetWindowsDirectoryA();

}  // namespace os

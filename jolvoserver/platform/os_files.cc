/*
 * Builds the install-folder paths and does whole-file reads, atomic replacement and zero-filling
 * through Win32 handles. Failures come back as negated Windows error codes, so the last error is
 * read straight after the failing call, before logging or closing a handle can change it.
 * Replacement writes and flushes a temporary file, closes it, and only then moves it over the
 * target.
 */
#include "jolvoserver/platform/os_files.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "jolvoserver/platform/log.h"
#include "port/os/env.h"
#include "port/os/file.h"
#include "port/os/types.h"

namespace {

// `tail` must begin with a backslash, as no separator is added; the length cut applies to the
// folder alone.
std::string program_files_path(const char* tail) {
  std::string folder;
  os::SHGetSpecialFolderPathA(&folder, os::CSIDL_PROGRAM_FILES, false);
  if (folder.size() > 260) folder.resize(260);  // the MAX_PATH buffer
  return folder + tail;
}

int negated_last_error() {
  uint32_t e = os::GetLastError();
  // A last error of 0 becomes ERROR_GEN_FAILURE, so a failure can't be returned as 0, which means
  // success.
  return -static_cast<int>(e ? e : os::ERROR_GEN_FAILURE);
}

// Writes all of `data`, in requests the call can take.
bool write_all(os::Handle h, const char* data, size_t size) {
  while (size > 0) {
    // The call takes a 32-bit count, so larger data is split: 3 GiB goes out in requests of at
    // most 1 GiB.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(size, 1u << 30));
    uint32_t written = 0;
    if (!os::WriteFile(h, data, chunk, &written)) return false;
    // A successful write of nothing would loop forever. The error is set here because the caller
    // reads it through negated_last_error().
    if (written == 0) {
      os::SetLastError(os::ERROR_WRITE_FAULT);
      return false;
    }
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

std::string config_file_path() { return program_files_path("\\Tessaradisk\\conf\\jolvo.conf"); }
std::string server_conf_path() { return program_files_path("\\Tessaradisk\\conf\\jolvoserver.conf"); }
std::string event_db_path() { return program_files_path("\\Tessaradisk\\conf\\event.db"); }
std::string log_dir_path() { return program_files_path("\\Tessaradisk\\logs\\"); }
std::string server_log_path() { return program_files_path("\\Tessaradisk\\logs\\jolvo_server.log"); }
std::string server_stdout_log_path() { return program_files_path("\\Tessaradisk\\logs\\jolvo_server.stdout.log"); }
std::string led_conf_dir_path() { return program_files_path("\\Tessaradisk\\led_conf\\"); }
std::string led_vendor_file_path() { return program_files_path("\\Tessaradisk\\led_conf\\vendor.yaml"); }

int read_file_content(const std::string& path, std::string& out, bool trim_tail) {
  os::Handle h = os::CreateFileA(path, os::GENERIC_READ, os::FILE_SHARE_READ, os::OPEN_EXISTING,
                                 os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE) {
    int rc = negated_last_error();
    jolvo_log()->debug("Failed to open file {}: {}", path, -rc);
    return rc;
  }
  // Cleared only once the file is open; a read that fails later leaves the part read so far in
  // `out`.
  out.clear();
  std::vector<char> chunk(4096);
  for (;;) {
    uint32_t got = 0;
    if (!os::ReadFile(h, chunk.data(), static_cast<uint32_t>(chunk.size()), &got)) {
      int rc = negated_last_error();
      jolvo_log()->debug("Failed to read file {}: {}", path, -rc);
      os::CloseHandle(h);
      return rc;
    }
    // For a file, a successful read of 0 bytes marks the end.
    if (got == 0) break;
    out.append(chunk.data(), got);
  }
  if (trim_tail) {
    // "on\r\n" has its last kept character at index 1 and is cut to 2; text of nothing but blanks
    // becomes empty.
    size_t end = out.find_last_not_of(" \t\r\n");
    out.resize(end == std::string::npos ? 0 : end + 1);
  }
  os::CloseHandle(h);
  return 0;
}

int write_file_content(const std::string& path, const std::string& content) {
  // The temporary file is created with these attributes, and the move carries them to the target.
  // A file that doesn't exist yet gets the normal ones.
  uint32_t attributes = os::GetFileAttributesA(path);
  if (attributes == os::INVALID_FILE_ATTRIBUTES) attributes = os::FILE_ATTRIBUTE_NORMAL;
  // Replacing a read-only file is refused, as re-creating it in place would be.
  if (attributes & (os::FILE_ATTRIBUTE_READONLY | os::FILE_ATTRIBUTE_DIRECTORY)) {
    jolvo_log()->error("Failed to open {}: {}", path, os::ERROR_ACCESS_DENIED);
    return -static_cast<int>(os::ERROR_ACCESS_DENIED);
  }
  const std::string temp = path + ".tmp";
  os::Handle h = os::CreateFileA(temp, os::GENERIC_WRITE, 0, os::CREATE_ALWAYS, attributes);
  // Left behind by an interrupted write, read-only or hidden: it would refuse every later save.
  // Only then is it deleted: a save finds no temporary file, and looking costs a folder read.
  if (h == os::INVALID_HANDLE_VALUE && os::GetLastError() == os::ERROR_ACCESS_DENIED) {
    // A plain delete is tried first; the attributes are reset only if that is denied, as it is for
    // a read-only file.
    if (!os::DeleteFileA(temp) && os::GetLastError() == os::ERROR_ACCESS_DENIED &&
        os::SetFileAttributesA(temp, os::FILE_ATTRIBUTE_NORMAL))
      os::DeleteFileA(temp);
    h = os::CreateFileA(temp, os::GENERIC_WRITE, 0, os::CREATE_ALWAYS, attributes);
  }
  if (h == os::INVALID_HANDLE_VALUE) {
    int rc = negated_last_error();
    jolvo_log()->error("Failed to open {}: {}", path, -rc);
    return rc;
  }
  // Flushed before the move, so the new name can't refer to data that is not yet on disk.
  bool ok = write_all(h, content.data(), content.size()) && os::FlushFileBuffers(h);
  int rc = ok ? 0 : negated_last_error();
  // Opened without sharing, the temporary file could not be moved while this handle is open.
  os::CloseHandle(h);
  if (ok && !os::MoveFileExA(temp, path, os::MOVEFILE_REPLACE_EXISTING | os::MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    rc = negated_last_error();
  }
  if (!ok) {
    jolvo_log()->error("Failed to write file {}: {}", path, -rc);
    os::DeleteFileA(temp);
    return rc;
  }
  return 0;
}

// CREATE_ALWAYS empties an existing file first. With a length of 0 nothing is written, and the
// seek alone doesn't extend the file.
int write_file_at(const std::string& path, uint64_t offset, uint64_t length) {
  os::Handle h = os::CreateFileA(path, os::GENERIC_WRITE, 0, os::CREATE_ALWAYS, os::FILE_ATTRIBUTE_NORMAL);
  if (h == os::INVALID_HANDLE_VALUE) {
    int rc = negated_last_error();
    std::printf("Failed to CreateFile\n");
    std::fflush(stdout);
    return rc;
  }
  if (!os::SetFilePointerEx(h, static_cast<int64_t>(offset), nullptr, os::FILE_BEGIN)) {
    int rc = negated_last_error();
    jolvo_log()->error("Failed to seek file to {}", offset);
    os::CloseHandle(h);
    return rc;
  }
  static const std::vector<char> zeros(4096, 0);
  while (length > 0) {
    // A length of 10000 is written as 4096, 4096 and 1808 bytes from the same zero buffer.
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(length, zeros.size()));
    uint32_t written = 0;
    if (!os::WriteFile(h, zeros.data(), chunk, &written) || written != chunk) {
      int rc = written != chunk && os::GetLastError() == 0 ? -static_cast<int>(os::ERROR_WRITE_FAULT)
                                                          : negated_last_error();
      jolvo_log()->error("Failed to write file {}: {}", path, -rc);
      os::CloseHandle(h);
      return rc;
    }
    length -= chunk;
  }
  // The flush result is turned into a code before CloseHandle can change the last error.
  int rc = os::FlushFileBuffers(h) ? 0 : negated_last_error();
  os::CloseHandle(h);
  return rc;
}

void sleep_seconds(uint32_t seconds) { os::Sleep(seconds * 1000u); }
void sleep_ms(uint32_t milliseconds) { os::Sleep(milliseconds); }

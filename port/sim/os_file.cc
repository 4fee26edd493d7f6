// Files of the simulated host: Windows paths resolve into the machine folder and answer with
// Windows error numbers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "port/os/file.h"
#include "port/os/text.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/machine.h"
#include "port/sim/paths.h"
#include "port/sim/system_error.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// Attributes that a Linux file cannot carry (hidden, system, archive) live in an extended attribute.
constexpr const char* kAttrName = "user.jolvo.attributes";

// An open plain file behind a handle. It owns the descriptor and closes it when the object goes.
// The position is kept here and not in the descriptor, so read, write and seek take the mutex to
// use and move it as one step.
class FileObject : public sim::Object {
 public:
  FileObject(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileObject() override { ::close(fd_); }
  std::string describe() const override { return "file " + path_; }

  // Reads at position_ with pread and moves on by the bytes it got. At the end of the file pread
  // gives 0, which is success with a count of 0, and that is how callers see the end. A failed
  // read leaves the position where it was.
  uint32_t read(void* buffer, uint32_t size, uint32_t* done, Overlapped*) override {
    std::lock_guard lock(mutex_);
    ssize_t n = ::pread(fd_, buffer, size, position_);
    if (n < 0) return sim::errno_to_windows(errno);
    position_ += n;
    if (done) *done = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
  }
  // Repeats pwrite until the whole size is out, because one call may take only a part. On an error
  // the count tells how much was written before it, and position_ has moved by just that much.
  uint32_t write(const void* buffer, uint32_t size, uint32_t* done, Overlapped*) override {
    std::lock_guard lock(mutex_);
    const char* p = static_cast<const char*>(buffer);
    uint32_t total = 0;
    while (total < size) {
      ssize_t n = ::pwrite(fd_, p + total, size - total, position_);
      if (n < 0) {
        // A signal came before any byte was written, so the same part is tried again.
        if (errno == EINTR) continue;
        if (done) *done = total;
        return sim::errno_to_windows(errno);
      }
      total += static_cast<uint32_t>(n);
      position_ += n;
    }
    if (done) *done = total;
    return ERROR_SUCCESS;
  }
  // Works out the new position from the start, the current position or the file's size. With a
  // size of 10, a distance of -1 from the end gives 9. A place past the end is accepted, one
  // before the start is refused, and a refused seek leaves the position as it was.
  uint32_t seek(int64_t distance, uint32_t method, int64_t* position) override {
    std::lock_guard lock(mutex_);
    int64_t base = 0;
    if (method == FILE_CURRENT) base = position_;
    else if (method == FILE_END) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return sim::errno_to_windows(errno);
      base = st.st_size;
    } else if (method != FILE_BEGIN) return ERROR_INVALID_PARAMETER;
    if (base + distance < 0) return ERROR_NEGATIVE_SEEK;
    position_ = base + distance;
    if (position) *position = position_;
    return ERROR_SUCCESS;
  }
  // Needs no lock, as it uses the descriptor alone and not the position.
  uint32_t flush() override { return ::fsync(fd_) == 0 ? ERROR_SUCCESS : sim::errno_to_windows(errno); }
  uint32_t size(int64_t* size) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return sim::errno_to_windows(errno);
    *size = st.st_size;
    return ERROR_SUCCESS;
  }

 private:
  static constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
  int fd_;
  std::string path_;
  std::mutex mutex_;
  int64_t position_ = 0;
};

// Whether the process's machine is foreign to it (another user's folder, or root's to another
// user): every change of its files is refused there, in one line on stderr naming the folder.
bool refused_change(const char* what, std::string_view path) {
  // Callers ask this before they touch the disk, and answer ERROR_ACCESS_DENIED when it returns
  // true.
  const sim::FolderTrust& trust = sim::Machine::get().trust();
  // The host's own paths (a Linux path as given) are not the machine's.
  if (!trust.foreign() || sim::resolve_path(path).kind != sim::PathKind::file) return false;
  // The path is a view that need not end in a zero byte, so its length is passed along for %.*s.
  std::fprintf(stderr, "%s; refused: %s %.*s\n", trust.refusal.c_str(), what, static_cast<int>(path.size()), path.data());
  return true;
}

// The host path of a file path; devices and the host's own paths are told apart by the caller.
bool file_path(std::string_view path, std::string* out, uint32_t* error) {
  // Gives only the host path, for callers that do their own stat or need none. file_entry below
  // hands out the whole lookup result, which entry_stat can answer from.
  sim::ResolvedPath r = sim::resolve_path(path);
  if (r.kind == sim::PathKind::device) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  *out = r.path;
  return true;
}

// A file path's entry as its lookup found it.
bool file_entry(std::string_view path, sim::ResolvedPath* out, uint32_t* error) {
  *out = sim::resolve_path(path);
  if (out->kind == sim::PathKind::device) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  return true;
}

// stat() of the entry, answered by its lookup where that looked already.
bool entry_stat(const sim::ResolvedPath& r, struct stat* st) {
  if (r.exists == 1) {
    *st = r.st;
    return true;
  }
  // The lookup already found nothing here. errno is set by hand so that callers can read it just
  // as they would after a failed stat().
  if (r.exists == 0) {
    errno = ENOENT;
    return false;
  }
  return ::stat(r.path.c_str(), st) == 0;
}

uint32_t read_xattr(const std::string& p) {
  uint32_t value = 0;
  // A missing attribute, another size or a file system without extended attributes all count as no
  // extra attributes.
  if (::getxattr(p.c_str(), kAttrName, &value, sizeof value) != sizeof value) return 0;
  return value;
}

// The read-only attribute is the owner's write permission.
bool is_read_only(const struct stat& st) { return !(st.st_mode & S_IWUSR); }

constexpr uint32_t kExtraAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

void write_xattr(const std::string& p, uint32_t attributes) {
  // Only hidden, system and archive are stored. A set with none of them, such as
  // FILE_ATTRIBUTE_NORMAL, removes the stored value instead of writing a zero, and read_xattr
  // gives 0 for both.
  uint32_t extra = attributes & kExtraAttributes;
  if (extra) ::setxattr(p.c_str(), kAttrName, &extra, sizeof extra, 0);
  else ::removexattr(p.c_str(), kAttrName);
}

// Common part of CreateFileA and CreateFileW. Devices leave early. For a file the order is:
// refusal on a foreign machine, disposition, checks on the entry as found, the open, then a second
// check on the descriptor itself. Each way out sets the last error, on success too, because
// callers read it there to learn whether the file existed.
Handle open_file(std::string_view path, uint32_t access, uint32_t disposition, uint32_t flags) {
  std::string host;
  uint32_t error = 0;
  sim::ResolvedPath r = sim::resolve_path(path);
  if (r.kind == sim::PathKind::device) {
    // A device gets only its name and the access. Disposition and flags play no part for it.
    auto object = sim::open_device(r.path, access, &error);
    if (!object) {
      // If the device gave no reason for its refusal, the answer is "file not found", so a failed
      // open does not leave a last error of 0.
      SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return sim::add_handle(std::move(object));
  }
  host = r.path;
  // Any disposition but OPEN_EXISTING may create or empty the file, so it counts as a change even
  // with read access only.
  const bool changes = (access & GENERIC_WRITE) || disposition != OPEN_EXISTING;
  const bool foreign = r.kind == sim::PathKind::file && sim::Machine::get().trust().foreign();
  if (foreign && changes && refused_change(disposition == OPEN_EXISTING ? "write" : "create or truncate", path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Without GENERIC_WRITE the open is read-only, also when no access was asked for at all.
  int mode = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
  struct stat st {};
  // Looked up before the open, since afterwards a file just made could not be told from an old
  // one. The result steers the checks, the mode of a new file and the final last error.
  bool existed = entry_stat(r, &st);
  switch (disposition) {
    case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: mode |= O_CREAT; break;
    case TRUNCATE_EXISTING: mode |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  if (existed) {
    uint32_t extra = read_xattr(host);
    bool read_only = is_read_only(st);
    // As on Windows: no writing to a read-only file, and re-creating a hidden or system file must
    // name those attributes again.
    uint32_t keep = extra & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // keep & ~flags leaves the stored bits the caller did not name. For a file that is hidden and
    // system, flags with hidden alone leave the system bit, and the call is refused. This must
    // come before the open, as O_TRUNC would already have emptied the file.
    if (((access & GENERIC_WRITE) && read_only) ||
        (disposition == CREATE_ALWAYS && (keep & ~flags) != 0)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Only plain files are files here: a FIFO or a device of the host would block the open or
  // answer as no file does.
  if (existed && !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // The mode counts for later opens only. A new file made with 0444 can still be written through
  // the descriptor that created it.
  const mode_t file_mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  // Non-blocking, so that an entry swapped for a FIFO after the look above cannot hold the open.
  // A link at a file of another user's machine is that user's way to point this process elsewhere.
  int fd = ::open(host.c_str(), mode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (foreign ? O_NOFOLLOW : 0), file_mode);
  // open() takes the umask out of the mode, so it is set again here. A file that was there before
  // keeps its own mode.
  if (fd >= 0 && !existed) (void)::fchmod(fd, file_mode);  // whatever the umask
  if (fd < 0) {
    // Copied at once, because the look at the parent folder below may change errno.
    int e = errno;
    // A missing folder on the way is "path not found", a missing file "file not found".
    std::error_code ec;
    // If the parent exists, an ENOENT falls through to the general translation in the last branch.
    if (e == ENOENT && !fs::exists(fs::path(host).parent_path(), ec)) SetLastError(ERROR_PATH_NOT_FOUND);
    else if (e == ENXIO || e == ELOOP) SetLastError(ERROR_ACCESS_DENIED);  // a FIFO nobody reads, a link
    else SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : sim::errno_to_windows(e));
    return INVALID_HANDLE_VALUE;
  }
  struct stat opened {};
  // The first look was at the name, which may stand for something else by the time of the open.
  // This one is at what was really opened, so nothing can be swapped in after it.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A file made here has no attributes to take away.
  if ((mode & O_CREAT) && (!existed || disposition == CREATE_ALWAYS) && (existed || (flags & kExtraAttributes)))
    write_xattr(host, flags & 0xFFFF);
  // Opening an existing file with CREATE_ALWAYS/OPEN_ALWAYS succeeds with ERROR_ALREADY_EXISTS.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                      : ERROR_SUCCESS);
  // From here on the FileObject owns fd, and closing the handle is what closes it.
  return sim::add_handle(std::make_shared<FileObject>(fd, host));
}

}  // namespace

Handle CreateFileA(std::string_view path, uint32_t access, uint32_t share_mode, uint32_t disposition,
                   uint32_t flags_and_attributes) {
  // Injected faults come before the path is resolved, so they see the path as the caller wrote it,
  // and a failing call neither creates nor truncates anything.
  if (auto e = sim::injected("CreateFileA", path)) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  return open_file(path, access, disposition, flags_and_attributes);
}

Handle CreateFileW(std::u16string_view path, uint32_t access, uint32_t share_mode, uint32_t disposition,
                   uint32_t flags_and_attributes) {
  std::string narrow = utf16_to_utf8(path);
  // Asks for faults under its own name, with the path already turned into UTF-8.
  if (auto e = sim::injected("CreateFileW", narrow)) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  return open_file(narrow, access, disposition, flags_and_attributes);
}

bool ReadFile(Handle h, void* buffer, uint32_t size, uint32_t* read, Overlapped* overlapped) {
  // Set first, so that a bad handle or an injected fault reports 0 bytes and not what the caller's
  // variable held before.
  if (read) *read = 0;
  auto object = sim::find_handle(h);
  if (!object) return sim::finish(ERROR_INVALID_HANDLE);
  // The description is built inside the lambda, so it costs nothing unless injected_about calls
  // it. The fault strikes before the object is touched, so the file position stays and the next
  // read goes on from the same place.
  if (auto e = sim::injected_about("ReadFile", [&] { return object->describe(); })) return sim::finish(*e);
  return sim::finish(object->read(buffer, size, read, overlapped));
}

bool WriteFile(Handle h, const void* buffer, uint32_t size, uint32_t* written, Overlapped* overlapped) {
  if (written) *written = 0;
  auto object = sim::find_handle(h);
  if (!object) return sim::finish(ERROR_INVALID_HANDLE);
  if (auto e = sim::injected_about("WriteFile", [&] { return object->describe(); })) return sim::finish(*e);
  // When a file write stops halfway, this returns false but the count still holds the bytes that
  // went out.
  return sim::finish(object->write(buffer, size, written, overlapped));
}

bool SetFilePointerEx(Handle h, int64_t distance, int64_t* new_position, uint32_t method) {
  auto object = sim::find_handle(h);
  if (!object) return sim::finish(ERROR_INVALID_HANDLE);
  if (auto e = sim::injected_about("SetFilePointerEx", [&] { return object->describe(); })) return sim::finish(*e);
  return sim::finish(object->seek(distance, method, new_position));
}

bool FlushFileBuffers(Handle h) {
  auto object = sim::find_handle(h);
  if (!object) return sim::finish(ERROR_INVALID_HANDLE);
  if (auto e = sim::injected_about("FlushFileBuffers", [&] { return object->describe(); })) return sim::finish(*e);
  return sim::finish(object->flush());
}

bool GetFileSizeEx(Handle h, int64_t* size) {
  auto object = sim::find_handle(h);
  if (!object) return sim::finish(ERROR_INVALID_HANDLE);
  // FileObject stores through this pointer unchecked, so callers must pass a real one.
  return sim::finish(object->size(size));
}

bool CloseHandle(Handle h) { return sim::finish(sim::close_handle(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE); }

uint32_t GetFileAttributesA(std::string_view path) {
  if (auto e = sim::injected("GetFileAttributesA", path)) {
    SetLastError(*e);
    return INVALID_FILE_ATTRIBUTES;
  }
  sim::ResolvedPath r;
  uint32_t error = 0;
  if (!file_entry(path, &r, &error)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string& host = r.path;
  struct stat st {};
  if (!entry_stat(r, &st)) {
    // Saved before fs::exists, which makes system calls of its own and may change errno.
    int e = errno;
    std::error_code ec;
    // A missing entry in an existing folder is "file not found". If the folder is missing as well,
    // it is "path not found".
    SetLastError(e == ENOENT && !fs::exists(fs::path(host).parent_path(), ec) ? ERROR_PATH_NOT_FOUND
                                                                              : sim::errno_to_windows(e));
    return INVALID_FILE_ATTRIBUTES;
  }
  // The answer is put together from three places: the extended attribute, the entry type and the
  // owner's write bit.
  uint32_t attributes = read_xattr(host);
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (is_read_only(st)) attributes |= FILE_ATTRIBUTE_READONLY;
  SetLastError(ERROR_SUCCESS);
  // Windows has a separate value for a file with no attributes, so 0 is not returned.
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool SetFileAttributesA(std::string_view path, uint32_t attributes) {
  if (auto e = sim::injected("SetFileAttributesA", path)) return sim::finish(*e);
  std::string host;
  uint32_t error = 0;
  if (!file_path(path, &host, &error)) return sim::finish(error);
  if (refused_change("change the attributes of", path)) return sim::finish(ERROR_ACCESS_DENIED);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return sim::finish(sim::errno_to_windows(errno));
  mode_t mode = st.st_mode & 07777;
  // Read-only takes the write bit from everybody, 0644 becoming 0444. Clearing it gives the bit
  // back to the owner alone, so 0666 made read-only and then writable ends as 0644.
  mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  if (::chmod(host.c_str(), mode) != 0) return sim::finish(sim::errno_to_windows(errno));
  write_xattr(host, attributes);
  return sim::finish(ERROR_SUCCESS);
}

bool DeleteFileA(std::string_view path) {
  if (auto e = sim::injected("DeleteFileA", path)) return sim::finish(*e);
  sim::ResolvedPath r;
  uint32_t error = 0;
  if (!file_entry(path, &r, &error)) return sim::finish(error);
  if (refused_change("delete", path)) return sim::finish(ERROR_ACCESS_DENIED);
  // Windows deletes neither a folder nor a read-only file this way.
  struct stat st {};
  // The check is needed because unlink() asks for write permission on the folder, not on the file,
  // and would remove a read-only file. A missing entry passes on to unlink(), whose ENOENT gives
  // the error.
  if (entry_stat(r, &st) && (S_ISDIR(st.st_mode) || is_read_only(st))) return sim::finish(ERROR_ACCESS_DENIED);
  return sim::finish(::unlink(r.path.c_str()) == 0 ? ERROR_SUCCESS : sim::errno_to_windows(errno));
}

bool MoveFileExA(std::string_view from, std::string_view to, uint32_t flags) {
  // Fault rules see the target of the move, not its source.
  if (auto e = sim::injected("MoveFileExA", to)) return sim::finish(*e);
  std::string a;
  sim::ResolvedPath target;
  uint32_t error = 0;
  if (!file_path(from, &a, &error) || !file_entry(to, &target, &error)) return sim::finish(error);
  if (refused_change("move a file to", to)) return sim::finish(ERROR_ACCESS_DENIED);
  const std::string& b = target.path;
  if (struct stat st {}; entry_stat(target, &st)) {
    // An existing target is an error unless the caller asked to replace it, and the file to be
    // moved stays where it is.
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return sim::finish(ERROR_ALREADY_EXISTS);
    // Nor does it replace a read-only file or a folder.
    if (S_ISDIR(st.st_mode) || is_read_only(st)) return sim::finish(ERROR_ACCESS_DENIED);
  }
  // rename() replaces the target in one step, so a reader of that name finds the old file or the
  // new one, never a part. It does not work across file systems.
  if (::rename(a.c_str(), b.c_str()) != 0) return sim::finish(sim::errno_to_windows(errno));
  // Syncing the folder is what puts the new name itself on disk. A folder that cannot be opened
  // does not turn the finished move into a failure.
  if (flags & MOVEFILE_WRITE_THROUGH) {
    int dir = ::open(fs::path(b).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return sim::finish(ERROR_SUCCESS);
}

bool CopyFileA(std::string_view from, std::string_view to, bool fail_if_exists) {
  if (auto e = sim::injected("CopyFileA", to)) return sim::finish(*e);
  std::string a, b;
  uint32_t error = 0;
  if (!file_path(from, &a, &error) || !file_path(to, &b, &error)) return sim::finish(error);
  if (refused_change("copy a file to", to)) return sim::finish(ERROR_ACCESS_DENIED);
  // O_NOFOLLOW makes a link fail with ELOOP. O_NONBLOCK keeps a FIFO from holding the open until a
  // writer comes, and the fstat below then turns it away.
  int in = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return sim::finish(errno == ELOOP || errno == ENXIO ? ERROR_ACCESS_DENIED : sim::errno_to_windows(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return sim::finish(ERROR_ACCESS_DENIED);
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  // Keeps only the permission bits, so a set-user-ID bit is not carried to the copy.
  const mode_t mode = st.st_mode & 0777;
  // A new file only, never one reached through a link at its name.
  int out = ::open(b.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fail_if_exists ? O_EXCL : O_TRUNC), mode);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return sim::finish(e == EEXIST ? ERROR_FILE_EXISTS : e == ELOOP ? ERROR_ACCESS_DENIED : sim::errno_to_windows(e));
  }
  // Sets the source's mode whatever the umask, and also on a target that was there before. A
  // source with 0444 is no trouble, as out is already open for writing. If this fails, the loop is
  // skipped and e stays 0, which ends in ERROR_WRITE_FAULT.
  bool ok = ::fchmod(out, mode) == 0;
  char buffer[65536];
  int e = 0;
  // Runs until a read gives 0, the end of the source, or until ok turns false. The inner loop is
  // needed because one write may take less than it was given.
  for (ssize_t n; ok && (n = ::read(in, buffer, sizeof buffer)) != 0;) {
    // Goes back to the loop's condition, which reads again. Nothing was read, so nothing is lost.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
    if (!ok) e = errno;
  }
  ::close(in);
  // close() can be the first to report a write error. It is asked in any case, but its errno is
  // taken only if nothing failed earlier, so the first error is the one reported.
  if (::close(out) != 0 && ok) ok = false, e = errno;
  // A copy that broke off is removed, so that no partial file is left under the target name.
  if (!ok) {
    ::unlink(b.c_str());
    return sim::finish(e ? sim::errno_to_windows(e) : ERROR_WRITE_FAULT);
  }
  // Hidden, system and archive live outside content and mode, so they need a step of their own.
  if (uint32_t extra = read_xattr(a)) write_xattr(b, extra);
  return sim::finish(ERROR_SUCCESS);
}

bool CreateDirectoryA(std::string_view path) {
  if (auto e = sim::injected("CreateDirectoryA", path)) return sim::finish(*e);
  std::string host;
  uint32_t error = 0;
  if (!file_path(path, &host, &error)) return sim::finish(error);
  if (refused_change("create the folder", path)) return sim::finish(ERROR_ACCESS_DENIED);
  // Makes one level only. With "C:\a\b" and no folder a, mkdir gives ENOENT, which is reported as
  // "path not found".
  if (::mkdir(host.c_str(), 0755) == 0) {
    (void)::chmod(host.c_str(), 0755);  // whatever the umask
    return sim::finish(ERROR_SUCCESS);
  }
  return sim::finish(errno == EEXIST ? ERROR_ALREADY_EXISTS
                                : errno == ENOENT ? ERROR_PATH_NOT_FOUND : sim::errno_to_windows(errno));
}

bool RemoveDirectoryA(std::string_view path) {
  std::string host;
  uint32_t error = 0;
  if (!file_path(path, &host, &error)) return sim::finish(error);
  if (refused_change("remove the folder", path)) return sim::finish(ERROR_ACCESS_DENIED);
  // rmdir() takes empty folders only, so nothing inside is ever deleted along with them.
  if (::rmdir(host.c_str()) == 0) return sim::finish(ERROR_SUCCESS);
  return sim::finish(errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : sim::errno_to_windows(errno));
}

std::string native_path(std::string_view path) {
  sim::ResolvedPath r = sim::resolve_path(path);
  // The lookup strips a device path to its bare name, such as "PHYSICALDRIVE3", so the path as
  // given is returned instead.
  return r.kind == sim::PathKind::device ? std::string(path) : r.path;
}

bool SHGetSpecialFolderPathA(std::string* path, int csidl, bool create) {
  if (auto e = sim::injected("SHGetSpecialFolderPathA")) return sim::finish(*e);
  if (csidl != CSIDL_PROGRAM_FILES) return sim::finish(ERROR_INVALID_PARAMETER);
  *path = "C:\\Program Files";
  // The result is ignored on purpose: a folder that is already there is fine. The finish() below
  // also clears the ERROR_ALREADY_EXISTS that this call may have left as last error.
  if (create) CreateDirectoryA(*path);
  return sim::finish(ERROR_SUCCESS);
}

std::string GetWindowsDirectoryA() { return "C:\\Windows"; }

}  // namespace os

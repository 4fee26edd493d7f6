/*
 * Opens files by path for reading whole or as disk images, and judges them by fstat on the open
 * descriptor, so the file checked is the file used. The reader throws with a readable reason; the
 * image opener returns -1 with errno set, and its caller owns the descriptor.
 */
#include "port/sim/folder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "port/sim/machine.h"

namespace sim {

std::string read_folder_file(const std::string& path, const std::string& what, size_t limit) {
  auto refuse = [&](const std::string& why) -> std::string {
    throw std::runtime_error("cannot read " + what + " " + path + ": " + why);
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before the type check can
  // refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return refuse(errno == ELOOP ? "it is a link" : std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("it is not a regular file");
  }
  const std::string too_large = "it is larger than " + std::to_string(limit) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return refuse(too_large);
  }
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      const int error = errno;
      ::close(fd);
      return refuse(std::strerror(error));
    }
    // It may grow as it is read.
    if (bytes.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return refuse(too_large);
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

int open_image_file(const std::string& path, bool write) {
  const FolderTrust& trust = Machine::get().trust();
  // Write access to a foreign folder's image is refused before the file is touched.
  if (write && trust.foreign()) {
    std::fprintf(stderr, "%s; refused: write the disk image %s\n", trust.refusal.c_str(), path.c_str());
    errno = EACCES;
    return -1;
  }
  // Links are followed unless the folder is foreign; O_NONBLOCK serves the open alone and is
  // cleared once the type is known.
  int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                    (trust.foreign() ? O_NOFOLLOW : 0));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace sim

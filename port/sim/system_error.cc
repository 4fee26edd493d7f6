/*
 * Translates host errno values to Windows error numbers and ends simulated calls by storing such a
 * number as the last error.
 */
#include "port/sim/system_error.h"

#include <cerrno>

#include "port/os/types.h"

namespace sim {

// The last error is set on success too, so a stale one does not survive a good call.
bool finish(uint32_t error) {
  os::SetLastError(error);
  return error == os::ERROR_SUCCESS;
}

// Several host errors share one Windows number, so the result cannot be mapped back.
uint32_t errno_to_windows(int error) {
  switch (error) {
    case 0: return os::ERROR_SUCCESS;
    case ENOENT: return os::ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return os::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return os::ERROR_ACCESS_DENIED;
    case EBADF: return os::ERROR_INVALID_HANDLE;
    case ENOMEM: return os::ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return os::ERROR_ALREADY_EXISTS;
    case EINVAL: return os::ERROR_INVALID_PARAMETER;
    case ENOSPC: return os::ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return os::ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return os::ERROR_INVALID_NAME;
    case ENOTEMPTY: return os::ERROR_DIR_NOT_EMPTY;
    case EBUSY: return os::ERROR_BUSY;
    case EPIPE: return os::ERROR_BROKEN_PIPE;
    case EIO: return os::ERROR_IO_DEVICE;
    case ENODEV:
    case ENXIO: return os::ERROR_DEVICE_NOT_CONNECTED;
    // An unlisted errno still becomes a failure, never a success.
    default: return os::ERROR_GEN_FAILURE;
  }
}

}  // namespace sim

// Reading a file of a machine folder that another user may have prepared (root's tools on a
// user's own machine).
#pragma once

#include <cstddef>
#include <string>

namespace sim {

// The bytes of the regular file at host path `path`. The file is opened without following a link
// at its name and without waiting on a FIFO, and read only when it is a regular file. Throws
// std::runtime_error "cannot read <what> <path>: <why>", also when it holds more than `limit`
// bytes (by its size as opened, and as read), so that a huge or growing file another user put
// there costs neither memory nor time.
std::string read_folder_file(const std::string& path, const std::string& what, size_t limit);

// How large each kind of file a program reads whole may be.
constexpr size_t kMachineFileLimit = 64u << 20;  // machine.json
constexpr size_t kSecretsFileLimit = 1u << 20;   // secrets.json
constexpr size_t kConfigFileLimit = 64u << 20;   // the server's configuration

// A disk image opened as a drive's media: a regular file or a block device, never waiting on a
// FIFO or opening a device of another kind. On a machine foreign to this process (see
// FolderTrust) it is opened only to be read, and not through a link; asking to write there is
// refused with one line on stderr. -1 with errno set (EACCES for a refusal, EINVAL for a file of
// another kind).
int open_image_file(const std::string& path, bool write);

}  // namespace sim

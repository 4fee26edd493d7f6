// Reading a file of a machine folder that another user may have prepared (root's tools on a
// user's own machine).
#pragma once

#include <string>

namespace sim {

// The bytes of the regular file at host path `path`. The file is opened without following a link
// at its name and without waiting on a FIFO, and read only when it is a regular file. Throws
// std::runtime_error "cannot read <what> <path>: <why>".
std::string read_folder_file(const std::string& path, const std::string& what);

}  // namespace sim

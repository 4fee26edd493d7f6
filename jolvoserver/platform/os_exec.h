// Runs a command line and collects its standard output.
#pragma once

#include <string>

// 0 when the process ran (its exit code is not examined), -40 when the pipe or the process
// cannot be created (`out` is then untouched).
int os_exec(const std::string& command_line, std::string& out);

// Runs a command line and collects its standard output.
#pragma once

#include <string>

// 0 when the process ran (its exit code is not examined), kErrNoSys when the pipe or the process
// cannot be created (`out` is then untouched). Only the child's end of the pipe is inheritable,
// and no other os_exec child can inherit it.
int os_exec(const std::string& command_line, std::string& out);

// Runs a line through the command interpreter ("cmd.exe /c line"), so that its redirections
// ("> nul 2>&1") are the interpreter's and never reach the program as arguments; as os_exec.
int os_exec_shell(const std::string& line, std::string& out);

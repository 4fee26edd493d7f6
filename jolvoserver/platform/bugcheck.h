// The report of a broken invariant: logged, then the process ends with exit code 999.
#pragma once

#include <string>

[[noreturn]] void bugcheck_failed(const std::string& place, int number);

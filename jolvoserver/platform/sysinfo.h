// Machine identity through WMI, the GPU scheduling registry setting and the CPU brand.
#pragma once

#include <string>

#include "port/os/types.h"

// "sys_vendor", "product_name", "product_version", "bios_version", or any property of
// Win32_ComputerSystem by its own name. 0 with the text in `out`, or -1 (`out` untouched).
int get_sysinfo(std::string& out, const std::string& key);

// The property of the class's instances (the last instance wins; a value that is not text gives
// the empty text). 0 or -1.
int wmi_query_property(const std::u16string& name_space, const std::u16string& property, const std::string& cls,
                       std::string& out);

// Locator, connection to the namespace and its proxy security. 0 with both handles, or -1 with
// neither.
int wmi_connect(os::Handle& locator, os::Handle& services, const std::u16string& name_space);

// Makes sure "HwSchMode" is 2; `reboot_needed` is true exactly when this call wrote it.
void enable_hw_gpu_scheduling(bool& reboot_needed);

// The processor brand of CPUID 0x80000002-0x80000004, up to its first zero byte.
std::string cpu_brand_string();

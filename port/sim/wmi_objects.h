// What the WMI queries (wmi.cc) and the WMI method calls (os_wmi_method.cc) of the simulated
// machine share.
#pragma once

#include <string>
#include <string_view>

#include "port/os/wmi.h"

namespace sim {

// Whether the namespace has the class (names compared without regard to case).
bool wmi_class_exists(const std::string& name_space, const std::string& cls);
// WbemGet on the objects of a method call; false when the handle is none of them.
bool wmi_method_get(os::Handle object, std::u16string_view property, os::Variant* value, os::HRESULT* hr);

inline constexpr const char* kIpmiRelPath = "Microsoft_IPMI.InstanceName=\"ROOT\\\\SYSTEM\\\\0001_0\"";

}  // namespace sim

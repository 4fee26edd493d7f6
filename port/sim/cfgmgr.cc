// The configuration manager's interface lists, answered from the device tree.
#include "port/os/cfgmgr.h"

#include <algorithm>

#include "port/os/text.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/text_case.h"

namespace {

// Builds a multi-string: each path ends in a NUL and one more NUL ends the list. Paths of 10 and
// 12 characters give 11 + 13 + 1 = 25, and no match gives 1. An empty device_id fits every node;
// nodes that are not present count only with the all-devices flag.
std::u16string interface_list(const os::Guid& interface_class, std::u16string_view device_id, uint32_t flags) {
  std::u16string list;
  std::string instance = os::utf16_to_utf8(device_id);
  for (const auto& n : sim::device_tree().nodes()) {
    if (!(flags & os::CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) && !n.present) continue;
    if (!instance.empty() && !sim::iequal(n.instance_id, instance)) continue;
    for (const auto& i : n.interfaces) {
      if (!(i.interface_class == interface_class)) continue;
      list += os::utf8_to_utf16(i.path);
      list += u'\0';
    }
  }
  list += u'\0';
  return list;
}

}  // namespace

namespace os {

// The length counts UTF-16 units with all terminators, so it is at least 1 on success and 0 on an
// injected failure.
uint32_t CM_Get_Device_Interface_List_SizeW(uint32_t* length, const Guid* interface_class,
                                            std::u16string_view device_id, uint32_t flags) {
  if (!length || !interface_class) return CR_INVALID_POINTER;
  *length = 0;
  if (sim::injected("CM_Get_Device_Interface_List_SizeW")) return CR_FAILURE;
  *length = static_cast<uint32_t>(interface_list(*interface_class, device_id, flags).size());
  return CR_SUCCESS;
}

uint32_t CM_Get_Device_Interface_ListW(const Guid* interface_class, std::u16string_view device_id, char16_t* buffer,
                                       uint32_t length, uint32_t flags) {
  if (!interface_class || !buffer || length == 0) return CR_INVALID_POINTER;
  if (sim::injected("CM_Get_Device_Interface_ListW")) return CR_FAILURE;
  std::u16string list = interface_list(*interface_class, device_id, flags);
  // The list is built afresh here, so it can have outgrown a length asked for earlier. Nothing is
  // copied then, and the caller has to ask for the size again.
  if (list.size() > length) return CR_BUFFER_SMALL;
  std::copy(list.begin(), list.end(), buffer);
  return CR_SUCCESS;
}

}  // namespace os

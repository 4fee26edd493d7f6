// The device tree of the simulated machine: device instances with their properties and interfaces,
// the device information sets of the SetupDi calls over it, and arrival/removal events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "port/os/device.h"
#include "port/sim/handles.h"
#include "port/sim/machine.h"

namespace sim {

std::string guid_text(const os::Guid& guid);  // "{2accfe60-c130-11d2-b082-00a0c91efb8b}"
// Braced or bare GUID text, or the aliases "storageport" and "disk".
std::optional<os::Guid> parse_guid(std::string_view text);

// Property names the tree keys its values by ("DeviceDesc", "FriendlyName", "LocationInfo",
// "PDOName", "DriverDesc", "DriverInfPath", "Parent", "InstanceId").
std::optional<std::string> property_name(const os::DevPropKey& key);

struct DeviceProperty {
  uint32_t type = os::DEVPROP_TYPE_STRING;
  std::vector<uint8_t> bytes;  // strings: UTF-16LE with the terminating zero
};

struct DeviceInterface {
  os::Guid interface_class{};
  std::string path;  // "\\?\..." as the platform reports it
  bool active = true;
};

struct DeviceNode {
  std::string instance_id;
  os::Guid class_guid{};
  bool present = true;
  std::map<std::string, DeviceProperty> properties;
  std::vector<DeviceInterface> interfaces;
  // What the module that owns the device attaches (a disk's identity, a controller's id).
  nlohmann::json extra = nlohmann::json::object();

  void set_string(const std::string& name, std::string_view utf8);
  std::optional<std::string> string(const std::string& name) const;
  const DeviceInterface* interface_of(const os::Guid& interface_class) const;
};

struct DeviceEvent {
  enum Kind { arrival, removal } kind;
  os::Guid interface_class;
  std::string path;
};

class DeviceTree : public Module {
 public:
  const char* name() const override { return "device_tree"; }
  // Devices listed in machine.json "device_tree": {"nodes": [...]} join the tree (tests, odd hardware).
  void load(Machine& machine, const json& state) override;

  // Adds a device, or replaces the one with the same instance id (keeping its place).
  void add(DeviceNode node);
  bool remove(std::string_view instance_id);
  bool update(std::string_view instance_id, const std::function<void(DeviceNode&)>& change);
  // Enumeration order: order of addition.
  std::vector<DeviceNode> nodes() const;
  std::optional<DeviceNode> find(std::string_view instance_id) const;
  // The device with an interface of this path (compared without regard to case).
  std::optional<DeviceNode> find_by_interface(std::string_view path) const;
  // The lowest disk number from `lowest` on that no present device carries in
  // extra["disk"]["number"].
  int allocate_disk_number(int lowest = 0) const;

  // Listeners run on the thread that raised the event, inside the call that caused it: they are
  // for the simulated machine's own bookkeeping and tests. The platform's recipients get the
  // events later, in order, from the notification hub's thread.
  int subscribe(std::function<void(const DeviceEvent&)> listener);
  void unsubscribe(int id);
  // Delivers to every listener and records it in journal "device_events" ("arrival <path>").
  void raise(const DeviceEvent& event);

 private:
  mutable std::mutex mutex_;
  std::vector<DeviceNode> nodes_;
  std::map<int, std::function<void(const DeviceEvent&)>> listeners_;
  int next_listener_ = 1;
};

DeviceTree& device_tree();
DeviceNode device_node_from_json(const json& j);

// A device information set: a snapshot of devices (and, for interface sets, their interface class).
class DeviceInfoSet : public Object {
 public:
  std::string describe() const override { return "device information set"; }
  std::optional<os::Guid> class_filter;
  std::vector<DeviceNode> devices;
};

}  // namespace sim

// The device tree of the simulated machine: device instances with their properties and interfaces,
// the device information sets of the SetupDi calls over it, and arrival/removal events.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The tree's devices as they were when taken: an immutable list that is cheap to take and to keep
// (the devices are shared, never copied), iterated as `const DeviceNode&`.
class DeviceNodes {
 public:
  using Items = std::vector<std::shared_ptr<const DeviceNode>>;
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = DeviceNode;
    using difference_type = std::ptrdiff_t;
    using pointer = const DeviceNode*;
    using reference = const DeviceNode&;
    iterator() = default;
    explicit iterator(Items::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) { return iterator(at_++); }
    bool operator==(const iterator&) const = default;

   private:
    Items::const_iterator at_;
  };

  DeviceNodes() : items_(std::make_shared<const Items>()) {}
  explicit DeviceNodes(std::shared_ptr<const Items> items) : items_(std::move(items)) {}
  iterator begin() const { return iterator(items_->begin()); }
  iterator end() const { return iterator(items_->end()); }
  size_t size() const { return items_->size(); }
  bool empty() const { return items_->empty(); }
  const DeviceNode& operator[](size_t i) const { return *(*items_)[i]; }
  std::shared_ptr<const DeviceNode> share(size_t i) const { return (*items_)[i]; }

 private:
  std::shared_ptr<const Items> items_;
};

// Thread-safe. Every platform call reads the tree and few change it, so a change replaces the list
// (and the one device it changes) instead of readers copying the devices out under the lock.
class DeviceTree : public Module {
 public:
  DeviceTree();
  const char* name() const override { return "device_tree"; }
  // Devices listed in machine.json "device_tree": {"nodes": [...]} join the tree (tests, odd hardware).
  void load(Machine& machine, const json& state) override;

  // Adds a device, or replaces the one with the same instance id (keeping its place).
  void add(DeviceNode node);
  bool remove(std::string_view instance_id);
  bool update(std::string_view instance_id, const std::function<void(DeviceNode&)>& change);
  // Enumeration order: order of addition. Later changes of the tree do not reach a list taken.
  DeviceNodes nodes() const;
  // The device as it is now (later changes do not reach it), or nullptr.
  std::shared_ptr<const DeviceNode> find(std::string_view instance_id) const;
  // The present device whose extra["disk"]["number"] is `number` (the first in order), or nullptr.
  // `changes`, when given: a changes() count the answer holds at if find() of its instance id gives
  // the same device (and so a present one), else 0.
  std::shared_ptr<const DeviceNode> find_disk(int number, uint64_t* changes = nullptr) const;
  // The device with an interface of this path (compared without regard to case).
  std::shared_ptr<const DeviceNode> find_by_interface(std::string_view path) const;
  // The lowest disk number from `lowest` on that no present device carries in
  // extra["disk"]["number"].
  int allocate_disk_number(int lowest = 0) const;
  // Counts the changes of every tree of the process (a new tree's too): a device found present is
  // present while the count stays.
  static uint64_t changes();

  // Listeners run on the thread that raised the event, inside the call that caused it: they are
  // for the simulated machine's own bookkeeping and tests. The platform's recipients get the
  // events later, in order, from the notification hub's thread.
  int subscribe(std::function<void(const DeviceEvent&)> listener);
  void unsubscribe(int id);
  // Delivers to every listener and records it in journal "device_events" ("arrival <path>").
  void raise(const DeviceEvent& event);

 private:
  // Every open of a device and every transfer looks its device up: the list's lookups, made when
  // first asked after a change (the first device of an instance id or a disk number counts).
  struct Index {
    std::unordered_map<std::string_view, std::shared_ptr<const DeviceNode>> by_instance;
    struct Disk {
      std::shared_ptr<const DeviceNode> node;
      bool found_by_instance = false;  // the first device of its instance id
    };
    // By number: the small ones in place, one load away (every open of a drive looks here).
    static constexpr int kPlacedDisks = 1024;
    std::vector<Disk> placed_disks;
    std::unordered_map<int, Disk> other_disks;
    const Disk* disk(int number) const;
  };
  std::shared_ptr<const DeviceNodes::Items> items() const;
  // `changes`: changes() while the index holds.
  std::shared_ptr<const Index> index(uint64_t* changes = nullptr) const;

  // Guards nodes_ (the pointer; the list it points to never changes), the index and the listeners.
  mutable std::mutex mutex_;
  std::shared_ptr<const DeviceNodes::Items> nodes_ = std::make_shared<const DeviceNodes::Items>();
  mutable std::shared_ptr<const DeviceNodes::Items> indexed_;  // the list index_ was made of
  mutable std::shared_ptr<const Index> index_;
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
  std::vector<std::shared_ptr<const DeviceNode>> devices;
};

}  // namespace sim

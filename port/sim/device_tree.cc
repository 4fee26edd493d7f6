/*
 * Keeps the simulated machine's devices and answers the SetupDi calls from them. The device list
 * is replaced, not edited: a change copies it under mutex_, publishes the copy in nodes_ and
 * raises a change count shared by the process, while readers keep the list they took. Lookups by
 * instance id or disk number use an index rebuilt when the list has changed. A device info set
 * shares the nodes it collected, so later tree changes do not reach it, and the caller's
 * structures refer back to it by positions kept in their Reserved words.
 */
#include "port/sim/text_case.h"
#include "port/sim/system_error.h"
#include "port/sim/device_tree.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "port/os/text.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"

namespace sim {
namespace {

// Counts the changes of every tree of the process, a new tree's making among them.
std::atomic<uint64_t> g_tree_changes{1};


// Ties a property key to the name under which DeviceNode::properties stores the value. A key
// without an entry in kKeys makes SetupDiGetDevicePropertyW answer ERROR_NOT_FOUND, whatever the
// node holds.
struct NamedKey {
  os::DevPropKey key;
  const char* name;
};
constexpr NamedKey kKeys[] = {
    {os::DEVPKEY_Device_DeviceDesc, "DeviceDesc"},       {os::DEVPKEY_Device_FriendlyName, "FriendlyName"},
    {os::DEVPKEY_Device_LocationInfo, "LocationInfo"},   {os::DEVPKEY_Device_PDOName, "PDOName"},
    {os::DEVPKEY_Device_DriverDesc, "DriverDesc"},       {os::DEVPKEY_Device_DriverInfPath, "DriverInfPath"},
    {os::DEVPKEY_Device_Parent, "Parent"},               {os::DEVPKEY_Device_InstanceId, "InstanceId"},
};

// Encodes a text as UTF-16, low byte first, with a closing zero unit. "AB" gives the six bytes 41
// 00 42 00 00 00, and an empty text gives two zero bytes.
std::vector<uint8_t> wide_bytes(std::string_view utf8) {
  std::u16string w = os::utf8_to_utf16(utf8);
  std::vector<uint8_t> bytes((w.size() + 1) * 2, 0);
  for (size_t i = 0; i < w.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  return bytes;
}

}  // namespace

// The text has 38 characters, braces included, so it fits the 40-byte buffer with its closing
// zero.
std::string guid_text(const os::Guid& g) {
  char s[40];
  std::snprintf(s, sizeof s, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return s;
}

// Accepts two short names, or a GUID of 36 characters with or without braces around it. Other
// lengths give nullopt before the scan.
std::optional<os::Guid> parse_guid(std::string_view text) {
  if (iequal(text, "storageport")) return os::GUID_DEVINTERFACE_STORAGEPORT;
  if (iequal(text, "disk")) return os::GUID_DEVINTERFACE_DISK;
  std::string t(text);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return std::nullopt;
  unsigned v[11];
  if (std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7], &v[8], &v[9], &v[10]) != 11)
    return std::nullopt;
  os::Guid g{v[0], static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]), {}};
  // v[0] to v[2] hold the three leading fields, so the eight single bytes start at v[3].
  for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(v[3 + i]);
  return g;
}

std::optional<std::string> property_name(const os::DevPropKey& key) {
  for (auto& k : kKeys)
    if (k.key == key) return std::string(k.name);
  return std::nullopt;
}

void DeviceNode::set_string(const std::string& name, std::string_view utf8) {
  properties[name] = DeviceProperty{os::DEVPROP_TYPE_STRING, wide_bytes(utf8)};
}

// Reverses set_string(): 41 00 42 00 00 00 reads as "AB". Reading stops at the first zero unit,
// and an odd last byte is ignored. A property of another type gives nullopt, like a missing one.
std::optional<std::string> DeviceNode::string(const std::string& name) const {
  auto it = properties.find(name);
  if (it == properties.end() || it->second.type != os::DEVPROP_TYPE_STRING) return std::nullopt;
  std::u16string w;
  const auto& b = it->second.bytes;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    if (c == 0) break;
    w.push_back(c);
  }
  return os::utf16_to_utf8(w);
}

// The first match in list order wins. The pointer leads into this node, so the caller must keep
// the node alive while using it.
const DeviceInterface* DeviceNode::interface_of(const os::Guid& interface_class) const {
  for (auto& i : interfaces)
    if (i.interface_class == interface_class) return &i;
  return nullptr;
}

// Builds a node from its saved form. Missing "present" and "active" count as true, properties that
// are not texts are skipped, and a class_guid that does not parse leaves the default. An interface
// class that does not parse throws instead, because interfaces are looked up by class.
DeviceNode device_node_from_json(const json& j) {
  DeviceNode n;
  n.instance_id = j.value("instance_id", "");
  if (auto g = parse_guid(j.value("class_guid", ""))) n.class_guid = *g;
  n.present = j.value("present", true);
  if (j.contains("properties"))
    for (auto& [name, value] : j["properties"].items())
      if (value.is_string()) n.set_string(name, value.get<std::string>());
  if (j.contains("interfaces"))
    for (auto& i : j["interfaces"]) {
      auto g = parse_guid(i.value("class", ""));
      if (!g) throw std::runtime_error("device_tree: interface class not valid: " + i.dump());
      n.interfaces.push_back({*g, i.value("path", ""), i.value("active", true)});
    }
  if (j.contains("extra")) n.extra = j["extra"];
  return n;
}

void DeviceTree::load(Machine&, const json& state) {
  // The list is built before the lock is taken, so a node that throws leaves the earlier list and
  // the change count as they were. A state without "device_tree" publishes an empty list.
  auto items = std::make_shared<DeviceNodes::Items>();
  auto it = state.find("device_tree");
  if (it != state.end() && it->contains("nodes"))
    for (auto& j : (*it)["nodes"]) items->push_back(std::make_shared<const DeviceNode>(device_node_from_json(j)));
  std::lock_guard lock(mutex_);
  nodes_ = std::move(items);
  g_tree_changes.fetch_add(1, std::memory_order_release);
}

// A node with the same instance id is replaced at its old position, which keeps the enumeration
// order; a new id goes to the end.
void DeviceTree::add(DeviceNode node) {
  auto added = std::make_shared<const DeviceNode>(std::move(node));
  std::lock_guard lock(mutex_);
  // Copies the pointers, not the nodes. Readers that hold the old list go on with it unchanged.
  auto items = std::make_shared<DeviceNodes::Items>(*nodes_);
  auto it = std::find_if(items->begin(), items->end(), [&](auto& n) { return n->instance_id == added->instance_id; });
  if (it != items->end()) *it = std::move(added);
  else items->push_back(std::move(added));
  nodes_ = std::move(items);
  g_tree_changes.fetch_add(1, std::memory_order_release);
}

bool DeviceTree::remove(std::string_view instance_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(nodes_->begin(), nodes_->end(), [&](auto& n) { return n->instance_id == instance_id; });
  if (it == nodes_->end()) return false;
  auto items = std::make_shared<DeviceNodes::Items>(*nodes_);
  // The iterator belongs to the old list, so its offset is carried over to the copy.
  items->erase(items->begin() + (it - nodes_->begin()));
  nodes_ = std::move(items);
  g_tree_changes.fetch_add(1, std::memory_order_release);
  return true;
}

// Calls `change` with mutex_ held, so a call into the same tree from there would lock mutex_ a
// second time. Returns false, without calling it, when the id is not found.
bool DeviceTree::update(std::string_view instance_id, const std::function<void(DeviceNode&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(nodes_->begin(), nodes_->end(), [&](auto& n) { return n->instance_id == instance_id; });
  if (it == nodes_->end()) return false;
  // The change works on a copy because readers may share the published node. If it throws, nothing
  // has been published.
  DeviceNode changed = **it;
  change(changed);
  auto items = std::make_shared<DeviceNodes::Items>(*nodes_);
  (*items)[it - nodes_->begin()] = std::make_shared<const DeviceNode>(std::move(changed));
  nodes_ = std::move(items);
  g_tree_changes.fetch_add(1, std::memory_order_release);
  return true;
}

// Making a tree counts as a change, so a count remembered from an earlier tree does not match the
// new one.
DeviceTree::DeviceTree() { g_tree_changes.fetch_add(1, std::memory_order_release); }

// Lets a caller keep a node together with the count and look it up again once the count differs. A
// change in another tree of the process raises it too, which costs an extra lookup but gives no
// stale node.
uint64_t DeviceTree::changes() { return g_tree_changes.load(std::memory_order_acquire); }

// The lock covers just the copying of the pointer; the caller walks the list without it.
std::shared_ptr<const DeviceNodes::Items> DeviceTree::items() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}

DeviceNodes DeviceTree::nodes() const { return DeviceNodes(items()); }

std::shared_ptr<const DeviceTree::Index> DeviceTree::index(uint64_t* changes) const {
  std::lock_guard lock(mutex_);
  // Read while the list cannot change: its next change counts after this.
  if (changes) *changes = g_tree_changes.load(std::memory_order_acquire);
  // Comparing pointers is enough because a change publishes a new list. indexed_ keeps the indexed
  // list alive, so a new list cannot turn up at the same address.
  if (indexed_ != nodes_) {
    // The keys view the instance ids of the devices the index holds.
    auto index = std::make_shared<Index>();
    for (auto& n : *nodes_) {
      // The first node with an id keeps the entry. Absent devices are entered too, since the check
      // for presence comes afterwards.
      index->by_instance.emplace(n->instance_id, n);
      if (!n->present) continue;
      auto disk = n->extra.find("disk");
      if (disk == n->extra.end() || !disk->is_object()) continue;
      if (auto number = disk->find("number"); number != disk->end() && number->is_number_integer()) {
        // Records whether a lookup by instance id gives this same node. It does not when an
        // earlier node has the same id; find_disk() needs to know.
        Index::Disk entry{n, index->by_instance.at(n->instance_id) == n};
        const int k = number->get<int>();
        // Numbers from 0 to kPlacedDisks - 1 index a vector directly. Negative or larger ones go
        // to a map, so one huge number cannot make the vector huge.
        if (k < 0 || k >= Index::kPlacedDisks) {
          index->other_disks.emplace(k, std::move(entry));
          continue;
        }
        // Disk 3 in an empty vector makes four slots; slots 0 to 2 have no node and count as not
        // found.
        if (index->placed_disks.size() <= static_cast<size_t>(k)) index->placed_disks.resize(k + 1);
        if (!index->placed_disks[k].node) index->placed_disks[k] = std::move(entry);  // the first in order
      }
    }
    index_ = std::move(index);
    indexed_ = nodes_;
  }
  return index_;
}

// Returns null for a number without a disk, an empty slot included. The pointer is valid as long
// as the index is held.
const DeviceTree::Index::Disk* DeviceTree::Index::disk(int number) const {
  if (number >= 0 && number < kPlacedDisks) {
    if (static_cast<size_t>(number) >= placed_disks.size() || !placed_disks[number].node) return nullptr;
    return &placed_disks[number];
  }
  auto it = other_disks.find(number);
  return it == other_disks.end() ? nullptr : &it->second;
}

// Also finds devices that are not present, so callers that care must check `present`.
std::shared_ptr<const DeviceNode> DeviceTree::find(std::string_view instance_id) const {
  auto index = this->index();
  auto it = index->by_instance.find(instance_id);
  return it == index->by_instance.end() ? nullptr : it->second;
}

std::shared_ptr<const DeviceNode> DeviceTree::find_disk(int number, uint64_t* changes) const {
  uint64_t now = 0;
  auto index = this->index(&now);
  const Index::Disk* disk = index->disk(number);
  if (!disk) return nullptr;
  // The count starts at 1, so 0 matches no real count and tells the caller not to rely on it for
  // this node. When no disk is found, *changes is left untouched.
  if (changes) *changes = disk->found_by_instance ? now : 0;
  return disk->node;
}

// Searches in list order, including absent devices and inactive interfaces.
std::shared_ptr<const DeviceNode> DeviceTree::find_by_interface(std::string_view path) const {
  auto list = items();
  for (auto& n : *list)
    for (auto& i : n->interfaces)
      if (iequal(i.path, path)) return n;
  return nullptr;
}

// Gives the first number from `lowest` up that no present device uses: with 0, 1 and 3 taken and
// lowest 0, it returns 2. Nothing is reserved, so a second call returns the same number until a
// node with it is added.
int DeviceTree::allocate_disk_number(int lowest) const {
  std::vector<int> used;
  auto list = items();
  for (auto& n : *list) {
    auto disk = n->extra.find("disk");
    if (n->present && disk != n->extra.end() && disk->contains("number")) used.push_back((*disk)["number"].get<int>());
  }
  int number = lowest;
  while (std::find(used.begin(), used.end(), number) != used.end()) ++number;
  return number;
}

// The returned id is what unsubscribe() takes. Ids count upwards and are not reused after a
// removal.
int DeviceTree::subscribe(std::function<void(const DeviceEvent&)> listener) {
  std::lock_guard lock(mutex_);
  int id = next_listener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void DeviceTree::unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

// Tells the listeners about an event but leaves the tree itself alone; changing the nodes is up to
// the caller.
void DeviceTree::raise(const DeviceEvent& event) {
  journal("device_events").add((event.kind == DeviceEvent::arrival ? "arrival " : "removal ") + event.path);
  std::vector<std::function<void(const DeviceEvent&)>> listeners;
  {
    // The listeners are copied under the lock and called without it, so they can use the tree or
    // unsubscribe. One that is removed in between may still receive this event.
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) l(event);
}

DeviceTree& device_tree() { return Machine::get().module<DeviceTree>(); }

}  // namespace sim

// SetupDi calls over the tree.
namespace os {
namespace {


using sim::iequal;

std::shared_ptr<sim::DeviceInfoSet> find_set(HDevInfo set) { return sim::find_handle_as<sim::DeviceInfoSet>(set); }

// Reserved holds the position in the set plus one, so a structure that was zeroed and not filled
// is refused. The set owns the returned node.
const sim::DeviceNode* device_of(const sim::DeviceInfoSet& set, const SpDevInfoData* device) {
  if (!device || device->Reserved == 0 || device->Reserved > set.devices.size()) return nullptr;
  return set.devices[device->Reserved - 1].get();
}

void fill_device(const sim::DeviceInfoSet& set, size_t index, SpDevInfoData* device) {
  device->ClassGuid = set.devices[index]->class_guid;
  device->DevInst = static_cast<uint32_t>(index + 1);
  device->Reserved = index + 1;
}

// Interfaces are named by (device index, interface index) in the reserved word.
uintptr_t interface_token(size_t device_index, size_t interface_index) {
  // Device 2 with interface 0 gives (3 << 16) | 1 = 196609. Adding one to both parts keeps zero
  // free to mean "not filled", and the low 16 bits leave room for 65535 interfaces per device.
  return ((device_index + 1) << 16) | (interface_index + 1);
}

const sim::DeviceInterface* interface_of(const sim::DeviceInfoSet& set, const SpDeviceInterfaceData* data,
                                         size_t* device_index) {
  if (!data) return nullptr;
  // Splits the token again: 196609 gives d = 3 and i = 1, that is device 2 and interface 0. Both
  // are checked against the set before use.
  size_t d = (data->Reserved >> 16), i = (data->Reserved & 0xFFFF);
  if (d == 0 || i == 0 || d > set.devices.size() || i > set.devices[d - 1]->interfaces.size()) return nullptr;
  *device_index = d - 1;
  return &set.devices[d - 1]->interfaces[i - 1];
}

}  // namespace

// Collects the matching devices as they are now. No match still gives a handle, to an empty set;
// the second argument is not used.
HDevInfo SetupDiGetClassDevsW(const Guid* class_guid, std::u16string_view, uint32_t flags) {
  if (auto e = sim::injected("SetupDiGetClassDevsW")) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<sim::DeviceInfoSet>();
  if (class_guid && !(flags & DIGCF_ALLCLASSES)) set->class_filter = *class_guid;
  sim::DeviceNodes nodes = sim::device_tree().nodes();
  for (size_t k = 0; k < nodes.size(); ++k) {
    const sim::DeviceNode& n = nodes[k];
    if ((flags & DIGCF_PRESENT) && !n.present) continue;
    if (set->class_filter) {
      // With DIGCF_DEVICEINTERFACE the GUID names an interface class, and a device matches if one
      // of its interfaces has it. Otherwise it is compared with the device's own class.
      bool match = (flags & DIGCF_DEVICEINTERFACE) ? n.interface_of(*set->class_filter) != nullptr
                                                    : n.class_guid == *set->class_filter;
      if (!match) continue;
    }
    // The set shares ownership of the node, which stays usable after the tree removes or replaces
    // it.
    set->devices.push_back(nodes.share(k));
  }
  SetLastError(ERROR_SUCCESS);
  return sim::add_handle(set);
}

// Starts an empty set, to which SetupDiOpenDeviceInterfaceW can add devices.
HDevInfo SetupDiCreateDeviceInfoList(const Guid* class_guid) {
  if (auto e = sim::injected("SetupDiCreateDeviceInfoList")) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<sim::DeviceInfoSet>();
  if (class_guid) set->class_filter = *class_guid;
  SetLastError(ERROR_SUCCESS);
  return sim::add_handle(set);
}

bool SetupDiDestroyDeviceInfoList(HDevInfo set) {
  if (!find_set(set)) return sim::finish(ERROR_INVALID_HANDLE);
  return sim::finish(sim::close_handle(set) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

bool SetupDiEnumDeviceInfo(HDevInfo handle, uint32_t index, SpDevInfoData* device) {
  auto set = find_set(handle);
  if (!set) return sim::finish(ERROR_INVALID_HANDLE);
  if (!device || device->cbSize != sizeof(SpDevInfoData)) return sim::finish(ERROR_INVALID_PARAMETER);
  // The fault check comes before the range check, so a fault can also replace the
  // ERROR_NO_MORE_ITEMS that ends a caller's loop.
  if (auto e = sim::injected("SetupDiEnumDeviceInfo", {}, index)) return sim::finish(*e);
  if (index >= set->devices.size()) return sim::finish(ERROR_NO_MORE_ITEMS);
  fill_device(*set, index, device);
  return sim::finish(ERROR_SUCCESS);
}

bool SetupDiGetDevicePropertyW(HDevInfo handle, const SpDevInfoData* device, const DevPropKey* key,
                               uint32_t* property_type, void* buffer, uint32_t buffer_size, uint32_t* required_size,
                               uint32_t flags) {
  auto set = find_set(handle);
  if (!set) return sim::finish(ERROR_INVALID_HANDLE);
  const sim::DeviceNode* node = device_of(*set, device);
  if (!node || !key || flags != 0 || !property_type) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("SetupDiGetDevicePropertyW", node->instance_id)) return sim::finish(*e);
  auto name = sim::property_name(*key);
  if (!name) return sim::finish(ERROR_NOT_FOUND);
  const sim::DeviceProperty* p = nullptr;
  sim::DeviceProperty instance_id;
  // The instance id comes from the node's own field, not from its properties. Passing it through
  // set_string() gives it the same type and encoding as a stored text.
  if (*name == "InstanceId") {
    sim::DeviceNode tmp;
    tmp.set_string("InstanceId", node->instance_id);
    instance_id = tmp.properties["InstanceId"];
    p = &instance_id;
  } else {
    auto it = node->properties.find(*name);
    if (it == node->properties.end()) return sim::finish(ERROR_NOT_FOUND);
    p = &it->second;
  }
  auto size = static_cast<uint32_t>(p->bytes.size());
  // Size and type are set before the buffer is checked, so a first call without a buffer learns
  // what to allocate. For "AB" it reports 6 and fails with ERROR_INSUFFICIENT_BUFFER.
  if (required_size) *required_size = size;
  *property_type = p->type;
  if (buffer_size < size || !buffer) return sim::finish(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, p->bytes.data(), size);
  return sim::finish(ERROR_SUCCESS);
}

bool SetupDiEnumDeviceInterfaces(HDevInfo handle, const SpDevInfoData* device, const Guid* interface_class,
                                 uint32_t member_index, SpDeviceInterfaceData* data) {
  auto set = find_set(handle);
  if (!set) return sim::finish(ERROR_INVALID_HANDLE);
  if (!interface_class || !data || data->cbSize != sizeof(SpDeviceInterfaceData))
    return sim::finish(ERROR_INVALID_PARAMETER);
  const sim::DeviceNode* only = nullptr;
  if (device) {
    only = device_of(*set, device);
    if (!only) return sim::finish(ERROR_INVALID_PARAMETER);
    if (auto e = sim::injected("SetupDiEnumDeviceInterfaces", only->instance_id, member_index)) return sim::finish(*e);
  } else if (auto e = sim::injected("SetupDiEnumDeviceInterfaces", {}, member_index)) {
    return sim::finish(*e);
  }
  // Counts matching interfaces across the devices of the set. If device 0 has one match and device
  // 1 has two, member_index 2 is the second match of device 1. With `device` given, counting
  // covers that entry alone.
  uint32_t seen = 0;
  for (size_t d = 0; d < set->devices.size(); ++d) {
    // The set's own entry: one device may be in a set twice.
    if (only && d != device->Reserved - 1) continue;
    auto& n = *set->devices[d];
    for (size_t i = 0; i < n.interfaces.size(); ++i) {
      if (!(n.interfaces[i].interface_class == *interface_class)) continue;
      if (seen++ != member_index) continue;
      data->InterfaceClassGuid = *interface_class;
      // Inactive interfaces are listed too; the cleared flag is how the caller tells them apart.
      data->Flags = n.interfaces[i].active ? uint32_t{SPINT_ACTIVE} : 0u;
      data->Reserved = interface_token(d, i);
      return sim::finish(ERROR_SUCCESS);
    }
  }
  return sim::finish(ERROR_NO_MORE_ITEMS);
}

bool SetupDiGetDeviceInterfaceDetailW(HDevInfo handle, const SpDeviceInterfaceData* data,
                                      SpDeviceInterfaceDetailDataW* detail, uint32_t detail_size,
                                      uint32_t* required_size, SpDevInfoData* device) {
  auto set = find_set(handle);
  if (!set) return sim::finish(ERROR_INVALID_HANDLE);
  size_t device_index = 0;
  const sim::DeviceInterface* iface = interface_of(*set, data, &device_index);
  if (!iface) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("SetupDiGetDeviceInterfaceDetailW", iface->path)) return sim::finish(*e);
  std::u16string path = utf8_to_utf16(iface->path);
  uint32_t need = kSpDeviceInterfaceDetailDataWSize - 4 + static_cast<uint32_t>((path.size() + 1) * 2);
  // Takes effect for an empty path: its closing zero needs 2 bytes, less than the 4 subtracted
  // above. From one character on, the sum reaches the structure size by itself.
  if (need < kSpDeviceInterfaceDetailDataWSize) need = kSpDeviceInterfaceDetailDataWSize;
  if (required_size) *required_size = need;
  // Filled before the buffer checks, so the call that just asks for the size already gets the
  // device.
  if (device) {
    if (device->cbSize != sizeof(SpDevInfoData)) return sim::finish(ERROR_INVALID_PARAMETER);
    fill_device(*set, device_index, device);
  }
  // No buffer and size 0 is the normal way to ask for the size; no buffer with another size is a
  // caller's mistake.
  if (!detail) return sim::finish(detail_size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
  // cbSize is the fixed size of the structure, not of the buffer; the buffer's length comes in
  // detail_size.
  if (detail->cbSize != kSpDeviceInterfaceDetailDataWSize) return sim::finish(ERROR_INVALID_USER_BUFFER);
  if (detail_size < need) return sim::finish(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * 2);
  return sim::finish(ERROR_SUCCESS);
}

bool SetupDiOpenDeviceInterfaceW(HDevInfo handle, std::u16string_view path, uint32_t,
                                 SpDeviceInterfaceData* data) {
  auto set = find_set(handle);
  if (!set) return sim::finish(ERROR_INVALID_HANDLE);
  std::string narrow = utf16_to_utf8(path);
  if (auto e = sim::injected("SetupDiOpenDeviceInterfaceW", narrow)) return sim::finish(*e);
  auto node = sim::device_tree().find_by_interface(narrow);
  if (!node) return sim::finish(ERROR_NO_SUCH_DEVICE_INTERFACE);
  size_t i = 0;
  // Repeats the comparison of find_by_interface() on the node it returned, so the loop stops at a
  // match and i is a valid index below.
  for (; i < node->interfaces.size(); ++i)
    if (iequal(node->interfaces[i].path, narrow)) break;
  // The device is appended even if the set already holds it, so one device can have two entries.
  // The token below names the new entry, the last one.
  set->devices.push_back(node);
  if (data) {
    if (data->cbSize != sizeof(SpDeviceInterfaceData)) return sim::finish(ERROR_INVALID_PARAMETER);
    data->InterfaceClassGuid = node->interfaces[i].interface_class;
    data->Flags = node->interfaces[i].active ? uint32_t{SPINT_ACTIVE} : 0u;
    data->Reserved = interface_token(set->devices.size() - 1, i);
  }
  return sim::finish(ERROR_SUCCESS);
}

}  // namespace os

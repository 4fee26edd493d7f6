/*
 * Simulates a machine's storage: entries of the machine state become device nodes, and opens,
 * transfers and control codes on them are answered here. StorageDevices::load fills the device
 * tree and registers open_storage, which maps a name to a disk, controller or volume object. What
 * changes at run time, such as pulled drives, attributes, features, volume locks and cached disk
 * facts, sits in StorageDevices under one mutex. The os functions at the end work on the same tree
 * and state; a driver install there first rewrites the state, then has refresh_controller bring
 * the tree in line.
 */
#include "port/sim/text_case.h"
#include "port/sim/storage_devices.h"

#include "port/sim/folder_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>

#include "port/os/device_install.h"
#include "port/os/file.h"
#include "port/os/text.h"
#include "port/os/volume.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/opal_tper.h"
#include "port/sim/pci_space.h"
#include "port/sim/nvme_identity.h"
#include "port/sim/paths.h"
#include "port/sim/storage_replies.h"
#include "port/sim/system_error.h"

namespace sim {
namespace {

using namespace os;

// The three class ids go through *parse_guid without a check, so each has to stay well-formed GUID
// text.
constexpr const char* kDiskClass = "{4d36e967-e325-11ce-bfc1-08002be10318}";
constexpr const char* kScsiAdapterClass = "{4d36e97b-e325-11ce-bfc1-08002be10318}";
constexpr const char* kSystemClass = "{4d36e97d-e325-11ce-bfc1-08002be10318}";
// Both suffixes are appended as they stand to interface paths that are otherwise lower case.
constexpr const char* kDiskInterfaceSuffix = "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const char* kPortInterfaceSuffix = "#{2accfe60-c130-11d2-b082-00a0c91efb8b}";


// Device-id text: blanks become underscores.
std::string id_text(std::string_view s, size_t width) {
  // Cutting comes before trimming, so blanks that the cut leaves at the end go too: "AB CD EF" at
  // width 6 is cut to "AB CD " and ends as "AB_CD".
  std::string out(s.substr(0, width));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (auto& c : out)
    if (c == ' ') c = '_';
  return out;
}

// Xors in each byte and multiplies, wrapping modulo 2^64, so the result depends on the text alone
// and is the same in every run. Made-up disk ids and device names are built on it and would change
// if either constant did.
uint64_t stable_hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Takes two digits at a time, so an odd last digit is dropped: "0a1b2" gives 0x0a and 0x1b.
// std::stoi throws on a pair that holds no hex number, such as "zz".
std::vector<uint8_t> hex_bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// All four hex fields must be read: "0000:3b:00.0" gives 0, 59, 0 and 0. A partial match has
// already written the fields before the mismatch, so the outputs count only after true.
bool parse_bdf(const std::string& bdf, unsigned* d, unsigned* b, unsigned* dev, unsigned* f) {
  return std::sscanf(bdf.c_str(), "%x:%x:%x.%x", d, b, dev, f) == 4;
}

// The fields come in as hex and go out as decimal: "0000:3b:00.0" becomes "PCI bus 59, device 0,
// function 0". The segment is named only when it is not zero, and text that does not parse gives
// an empty string.
std::string location_of(const std::string& bdf) {
  unsigned d = 0, b = 0, dev = 0, f = 0;
  if (!parse_bdf(bdf, &d, &b, &dev, &f)) return "";
  char text[96];
  if (d) std::snprintf(text, sizeof text, "PCI Segment %u bus %u, device %u, function %u", d, b, dev, f);
  else std::snprintf(text, sizeof text, "PCI bus %u, device %u, function %u", b, dev, f);
  return text;
}

// Makes both the port's own id and the Parent string of a controller behind it, so the two match
// only if both entries spell the address alike. Nothing but case and separators is evened out:
// "0000:00:1c.0" ends as 0000_00_1C_0.
std::string root_port_instance(const std::string& bdf) {
  std::string s = bdf;
  for (auto& c : s)
    if (c == ':' || c == '.') c = '_';
  return "PCI\\VEN_8086&DEV_347A\\3&" + upper(s);
}

// Every storage query reads its controller's entry: copy that one, not the list.
json nvme_entry(const std::string& id, size_t* index = nullptr) {
  // Stays null when no entry has the id, and callers test for that with is_null. *index is written
  // only on a match.
  json entry;
  Machine::get().read_section("nvme", [&](const json& list) {
    if (!list.is_array()) return;
    for (size_t i = 0; i < list.size(); ++i)
      if (auto it = list[i].find("id"); it != list[i].end() && *it == id) {
        if (index) *index = i;
        entry = list[i];
        return;
      }
  });
  return entry;
}

// Makes one Designator per entry: "hex" is decoded to raw bytes, and without it the characters of
// "text" are taken as they are. Absent numbers get the defaults given here.
std::vector<storage::Designator> designators_from(const json& list) {
  std::vector<storage::Designator> out;
  for (auto& d : list) {
    storage::Designator x;
    x.code_set = d.value("code_set", 1u);
    x.type = d.value("type", 3u);
    x.association = d.value("association", 0u);
    if (d.contains("hex")) x.id = hex_bytes(d["hex"].get<std::string>());
    else {
      std::string t = d.value("text", "");
      x.id.assign(t.begin(), t.end());
    }
    out.push_back(std::move(x));
  }
  return out;
}

// Gives the disk a text identity of model and serial and a binary one from eui64. Without an eui64
// one is hashed from serial and id, so it stays the same whenever the node is rebuilt. The "eui"
// in front of the hashed text keeps it apart from the "naa" value of a plain disk with the same
// serial and id.
json nvme_disk_designators(const json& c) {
  std::string eui = c.value("eui64", "");
  if (eui.empty()) {
    // Sixteen hex digits and the closing zero.
    char h[17];
    std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(stable_hash("eui" + c.value("serial", "") + c.value("id", ""))));
    eui = h;
  }
  std::string t10 = "NVMe    " + storage::blank_pad(c.value("model", ""), 40) + c.value("serial", "");
  return json::array({{{"code_set", 2}, {"type", 1}, {"association", 0}, {"text", t10}},
                      {{"code_set", 1}, {"type", 2}, {"association", 0}, {"hex", eui}}});
}

// A designators list in the entry replaces the made-up pair whole, even when it is empty.
json plain_disk_designators(const json& d) {
  if (d.contains("designators")) return d["designators"];
  char h[17];
  uint64_t x = stable_hash("naa" + d.value("serial", "") + d.value("id", ""));
  // The first hex digit of an NAA identifier is its format, forced to 5 here while the other 60
  // bits keep the hash: 0xABCD000000000001 becomes 0x5BCD000000000001.
  x = (x & 0x0FFFFFFFFFFFFFFFull) | 0x5000000000000000ull;
  std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(x));
  std::string t10 = storage::blank_pad(d.value("vendor", ""), 8) + d.value("product", "") + " " + d.value("serial", "");
  return json::array({{{"code_set", 2}, {"type", 1}, {"association", 0}, {"text", t10}},
                      {{"code_set", 1}, {"type", 3}, {"association", 0}, {"hex", h}}});
}

// Builds the node afresh from the entry. load, refresh_controller and insert all add its result to
// the tree, which is how a changed driver gets there. An "nvme" key directly in extra marks a
// controller: open_storage and DiInstallDevice both go by it.
DeviceNode controller_node(const json& c) {
  DeviceNode n;
  n.instance_id = StorageDevices::controller_instance(c);
  n.class_guid = *parse_guid(kScsiAdapterClass);
  // An absent driver means the inbox one. The binding changes only DriverDesc and DriverInfPath;
  // DeviceDesc and FriendlyName keep the inbox text either way.
  bool bound = c.value("driver", "inbox") == "jolvo";
  n.set_string("DeviceDesc", kInboxNvmeDescription);
  n.set_string("FriendlyName", kInboxNvmeDescription);
  n.set_string("DriverDesc", bound ? kJolvoNvmeDescription : kInboxNvmeDescription);
  n.set_string("DriverInfPath", bound ? "oem12.inf" : "stornvme.inf");
  n.set_string("LocationInfo", location_of(c.value("bdf", "")));
  // An entry without root_port gets no Parent property at all, not an empty one.
  if (!c.value("root_port", "").empty()) n.set_string("Parent", root_port_instance(c.value("root_port", "")));
  // The hash keeps the name the same from one build of the node to the next, and the remainder
  // holds it to four digits at most.
  n.set_string("PDOName", "\\Device\\NTPNP_PCI" + std::to_string(stable_hash(c.value("id", "")) % 10000));
  n.interfaces.push_back({os::GUID_DEVINTERFACE_STORAGEPORT, StorageDevices::controller_interface(c), true});
  n.extra["nvme"] = c.value("id", "");
  n.extra["numa_node"] = c.value("numa_node", 0);
  // The order of this list matters: SetupDiEnumDriverInfoW hands out places in it, and the detail
  // and install calls come back with such a place. DiInstallDevice chooses the binding by the
  // description, so the second text has to stay kJolvoNvmeDescription.
  n.extra["compatible_drivers"] =
      c.contains("compatible_drivers")
          ? c["compatible_drivers"]
          : json::array({{{"description", kInboxNvmeDescription}, {"inf", "C:\\Windows\\INF\\stornvme.inf"}},
                         {{"description", kJolvoNvmeDescription}, {"inf", "C:\\Windows\\INF\\oem12.inf"}}});
  return n;
}

// number comes from the caller and has to be the count of plain disks plus the controller's place
// in the nvme list. load, refresh_controller and insert all keep to that; otherwise a disk would
// change its PhysicalDrive number when its node is rebuilt.
DeviceNode nvme_disk_node(const json& c, int number) {
  DeviceNode n;
  n.instance_id = StorageDevices::nvme_disk_instance(c);
  n.class_guid = *parse_guid(kDiskClass);
  std::string model = c.value("model", "");
  n.set_string("DeviceDesc", "Disk drive");
  n.set_string("FriendlyName", "NVMe " + model);
  n.set_string("Parent", StorageDevices::controller_instance(c));
  // Number 3 gives a name ending in 00000043; plain disks count from 20 instead.
  n.set_string("PDOName", "\\Device\\000000" + std::to_string(40 + number));
  n.interfaces.push_back({os::GUID_DEVINTERFACE_DISK, StorageDevices::nvme_disk_interface(c), true});
  // A controller without a namespace still gets a disk, with size 0 and no image, and reads from
  // it answer not ready.
  json ns = c.value("namespace", json::object());
  // disk_facts, DiskObject and VolumeObject read these values back by key. A key renamed here
  // alone would raise no error there but leave them with a default.
  n.extra["disk"] = {{"number", number},
                     {"bus", "nvme"},
                     {"vendor", "NVMe"},
                     {"product", model.substr(0, 40)},
                     {"serial", c.value("serial", "")},
                     {"firmware", c.value("firmware", "")},
                     {"size_bytes", ns.value("size_bytes", uint64_t{0})},
                     {"block_bytes", ns.value("lba_bytes", 512u)},
                     {"image", ns.value("image", "")},
                     {"numa_node", c.value("numa_node", 0)},
                     // Volume extents name their disk by this id, as they do a plain disk's.
                     {"id", c.value("id", "")},
                     {"nvme", c.value("id", "")},
                     {"designators", nvme_disk_designators(c)}};
  return n;
}

// number is the disk's place in the disks list. pull builds this node again just to find the one
// in the tree, so instance id and path must follow from the entry alone.
DeviceNode plain_disk_node(const json& d, int number) {
  DeviceNode n;
  std::string vendor = d.value("vendor", ""), product = d.value("product", "");
  std::string id = d.value("id", "");
  // Vendor "ATA", product "FAST DISK 1" and id "d0" give SCSI\DISK&VEN_ATA&PROD_FAST_DISK_1\4&D0.
  // The 4& here and the 5& of NVMe disks keep the two kinds apart even when they share an id.
  n.instance_id = "SCSI\\DISK&VEN_" + upper(id_text(vendor, 8)) + "&PROD_" + upper(id_text(product, 16)) + "\\4&" + upper(id);
  n.class_guid = *parse_guid(kDiskClass);
  n.set_string("DeviceDesc", "Disk drive");
  // Without friendly_name a name is made from vendor and product, a string is used as it is, and
  // another kind of value, such as null, leaves the property unset.
  if (!d.contains("friendly_name")) n.set_string("FriendlyName", vendor + " " + product);
  else if (d["friendly_name"].is_string()) n.set_string("FriendlyName", d["friendly_name"].get<std::string>());
  n.set_string("PDOName", "\\Device\\000000" + std::to_string(20 + number));
  // An interface_path in the entry replaces the made-up path whole, suffix included.
  std::string path = d.value("interface_path", "\\\\?\\scsi#disk&ven_" + lower(id_text(vendor, 8)) + "&prod_" +
                                                   lower(id_text(product, 16)) + "#4&" + lower(id) + "&0&000000" +
                                                   kDiskInterfaceSuffix);
  n.interfaces.push_back({os::GUID_DEVINTERFACE_DISK, path, true});
  // No block_bytes is passed on, so a plain disk keeps the sector size that DiskFacts starts with.
  n.extra["disk"] = {{"number", number},
                     {"bus", d.value("bus", "sata")},
                     {"vendor", vendor},
                     {"product", product},
                     {"serial", d.value("serial", "")},
                     {"firmware", d.value("firmware", "1.0")},
                     {"size_bytes", d.value("size_bytes", uint64_t{0})},
                     {"image", d.value("image", "")},
                     {"numa_node", d.value("numa_node", 0)},
                     {"id", id},
                     {"short_io", d.value("short_io", false)},
                     {"designators", plain_disk_designators(d)}};
  return n;
}

// --- identity and protocol data of a controller, read from machine.json each time

storage::NvmeResponder responder_for(const std::string& id) {
  // The callbacks capture a copy of the id, so the responder stays usable after the argument is
  // gone. Those for identify and log data answer nullopt once the entry no longer exists.
  storage::NvmeResponder r;
  r.identify_controller = [id]() -> std::optional<std::vector<uint8_t>> {
    json c = nvme_entry(id);
    if (c.is_null()) return std::nullopt;
    storage::ControllerIdentity ci;
    ci.vendor_id = c.value("vendor_id", uint16_t{0});
    ci.subsystem_vendor_id = c.value("subsystem_vendor_id", uint16_t{0});
    ci.serial = c.value("serial", "");
    ci.model = c.value("model", "");
    ci.firmware = c.value("firmware", "");
    ci.version = c.value("version", 0u);
    // A self-encrypting controller supports Security Send and Receive.
    ci.oacs = static_cast<uint16_t>(c.value("oacs", uint16_t{0x0006}) | (c.contains("opal") ? 0x1 : 0x0));
    ci.nn = c.value("nn", 1u);
    ci.oncs = c.value("oncs", uint16_t{0x000D});
    ci.vwc = c.value("vwc", uint8_t{1});
    ci.subnqn = c.value("subnqn", "");
    return storage::identify_controller(ci);
  };
  r.identify_namespace = [id](uint32_t nsid) -> std::optional<std::vector<uint8_t>> {
    json c = nvme_entry(id);
    // Namespace 1 is the only one answered, even when nn in the entry is larger.
    if (c.is_null() || nsid != 1 || !c.contains("namespace")) return std::nullopt;
    json ns = c["namespace"];
    uint32_t lba = ns.value("lba_bytes", 512u);
    // Finds the exponent of the smallest power of two that holds a block: 512 gives 9, 4096 gives
    // 12 and 520 gives 10. The limit of 31 keeps the shift within 32 bits.
    uint8_t lbads = 0;
    while ((1u << lbads) < lba && lbads < 31) ++lbads;
    storage::NamespaceIdentity ni;
    // Counts whole blocks and drops a remainder: 1,000,000 bytes in blocks of 512 give 1953.
    // lba_bytes must not be 0.
    ni.nsze = ns.value("size_bytes", uint64_t{0}) / lba;
    ni.flbas = 0;
    ni.dlfeat = c.value("dlfeat", uint8_t{1});
    // An lbads in the entry overrides the computed exponent, while nsze is still counted in
    // lba_bytes.
    ni.lbads = {ns.value("lbads", lbads)};
    return storage::identify_namespace(ni);
  };
  r.log_page = [id](uint32_t log) -> std::optional<std::vector<uint8_t>> {
    json c = nvme_entry(id);
    // Only the SMART page is answered. A field missing from the entry's smart object takes the
    // default beside it, for instance 308 kelvin, about 35 degrees Celsius.
    if (c.is_null() || log != 2) return std::nullopt;
    json s = c.value("smart", json::object());
    return storage::smart_log(s.value("critical_warning", uint8_t{0}), s.value("temperature_kelvin", uint16_t{308}),
                              s.value("available_spare", uint8_t{100}), s.value("percentage_used", uint8_t{1}),
                              s.value("power_on_hours", uint64_t{1200}));
  };
  // Asks StorageDevices rather than the entry, so a value set earlier through set_feature is what
  // comes back.
  r.get_feature = [id](uint32_t fid, uint32_t) -> std::optional<uint32_t> {
    return storage_devices().feature(id, fid);
  };
  // Only feature 6, the volatile write cache, can be set; false tells the responder that the
  // feature is refused.
  r.set_feature = [id](uint32_t fid, uint32_t value) {
    if (fid != 6) return false;
    storage_devices().set_feature(id, fid, value);
    return true;
  };
  return r;
}

// A node may still be in the tree but marked not present, which counts as gone too.
bool node_present(const std::string& instance) {
  auto n = device_tree().find(instance);
  return n && n->present;
}

// memcpy allows the caller's buffer to have any alignment. No size is known here, so the caller
// must first check that at + 4 bytes are there.
uint32_t get32(const void* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + at, 4);
  return v;
}
uint64_t get64(const void* p, size_t at) {
  uint64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + at, 8);
  return v;
}

// Shared by disks, controllers and volumes on one disk: the protocol-specific codes.
uint32_t answer_nvme(const std::string& controller, uint32_t code, const void* in, uint32_t in_size, void* out,
                     uint32_t out_size, uint32_t* returned) {
  // An empty id means that the disk has no NVMe controller behind it, as with a plain disk.
  if (controller.empty()) return ERROR_NOT_SUPPORTED;
  // A null pointer counts as an empty buffer, whatever size came with it.
  std::span<const uint8_t> input(static_cast<const uint8_t*>(in), in ? in_size : 0);
  // With a copy, a caller may pass the same memory as in and out: writing the reply cannot change
  // the request while it is read.
  std::vector<uint8_t> copy(input.begin(), input.end());
  std::span<uint8_t> output(static_cast<uint8_t*>(out), out ? out_size : 0);
  storage::Reply r = code == storage::IOCTL_STORAGE_SET_PROPERTY
                         ? storage::answer_protocol_set(responder_for(controller), copy, output)
                         : storage::answer_protocol_query(responder_for(controller), copy, output);
  *returned = r.returned;
  return r.error;
}

// An open handle to a disk. Position, access, cache settings and the image descriptor belong to
// the handle, while the disk's facts are shared with other handles through facts_. A handle can
// outlive the disk's stay in the machine, so control, read and write ask present() before they do
// anything with the device.
class DiskObject : public Object {
 public:
  // A node in the tree never changes (a change replaces it): the object reads the tree's own, and
  // what every transfer asks of it was read once for the node.
  // `present_at`: a DeviceTree::changes() count at which the device is present, or 0.
  DiskObject(std::shared_ptr<const DeviceNode> node, uint32_t access, uint64_t present_at = 0)
      : facts_(storage_devices().disk_facts(node)), disk_(*facts_->fields), access_(access), present_at_(present_at) {
    // A machine foreign to this process is only read: its handles write nothing.
    if ((access_ & GENERIC_WRITE) && Machine::get().trust().foreign()) access_ &= ~GENERIC_WRITE;
    // Read-only for a handle that cannot write: the kernel closes such a file with less work.
    if (!facts_->image.empty()) fd_ = open_image_file(facts_->image, access_ & GENERIC_WRITE);
    // Points into the node, which facts_ keeps alive as long as this object.
    if (const DeviceNode& n = *facts_->node; !n.interfaces.empty()) path_ = &n.interfaces.back().path;
  }
  ~DiskObject() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string describe() const override {
    return "disk " + std::to_string(number()) + " " + (path_ ? *path_ : std::string());
  }
  int number() const { return facts_->number; }
  int numa_node() const { return disk_.value("numa_node", 0); }

  uint32_t read(void* buffer, uint32_t size, uint32_t* done, os::Overlapped*) override { return io(buffer, size, done, true); }
  uint32_t write(const void* buffer, uint32_t size, uint32_t* done, os::Overlapped*) override {
    return io(const_cast<void*>(buffer), size, done, false);
  }
  // A position past the end is accepted, and only a later transfer there fails. One before 0 is
  // refused and leaves position_ as it was. On a disk of 1000 bytes, FILE_END with a distance of
  // -100 gives 900.
  uint32_t seek(int64_t distance, uint32_t method, int64_t* position) override {
    int64_t base = method == FILE_CURRENT ? position_ : method == FILE_END ? static_cast<int64_t>(length()) : 0;
    if (method > FILE_END) return ERROR_INVALID_PARAMETER;
    if (base + distance < 0) return 131;  // ERROR_NEGATIVE_SEEK
    position_ = base + distance;
    if (position) *position = position_;
    return ERROR_SUCCESS;
  }
  uint32_t size(int64_t* size) override {
    *size = static_cast<int64_t>(length());
    return ERROR_SUCCESS;
  }
  // Without an image there is nothing to sync, and the flush succeeds.
  uint32_t flush() override { return fd_ >= 0 && ::fsync(fd_) != 0 ? errno_to_windows(errno) : ERROR_SUCCESS; }

  // Cases that read or fill a structure check its size first, and *returned stays 0 unless a reply
  // is written. The sizes are taken at their word, so out must really have out_size bytes. A
  // device that is gone is refused before *returned is touched.
  uint32_t control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned,
                   os::Overlapped*) override {
    if (!present()) return ERROR_DEVICE_NOT_CONNECTED;
    *returned = 0;
    switch (code) {
      case storage::IOCTL_STORAGE_QUERY_PROPERTY: {
        // A property query starts with the property id and the query type, four bytes each; only
        // the id is looked at here.
        if (!in || in_size < 8) return ERROR_INVALID_PARAMETER;
        uint32_t property = get32(in, 0);
        std::span<uint8_t> output(static_cast<uint8_t*>(out), out ? out_size : 0);
        if (property == storage::StorageDeviceProperty || property == storage::StorageDeviceIdProperty) {
          // Property 0 is StorageDeviceProperty, so the other branch serves the id descriptor.
          auto d = property == 0 ? device_descriptor() : storage::device_id_descriptor(designators());
          auto r = storage::answer_descriptor(d, output);
          *returned = r.returned;
          return r.error;
        }
        // Other properties take the protocol path, which answers not supported for a plain disk
        // because its nvme id is empty.
        return answer_nvme(facts_->nvme, code, in, in_size, out, out_size, returned);
      }
      case storage::IOCTL_STORAGE_SET_PROPERTY:
        return answer_nvme(facts_->nvme, code, in, in_size, out, out_size, returned);
      case 0x2D9404: {  // manage data set attributes: only the whole-device trim
        // The action at offset 4 must be 1, a trim, and bit 0 of the flags at offset 8 must ask
        // for the entire data set. A request without that bit is refused, whatever ranges it
        // lists.
        if (!in || in_size < 28 || get32(in, 4) != 1 || !(get32(in, 8) & 1)) return ERROR_INVALID_PARAMETER;
        if (fd_ >= 0) {
          // Deallocated blocks read back as zeros. The image keeps its size throughout: the
          // kernel driver may have it mapped. A handle opened to read punches through a
          // writable descriptor of its own.
          int fd = (access_ & GENERIC_WRITE) ? fd_ : open_image_file(facts_->image, true);
          if (fd < 0) return errno_to_windows(errno);
          const off_t size = static_cast<off_t>(length());
          bool ok = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size) == 0 ||
                    (errno == EOPNOTSUPP && ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, size) == 0);
          // Saved at once, because close may overwrite errno.
          int e = errno;
          if (fd != fd_) ::close(fd);
          if (!ok) return errno_to_windows(e);
        }
        journal("disk_control").add("trim " + std::to_string(number()));
        return ERROR_SUCCESS;
      }
      case 0x7405C: {  // disk length
        if (out_size < 8) return ERROR_INSUFFICIENT_BUFFER;
        uint64_t n = length();
        std::memcpy(out, &n, 8);
        *returned = 8;
        return ERROR_SUCCESS;
      }
      case 0x2D1080: {  // device number
        if (out_size < 12) return ERROR_INSUFFICIENT_BUFFER;
        // Device type 7 is a disk, then comes the drive number, and partition 0 means the disk as
        // a whole.
        uint32_t v[3] = {7, static_cast<uint32_t>(number()), 0};
        std::memcpy(out, v, 12);
        *returned = 12;
        return ERROR_SUCCESS;
      }
      case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
        // The structure states its own size in its first field, and that must be 40 as well as the
        // buffer being large enough.
        if (!in || in_size < 40 || get32(in, 0) != 40) return ERROR_INVALID_PARAMETER;
        // Goes by the rights the constructor left, so a handle on a foreign machine is refused
        // here too.
        if (!(access_ & GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
        uint64_t attrs = get64(in, 8), mask = get64(in, 16);
        // Stored per disk number and not per handle, so it takes effect on transfers through other
        // open handles as well.
        storage_devices().set_disk_attributes(number(), attrs, mask);
        char line[96];
        std::snprintf(line, sizeof line, "attributes %d 0x%llx/0x%llx", number(), static_cast<unsigned long long>(attrs),
                      static_cast<unsigned long long>(mask));
        journal("disk_control").add(line);
        return ERROR_SUCCESS;
      }
      case IOCTL_DISK_SET_CACHE_INFORMATION:
        if (!in || in_size < 24) return ERROR_INVALID_PARAMETER;
        journal("disk_control").add("cache " + std::to_string(number()),
                                    {static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + 24});
        // Held by this handle alone; another handle to the same disk goes on reporting the
        // defaults.
        cache_.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + 24);
        return ERROR_SUCCESS;
      // Returns the bytes last set through this handle, or else a default block that begins with
      // its own size, 24.
      case IOCTL_DISK_GET_CACHE_INFORMATION: {
        if (out_size < 24) return ERROR_INSUFFICIENT_BUFFER;
        std::vector<uint8_t> c = cache_.empty() ? std::vector<uint8_t>{24, 0, 0, 0, 1, 1} : cache_;
        c.resize(24, 0);
        if (cache_.empty()) c = {24, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(out, c.data(), 24);
        *returned = 24;
        return ERROR_SUCCESS;
      }
      // Only noted in the journal; the image stays as it is.
      case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
        journal("disk_control").add("delete layout " + std::to_string(number()));
        return ERROR_SUCCESS;
      // Writes 32 bytes: version and size, the block size at 8, zeros at 12, the block count at 16
      // and the byte length at 24. With sectors of 512, a disk of 1,048,576 bytes reports 2048
      // blocks.
      case IOCTL_STORAGE_READ_CAPACITY: {
        if (out_size < 32) return ERROR_INSUFFICIENT_BUFFER;
        uint32_t block = facts_->sector;
        uint64_t len = length();
        uint32_t head[2] = {32, 32};
        uint64_t blocks = len / block;
        std::memcpy(out, head, 8);
        std::memcpy(static_cast<uint8_t*>(out) + 8, &block, 4);
        std::memset(static_cast<uint8_t*>(out) + 12, 0, 4);
        std::memcpy(static_cast<uint8_t*>(out) + 16, &blocks, 8);
        std::memcpy(static_cast<uint8_t*>(out) + 24, &len, 8);
        *returned = 32;
        return ERROR_SUCCESS;
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  uint64_t length() const { return facts_->length; }
  // Whether the device is still in the machine: looked up again only after the tree changed.
  bool present() {
    // The count is read before the lookup. If the tree changes between the two, the older count is
    // stored and the next call looks again; read afterwards, it could hide a removal that came in
    // between.
    const uint64_t changes = DeviceTree::changes();
    if (present_at_.load(std::memory_order_relaxed) == changes) return true;
    // A miss is not remembered, so an old handle works again once its drive has been put back
    // under the same instance id.
    if (!node_present(facts_->node->instance_id)) return false;
    present_at_.store(changes, std::memory_order_relaxed);
    return true;
  }
  std::vector<storage::Designator> designators() const {
    auto it = disk_.find("designators");
    return it == disk_.end() ? std::vector<storage::Designator>{} : designators_from(*it);
  }
  std::vector<uint8_t> device_descriptor() const {
    // A bus name not listed below counts as SATA.
    uint32_t bus = storage::BusTypeSata;
    std::string b = disk_.value("bus", "sata");
    if (b == "nvme") bus = storage::BusTypeNvme;
    else if (b == "sas") bus = storage::BusTypeSas;
    else if (b == "scsi") bus = storage::BusTypeScsi;
    return storage::device_descriptor(disk_.value("vendor", ""), disk_.value("product", ""),
                                      disk_.value("firmware", ""), disk_.value("serial", ""), bus);
  }
  // Serves both directions through the image file. The order of the checks decides which error is
  // seen when several apply: a misaligned write to an offline disk fails as not ready, not as a
  // bad parameter. position_ moves on only after success, and by the bytes really moved.
  uint32_t io(void* buffer, uint32_t size, uint32_t* done, bool read) {
    if (done) *done = 0;
    if (!present()) return ERROR_DEVICE_NOT_CONNECTED;
    // The process-wide flag spares each transfer the mutex as long as no disk attributes have ever
    // been set.
    uint64_t attrs = StorageDevices::any_disk_attributes() ? storage_devices().disk_attributes(number()) : 0;
    if (attrs & DISK_ATTRIBUTE_OFFLINE) return ERROR_NOT_READY;
    // The read-only attribute stops writes even through a handle opened for writing.
    if (!read && ((attrs & DISK_ATTRIBUTE_READ_ONLY) || !(access_ & GENERIC_WRITE))) return 19;  // ERROR_WRITE_PROTECT
    if (fd_ < 0) return ERROR_NOT_READY;
    // Raw disk transfers move whole sectors at sector offsets, or fail as the platform fails them.
    const uint32_t sector = facts_->sector;
    if (sector && (size % sector != 0 || static_cast<uint64_t>(position_) % sector != 0)) return ERROR_INVALID_PARAMETER;
    // A locked self-encrypting drive refuses its locked range (the global one: all of it).
    if (!facts_->nvme.empty() && any_opal_tper())
      if (OpalTper* tper = opal_tper(facts_->nvme); tper && (read ? tper->read_locked() : tper->write_locked()))
        return ERROR_ACCESS_DENIED;
    // The disk class driver refuses a transfer that starts at or runs past the end whole.
    uint64_t len = length();
    // An empty transfer succeeds even at the very end of the disk, so this has to come before the
    // range check.
    if (size == 0) return ERROR_SUCCESS;
    // The start is tested first so that len - position_ cannot wrap below zero. With a length of
    // 4096 and position 3584, 512 bytes pass and 1024 are refused.
    if (static_cast<uint64_t>(position_) >= len || size > len - position_) return ERROR_INVALID_PARAMETER;
    uint64_t n = size;
    // Plays a device that moves less than it was asked to: of 4096 bytes only 2048 go through, the
    // call succeeds, and *done is the only sign of it.
    if (facts_->short_io && n > 1) n /= 2;
    // Both calls take the offset as an argument, so position_ is the one place where the handle's
    // position is kept.
    ssize_t r = read ? ::pread(fd_, buffer, n, position_) : ::pwrite(fd_, buffer, n, position_);
    if (r < 0) return errno_to_windows(errno);
    position_ += r;
    if (done) *done = static_cast<uint32_t>(r);
    return ERROR_SUCCESS;
  }

  std::shared_ptr<const StorageDevices::DiskFacts> facts_;  // and the node they were read of
  // Refers into the node that facts_ holds, and the constructor sets it from facts_, so it has to
  // be declared after it.
  const json& disk_;
  // The rights in effect, which may lack the GENERIC_WRITE that was asked for.
  uint32_t access_;
  std::atomic<uint64_t> present_at_;  // the changes() count the device was last found present at
  const std::string* path_ = nullptr;  // the last interface's, as the platform names the disk
  // Below zero when the disk has no image or it could not be opened. Reads then answer not ready,
  // while a trim succeeds and touches no data.
  int fd_ = -1;
  // Byte offset of the next transfer; never negative, since seek refuses that.
  int64_t position_ = 0;
  // Empty until settings are made through this handle, then exactly 24 bytes.
  std::vector<uint8_t> cache_;
};

// An open handle to a controller. It keeps the ids and the NUMA node from the time of opening and
// has the protocol data looked up on each call, so a changed entry shows at once. Only the two
// storage property codes are answered.
class ControllerObject : public Object {
 public:
  ControllerObject(std::string instance, std::string id, int numa) : instance_(std::move(instance)), id_(std::move(id)), numa_(numa) {}
  std::string describe() const override { return "nvme controller " + id_; }
  int numa_node() const { return numa_; }
  uint32_t control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned,
                   os::Overlapped*) override {
    if (!node_present(instance_)) return ERROR_DEVICE_NOT_CONNECTED;
    *returned = 0;
    if (code == storage::IOCTL_STORAGE_QUERY_PROPERTY) {
      if (!in || in_size < 8) return ERROR_INVALID_PARAMETER;
      uint32_t property = get32(in, 0);
      // A controller answers just the two protocol properties; the descriptors a disk gives are
      // not supported here.
      if (property != storage::StorageAdapterProtocolSpecificProperty &&
          property != storage::StorageDeviceProtocolSpecificProperty)
        return ERROR_NOT_SUPPORTED;
      return answer_nvme(id_, code, in, in_size, out, out_size, returned);
    }
    if (code == storage::IOCTL_STORAGE_SET_PROPERTY) return answer_nvme(id_, code, in, in_size, out, out_size, returned);
    return ERROR_INVALID_FUNCTION;
  }

 private:
  std::string instance_, id_;
  int numa_;
};

// Searches the present nodes for the disk with this id, which for an NVMe disk is its controller's
// id. The result shares the tree's own node, so the caller may hold it after the tree has changed.
// A pulled disk gives null.
std::shared_ptr<const DeviceNode> disk_node_by_id(const std::string& id) {
  DeviceNodes nodes = device_tree().nodes();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const DeviceNode& n = nodes[i];
    if (!n.present) continue;
    if (auto disk = n.extra.find("disk"); disk != n.extra.end() && disk->value("id", "") == id) return nodes.share(i);
  }
  return nullptr;
}

std::string volume_key(std::string_view name) {
  std::string n = lower(name);
  if (n.rfind("\\\\?\\", 0) == 0) n = n.substr(4);
  while (!n.empty() && n.back() == '\\') n.pop_back();
  return n;
}

// An open handle to a volume, working on a copy of the volume's entry taken at opening. It answers
// extents and the lock codes itself and hands other codes to the disk below when there is just
// one.
class VolumeObject : public Object {
 public:
  VolumeObject(json volume, uint32_t access) : volume_(std::move(volume)), access_(access) {}
  std::string describe() const override { return "volume " + name(); }
  std::string name() const {
    std::string n = volume_.value("name", "");
    while (!n.empty() && n.back() == '\\') n.pop_back();
    return n;
  }
  uint32_t control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size, uint32_t* returned,
                   os::Overlapped* ov) override {
    *returned = 0;
    json extents = volume_.value("extents", json::array());
    switch (code) {
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        // Eight bytes hold the count and its padding, then each extent takes 24, so two extents
        // need 56.
        size_t need = 8 + 24 * extents.size();
        // A buffer with room for the header but not for all extents gets "more data"; in both
        // failures nothing is written.
        if (out_size < need) return out_size >= 8 ? ERROR_MORE_DATA : ERROR_INSUFFICIENT_BUFFER;
        auto* o = static_cast<uint8_t*>(out);
        std::memset(o, 0, need);
        uint32_t count = static_cast<uint32_t>(extents.size());
        std::memcpy(o, &count, 4);
        for (size_t i = 0; i < extents.size(); ++i) {
          auto node = disk_node_by_id(extents[i].value("disk", ""));
          // All ones stand for an extent whose disk is not present; the call still succeeds.
          uint32_t number = node ? node->extra.at("disk").value("number", 0u) : 0xFFFFFFFFu;
          int64_t offset = extents[i].value("offset", int64_t{0}), length = extents[i].value("length", int64_t{0});
          // Each record has the disk number at 0, the offset at 8 and the length at 16. The four
          // bytes after the number stay zero from the memset.
          std::memcpy(o + 8 + 24 * i, &number, 4);
          std::memcpy(o + 8 + 24 * i + 8, &offset, 8);
          std::memcpy(o + 8 + 24 * i + 16, &length, 8);
        }
        *returned = static_cast<uint32_t>(need);
        return ERROR_SUCCESS;
      }
      case FSCTL_LOCK_VOLUME: {
        // The lock goes by the volume's name and not by this handle, so an unlock through another
        // handle to the volume releases it as well.
        bool ok = storage_devices().try_lock(name());
        journal("disk_control").add(std::string(ok ? "lock " : "lock failed ") + name());
        return ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
      }
      case FSCTL_DISMOUNT_VOLUME:
        // Needs no lock held and is only noted in the journal.
        journal("disk_control").add("dismount " + name());
        return ERROR_SUCCESS;
      case FSCTL_UNLOCK_VOLUME:
        // Succeeds whether or not the volume was locked.
        storage_devices().unlock(name());
        journal("disk_control").add("unlock " + name());
        return ERROR_SUCCESS;
      default:
        // Storage queries of a volume on one disk reach that disk, as the platform passes them down.
        if (extents.size() == 1) {
          if (auto node = disk_node_by_id(extents[0].value("disk", ""))) {
            // Made for this one call with the volume's access rights, so nothing a disk object
            // keeps per handle lasts until the next call.
            DiskObject disk(std::move(node), access_);
            return disk.control(code, in, in_size, out, out_size, returned, ov);
          }
        }
        // Reached when the volume lies on several disks or on none, or when its one disk is not
        // present.
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  json volume_;
  uint32_t access_;
};

// Tries drive numbers, then volumes, then interface paths, and the first match wins. *error is
// written only when a drive number is malformed or names no disk; null with *error untouched says
// just that nothing matched.
std::shared_ptr<Object> open_storage(std::string_view name, uint32_t access, uint32_t* error) {
  // Physical drives by number.
  constexpr std::string_view kDrive = "physicaldrive";
  // A name with this prefix is settled inside the block and never reaches the volumes or paths
  // below.
  if (name.size() >= kDrive.size() && iequal(name.substr(0, kDrive.size()), kDrive)) {
    std::string_view digits = name.substr(kDrive.size());
    // The objects are named by the plain number: "PhysicalDrive01" names none.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    // A number past any disk's is simply no disk.
    int number = -1;
    // from_chars reports a number too large for int instead of wrapping it, so
    // "physicaldrive99999999999" cannot land on some other disk.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Handed to DiskObject as present_at, so the first use of the handle need not look the device
    // up again if the tree has not changed since.
    uint64_t changes = 0;
    auto node =
        ec == std::errc() && end == digits.data() + digits.size() ? device_tree().find_disk(number, &changes) : nullptr;
    if (!node) {
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    return std::make_shared<DiskObject>(std::move(node), access, changes);
  }
  std::string want = lower(name);
  // Volumes by name and drive letters ("C:").
  json volumes = Machine::get().section("volumes");
  if (volumes.is_array()) {
    for (auto& v : volumes) {
      if (volume_key(v.value("name", "")) == volume_key(name)) return std::make_shared<VolumeObject>(v, access);
      for (auto& m : v.value("mount_points", json::array())) {
        std::string mp = lower(m.get<std::string>());
        while (!mp.empty() && mp.back() == '\\') mp.pop_back();
        // Only a bare drive letter opens here: the mount point "C:\" is trimmed to "C:", while a
        // folder mount point is longer than two characters and is passed over.
        if (mp.size() == 2 && mp == want) return std::make_shared<VolumeObject>(v, access);
      }
    }
  }
  // Interface paths of disks and controllers.
  DeviceNodes nodes = device_tree().nodes();
  for (size_t k = 0; k < nodes.size(); ++k) {
    const DeviceNode& n = nodes[k];
    if (!n.present) continue;
    for (auto& i : n.interfaces) {
      std::string_view p = i.path;
      // The prefix is taken off the node's path but not off name, so an interface path has to
      // arrive without it. Volume names match either way through volume_key.
      if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
      if (!iequal(p, want)) continue;
      if (n.extra.contains("disk")) return std::make_shared<DiskObject>(nodes.share(k), access);
      if (n.extra.contains("nvme"))
        return std::make_shared<ControllerObject>(n.instance_id, n.extra["nvme"].get<std::string>(),
                                                  n.extra.value("numa_node", 0));
    }
  }
  return nullptr;
}

}  // namespace

// The key of the controller's node in the tree, made from the entry alone so that pull can find
// the node again. Vendor 0x1234, subsystem vendor 0xABCD and id "n0" give
// PCI\VEN_1234&DEV_0001&SUBSYS_0001ABCD\N0.
std::string StorageDevices::controller_instance(const json& c) {
  char ven[48];
  std::snprintf(ven, sizeof ven, "PCI\\VEN_%04X&DEV_0001&SUBSYS_0001%04X\\", c.value("vendor_id", 0u),
                c.value("subsystem_vendor_id", 0u));
  return ven + upper(c.value("id", ""));
}

std::string StorageDevices::controller_interface(const json& c) {
  char ven[64];
  std::snprintf(ven, sizeof ven, "\\\\?\\pci#ven_%04x&dev_0001&subsys_0001%04x#", c.value("vendor_id", 0u),
                c.value("subsystem_vendor_id", 0u));
  return ven + lower(c.value("id", "")) + kPortInterfaceSuffix;
}

// Follows from model and id, so refresh_controller and pull find the disk's node without storing
// anything. The id is what keeps two drives of the same model apart.
std::string StorageDevices::nvme_disk_instance(const json& c) {
  return "SCSI\\DISK&VEN_NVME&PROD_" + upper(id_text(c.value("model", ""), 16)) + "\\5&" + upper(c.value("id", ""));
}

std::string StorageDevices::nvme_disk_interface(const json& c) {
  return "\\\\?\\scsi#disk&ven_nvme&prod_" + lower(id_text(c.value("model", ""), 16)) + "#5&" + lower(c.value("id", "")) +
         "&0&000000" + kDiskInterfaceSuffix;
}

StorageDevices::StorageDevices() = default;

StorageDevices::~StorageDevices() {
  // The registration lives outside this object and would otherwise stay behind after it.
  if (opener_) remove_device_opener(opener_);
}

// Numbers the plain disks first and the NVMe controllers after them, each in list order: two disks
// and two controllers give 0 and 1, then 2 and 3.
void StorageDevices::load(Machine& machine, const json& state) {
  DeviceTree& tree = machine.module<DeviceTree>();
  for (auto& rp : state.value("pci", json::object()).value("root_ports", json::array())) {
    DeviceNode n;
    n.instance_id = root_port_instance(rp.value("bdf", ""));
    n.class_guid = *parse_guid(kSystemClass);
    n.set_string("DeviceDesc", "PCI Express Root Port");
    n.set_string("LocationInfo", location_of(rp.value("bdf", "")));
    tree.add(std::move(n));
  }
  int number = 0;
  for (auto& d : state.value("disks", json::array())) tree.add(plain_disk_node(d, number++));
  for (auto& c : state.value("nvme", json::array())) {
    tree.add(controller_node(c));
    // A controller bound to "jolvo" gets no disk node.
    if (c.value("driver", "inbox") != "jolvo") tree.add(nvme_disk_node(c, number));
    ++number;  // a controller keeps its disk number whichever driver it has
  }
  {
    std::lock_guard lock(mutex_);
    // lock_failures says how many attempts to lock the volume are to fail first; try_lock counts
    // it down.
    for (auto& v : state.value("volumes", json::array()))
      lock_failures_[volume_key(v.value("name", ""))] = v.value("lock_failures", 0);
  }
  // A second load must not leave the earlier registration standing beside the new one.
  if (opener_) remove_device_opener(opener_);
  opener_ = add_device_opener(open_storage);
}

// Brings the tree in line with an entry whose driver may have changed. The controller's node is
// replaced each time, but its disk is added or removed only when its presence disagrees with the
// binding, so a repeated call leaves the disk alone. raise says whether an event goes out for the
// disk.
void StorageDevices::refresh_controller(const std::string& id, bool raise) {
  size_t index = 0;
  json c = nvme_entry(id, &index);
  if (c.is_null()) return;
  DeviceTree& tree = device_tree();
  tree.add(controller_node(c));
  bool bound = c.value("driver", "inbox") == "jolvo";
  std::string disk = nvme_disk_instance(c);
  // The numbering of load again: with two plain disks and index 1 the number is 3.
  int number = static_cast<int>(Machine::get().section("disks").size() + index);
  bool had = tree.find(disk) != nullptr;
  if (bound && had) {
    // The tree changes before the event goes out, so whoever reacts to it finds the new state.
    tree.remove(disk);
    if (raise) tree.raise({DeviceEvent::removal, os::GUID_DEVINTERFACE_DISK, nvme_disk_interface(c)});
  } else if (!bound && !had) {
    tree.add(nvme_disk_node(c, number));
    if (raise) tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, nvme_disk_interface(c)});
  }
}

// Verbs other than these go to Module::control. A missing id or one that is not text throws
// std::invalid_argument, as do an unknown drive, pulling one that is out and inserting one that is
// not.
json StorageDevices::control(const std::string& verb, const json& a) {
  if (verb == "help")
    return json::array({"pull id=ID: take an NVMe controller or a disk out, its media kept",
                        "insert id=ID: put it back"});
  if (verb != "pull" && verb != "insert") return Module::control(verb, a);
  if (!a.contains("id") || !a["id"].is_string()) throw std::invalid_argument(verb + " needs id=ID");
  std::string id = a["id"].get<std::string>();
  if (verb == "pull") pull(id);
  else insert(id);
  return {{"id", id}, {"pulled", verb == "pull"}};
}

bool StorageDevices::pulled(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return pulled_.count(id) != 0;
}

namespace {

// A drive to pull or put back: an NVMe controller (`c`, its place in the list) or a plain disk.
struct Drive {
  // Null when the drive is a plain disk.
  json c;
  size_t index = 0;
  std::optional<std::pair<json, int>> disk;  // its entry and disk number
};

// NVMe controllers are searched first and win over a plain disk with the same id. It throws when
// neither list has the id, so a returned Drive holds either c or disk.
Drive find_drive(const std::string& id) {
  Drive d;
  d.c = nvme_entry(id, &d.index);
  if (!d.c.is_null()) return d;
  json list = Machine::get().section("disks");
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].value("id", "") == id) d.disk = std::pair<json, int>{list[i], static_cast<int>(i)};
  if (!d.disk) throw std::invalid_argument("the machine has no drive " + id);
  return d;
}

}  // namespace

// Takes the nodes away from the disk up: the disk, then its controller, then the PCI function, and
// last the kernel driver is told. The entry stays in the machine state, and insert builds the
// nodes again from it.
void StorageDevices::pull(const std::string& id) {
  // Looked up first, so an unknown id throws before pulled_ is touched.
  auto [c, index, disk] = find_drive(id);
  {
    std::lock_guard lock(mutex_);
    // Adding to the set is also the test, in one step under the mutex, so of two pulls at the same
    // time only one goes on.
    if (!pulled_.insert(id).second) throw std::invalid_argument(id + " is already pulled");
    // Counts pulls and inserts, so a reader that remembers the number can tell that the set has
    // changed.
    pulled_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  DeviceTree& tree = device_tree();
  if (disk) {
    DeviceNode n = plain_disk_node(disk->first, disk->second);
    tree.remove(n.instance_id);
    tree.raise({DeviceEvent::removal, os::GUID_DEVINTERFACE_DISK, n.interfaces[0].path});
    return;
  }
  // A controller bound to "jolvo" has no disk node to remove, and then no disk event goes out.
  if (tree.remove(nvme_disk_instance(c)))
    tree.raise({DeviceEvent::removal, os::GUID_DEVINTERFACE_DISK, nvme_disk_interface(c)});
  tree.remove(controller_instance(c));
  tree.raise({DeviceEvent::removal, os::GUID_DEVINTERFACE_STORAGEPORT, controller_interface(c)});
  // An entry without a readable address has nothing to detach.
  if (auto address = sim::parse_bdf(c.value("bdf", ""))) Machine::get().module<PciSpace>().detach(*address);
  Machine::get().module<KernelDriver>().controller_changed(id, KernelDriver::kDriveRemoved);
}

// Goes the other way round from pull: the PCI function is attached before the controller's node
// appears, and the disk follows its controller. The kernel driver is again told last.
void StorageDevices::insert(const std::string& id) {
  auto [c, index, disk] = find_drive(id);
  {
    std::lock_guard lock(mutex_);
    if (!pulled_.erase(id)) throw std::invalid_argument(id + " is not pulled");
    pulled_generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  DeviceTree& tree = device_tree();
  if (disk) {
    DeviceNode n = plain_disk_node(disk->first, disk->second);
    // Copied out before the node is moved into the tree.
    std::string path = n.interfaces[0].path;
    tree.add(std::move(n));
    tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, path});
    return;
  }
  if (auto address = sim::parse_bdf(c.value("bdf", ""))) Machine::get().module<PciSpace>().reattach(*address);
  tree.add(controller_node(c));
  tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_STORAGEPORT, controller_interface(c)});
  // The driver comes from the entry as it is now, so a binding changed while the drive was out
  // takes effect here.
  if (c.value("driver", "inbox") != "jolvo") {
    tree.add(nvme_disk_node(c, static_cast<int>(Machine::get().section("disks").size() + index)));
    tree.raise({DeviceEvent::arrival, os::GUID_DEVINTERFACE_DISK, nvme_disk_interface(c)});
  }
  Machine::get().module<KernelDriver>().controller_changed(id, KernelDriver::kDriveAdded);
}

// Reads a node's JSON once and keeps the result for later opens. The list is keyed by the node's
// address; that works because the stored facts share the node, so its address cannot go to another
// node while it is listed.
std::shared_ptr<const StorageDevices::DiskFacts> StorageDevices::disk_facts(
    const std::shared_ptr<const DeviceNode>& node) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [n, f] : facts_)
      if (n == node.get()) return f;
  }
  // Built without holding the mutex, so two threads may both build facts for one node. The later
  // one takes the slot, and holders of the earlier facts keep them through their own pointer.
  auto facts = std::make_shared<DiskFacts>();
  facts->node = node;
  const json& disk = node->extra.at("disk");
  // Points into the node that facts->node keeps alive.
  facts->fields = &disk;
  std::string image;
  // One pass over the keys in place of a lookup for each; an absent key leaves the DiskFacts
  // default.
  for (auto it = disk.begin(); it != disk.end(); ++it) {
    std::string_view key = it.key();
    if (key == "number") facts->number = it->get<int>();
    else if (key == "block_bytes") facts->sector = it->get<uint32_t>();
    else if (key == "size_bytes") facts->length = it->get<uint64_t>();
    else if (key == "nvme") facts->nvme = it->get<std::string>();
    else if (key == "short_io") facts->short_io = it->get<bool>();
    else if (key == "image") image = it->get<std::string>();
  }
  if (!image.empty()) facts->image = Machine::get().path(image);
  std::lock_guard lock(mutex_);
  // The node this one replaced (or another thread's facts of it) gives way.
  auto same = std::find_if(facts_.begin(), facts_.end(),
                           [&](auto& f) { return f.second->node->instance_id == node->instance_id; });
  // Matching by instance id gives each device one slot, so the list does not grow when a node is
  // replaced.
  if (same != facts_.end()) *same = {node.get(), facts};
  else facts_.emplace_back(node.get(), facts);
  return facts;
}

namespace {
// Set by the first set_disk_attributes of the process and never cleared, even if the attributes go
// back to 0. It only tells io whether asking is worth the mutex.
std::atomic<bool> g_any_disk_attributes{false};
}

bool StorageDevices::any_disk_attributes() { return g_any_disk_attributes.load(std::memory_order_acquire); }

uint64_t StorageDevices::disk_attributes(int number) const {
  std::lock_guard lock(mutex_);
  auto it = attributes_.find(number);
  return it == attributes_.end() ? 0 : it->second;
}

void StorageDevices::set_disk_attributes(int number, uint64_t attributes, uint64_t mask) {
  std::lock_guard lock(mutex_);
  uint64_t& a = attributes_[number];
  // Only the bits in mask change: 0x3 with attributes 0x0 and mask 0x1 becomes 0x2.
  a = (a & ~mask) | (attributes & mask);
  // Raised after the value is stored and with the mutex still held, so a transfer that sees the
  // flag waits for the mutex and then finds the new attributes.
  g_any_disk_attributes.store(true, std::memory_order_release);
}

// A value stored by set_feature comes first. Without one only feature 6 has an answer: vwc_enabled
// from the entry, or else 1 or 0 by whether vwc is nonzero.
std::optional<uint32_t> StorageDevices::feature(const std::string& id, uint32_t fid) const {
  {
    std::lock_guard lock(mutex_);
    auto it = features_.find(id);
    if (it != features_.end())
      if (auto f = it->second.find(fid); f != it->second.end()) return f->second;
  }
  if (fid != 6) return std::nullopt;
  // The block above has released the mutex, so it is not held while the machine state is read.
  json c = nvme_entry(id);
  if (c.is_null()) return std::nullopt;
  return c.value("vwc_enabled", c.value("vwc", 1u) ? 1u : 0u);
}

// Kept in memory only and not written to the entry. Neither id nor fid is checked here; the
// responder lets only feature 6 through.
void StorageDevices::set_feature(const std::string& id, uint32_t fid, uint32_t value) {
  std::lock_guard lock(mutex_);
  features_[id][fid] = value;
}

// Fails while configured failures are left, each attempt using one up, and after that while the
// volume is locked. With lock_failures at 2, the first two calls fail and the third takes the
// lock.
bool StorageDevices::try_lock(const std::string& volume) {
  std::lock_guard lock(mutex_);
  std::string key = volume_key(volume);
  if (int& left = lock_failures_[key]; left > 0) {
    --left;
    return false;
  }
  if (locked_[key]) return false;
  locked_[key] = true;
  return true;
}

void StorageDevices::unlock(const std::string& volume) {
  std::lock_guard lock(mutex_);
  locked_[volume_key(volume)] = false;
}

StorageDevices& storage_devices() { return Machine::get().module<StorageDevices>(); }

}  // namespace sim

// ---------------------------------------------------------------------------------------------
namespace os {
namespace {

// Reserved is a place in the set counted from 1, as SetupDiOpenDeviceInfoW writes it, and 0 means
// that none was given. The result is a bare pointer, good only as long as *keep holds the set.
const sim::DeviceNode* node_of(HDevInfo set_handle, const SpDevInfoData* device, std::shared_ptr<sim::DeviceInfoSet>* keep) {
  auto set = sim::find_handle_as<sim::DeviceInfoSet>(set_handle);
  if (!set || !device || device->Reserved == 0 || device->Reserved > set->devices.size()) return nullptr;
  *keep = set;
  return set->devices[device->Reserved - 1].get();
}

// Cuts the text to fit and closes it with a zero: 300 units into a field of 256 keep the first
// 255. room must be at least 1, or room - 1 wraps.
void copy_wide(char16_t* to, size_t room, std::string_view utf8) {
  std::u16string w = utf8_to_utf16(utf8);
  size_t n = std::min(w.size(), room - 1);
  std::memcpy(to, w.data(), n * 2);
  to[n] = 0;
}

// Places past the end give nullopt, and so does a node without a driver list; that is how the
// enumeration finds its end.
std::optional<sim::json> driver_at(const sim::DeviceNode& node, size_t index) {
  sim::json list = node.extra.value("compatible_drivers", sim::json::array());
  if (index >= list.size()) return std::nullopt;
  return list[index];
}

// The state of one volume search. The names are copied when it starts, so later changes to the
// volumes do not disturb it; next is the place of the name to hand out.
struct FindVolume : sim::Object {
  std::vector<std::string> names;
  size_t next = 0;
  std::string describe() const override { return "volume search"; }
};

// All or nothing: the name and its closing zero must fit, or out is left alone.
bool give_name(const std::string& name, char* out, uint32_t size) {
  if (name.size() + 1 > size) return sim::finish(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(out, name.c_str(), name.size() + 1);
  return sim::finish(ERROR_SUCCESS);
}

// The rule of give_name, with size counted in 16-bit units and not in bytes.
bool give_wide(std::string_view utf8, char16_t* out, uint32_t size) {
  std::u16string w = utf8_to_utf16(utf8);
  if (w.size() + 1 > size) return sim::finish(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(out, w.c_str(), (w.size() + 1) * 2);
  return sim::finish(ERROR_SUCCESS);
}

using sim::lower;

}  // namespace

// Adds the node to the set and gives back its place there, so the first device in an empty set
// gets 1. The set shares the node, which stays readable through it after the tree has replaced or
// removed it. device may be null.
bool SetupDiOpenDeviceInfoW(HDevInfo handle, std::u16string_view instance_id, uint32_t, SpDevInfoData* device) {
  auto set = sim::find_handle_as<sim::DeviceInfoSet>(handle);
  if (!set) return sim::finish(ERROR_INVALID_HANDLE);
  std::string id = utf16_to_utf8(instance_id);
  if (auto e = sim::injected("SetupDiOpenDeviceInfoW", id)) return sim::finish(*e);
  auto node = sim::device_tree().find(id);
  if (!node) return sim::finish(0xE000020Bu);  // ERROR_NO_SUCH_DEVINST
  set->devices.push_back(node);
  if (device) {
    if (device->cbSize != sizeof(SpDevInfoData)) return sim::finish(ERROR_INVALID_PARAMETER);
    device->ClassGuid = node->class_guid;
    device->DevInst = static_cast<uint32_t>(set->devices.size());
    device->Reserved = set->devices.size();
  }
  return sim::finish(ERROR_SUCCESS);
}

bool SetupDiDeleteDeviceInterfaceData(HDevInfo handle, SpDeviceInterfaceData* data) {
  if (!sim::find_handle_as<sim::DeviceInfoSet>(handle) || !data) return sim::finish(ERROR_INVALID_PARAMETER);
  return sim::finish(ERROR_SUCCESS);
}

// There is nothing to build, since SetupDiEnumDriverInfoW reads the list from the node itself. The
// call checks its arguments, accepts only the compatible-driver type and gives an injected error
// its place to appear.
bool SetupDiBuildDriverInfoList(HDevInfo set, SpDevInfoData* device, uint32_t driver_type) {
  std::shared_ptr<sim::DeviceInfoSet> keep;
  const sim::DeviceNode* node = node_of(set, device, &keep);
  if (!node || driver_type != SPDIT_COMPATDRIVER) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("SetupDiBuildDriverInfoList", node->instance_id)) return sim::finish(*e);
  return sim::finish(ERROR_SUCCESS);
}

bool SetupDiEnumDriverInfoW(HDevInfo set, SpDevInfoData* device, uint32_t driver_type, uint32_t index,
                            SpDrvInfoDataW* driver) {
  std::shared_ptr<sim::DeviceInfoSet> keep;
  const sim::DeviceNode* node = node_of(set, device, &keep);
  if (!node || !driver || driver->cbSize != sizeof(SpDrvInfoDataW)) return sim::finish(ERROR_INVALID_PARAMETER);
  auto d = driver_at(*node, index);
  if (!d) return sim::finish(ERROR_NO_MORE_ITEMS);
  driver->DriverType = driver_type;
  // The place counted from 1, which the detail and install calls use to find the driver again; 0
  // there means that none was chosen.
  driver->Reserved = index + 1;
  copy_wide(driver->Description, 256, d->value("description", ""));
  copy_wide(driver->MfgName, 256, d->value("maker", "(Standard NVM Express Controllers)"));
  copy_wide(driver->ProviderName, 256, d->value("provider", "Microsoft"));
  return sim::finish(ERROR_SUCCESS);
}

bool SetupDiGetDriverInfoDetailW(HDevInfo set, SpDevInfoData* device, SpDrvInfoDataW* driver,
                                 SpDrvInfoDetailDataW* detail, uint32_t detail_size, uint32_t* required_size) {
  std::shared_ptr<sim::DeviceInfoSet> keep;
  const sim::DeviceNode* node = node_of(set, device, &keep);
  if (!node || !driver || driver->Reserved == 0) return sim::finish(ERROR_INVALID_PARAMETER);
  auto d = driver_at(*node, driver->Reserved - 1);
  if (!d) return sim::finish(ERROR_INVALID_PARAMETER);
  if (auto e = sim::injected("SetupDiGetDriverInfoDetailW", node->instance_id)) return sim::finish(*e);
  // Written before the buffer is looked at, so a caller can pass a null detail, get
  // ERROR_INSUFFICIENT_BUFFER and learn the size.
  if (required_size) *required_size = sizeof(SpDrvInfoDetailDataW);
  if (!detail || detail_size < sizeof(SpDrvInfoDetailDataW)) return sim::finish(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SpDrvInfoDetailDataW)) return sim::finish(ERROR_INVALID_USER_BUFFER);
  copy_wide(detail->SectionName, 256, "Install");
  copy_wide(detail->InfFileName, 260, d->value("inf", ""));
  copy_wide(detail->DrvDescription, 256, d->value("description", ""));
  return sim::finish(ERROR_SUCCESS);
}

bool SetupDiDestroyDriverInfoList(HDevInfo set, SpDevInfoData*, uint32_t) {
  return sim::finish(sim::find_handle_as<sim::DeviceInfoSet>(set) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

// The machine state changes first, refresh_controller then brings the tree in line, and the kernel
// driver gets its event last, so each step finds the one before it done. A device other than an
// NVMe controller gets a journal line and nothing more.
bool DiInstallDevice(Handle, HDevInfo set, SpDevInfoData* device, SpDrvInfoDataW* driver, uint32_t flags,
                     bool* reboot_needed) {
  std::shared_ptr<sim::DeviceInfoSet> keep;
  const sim::DeviceNode* node = node_of(set, device, &keep);
  // Flag 1 asks for the search interface, which a simulated install never needs to show.
  if (!node || !driver || driver->Reserved == 0 || (flags & ~1u) != 0) return sim::finish(ERROR_INVALID_PARAMETER);
  auto d = driver_at(*node, driver->Reserved - 1);
  if (!d) return sim::finish(ERROR_INVALID_PARAMETER);
  std::string instance = node->instance_id;
  std::string description = d->value("description", "");
  if (auto e = sim::injected("DiInstallDevice", instance)) return sim::finish(*e);
  // Comes after the injected error, so an install made to fail leaves no line.
  sim::journal("driver_install").add(instance + " -> " + description);
  if (!node->extra.contains("nvme")) return sim::finish(ERROR_SUCCESS);
  std::string id = node->extra["nvme"].get<std::string>();
  // Compared without regard to case; a description other than this one means the inbox driver.
  std::string binding = lower(description) == lower(sim::kJolvoNvmeDescription) ? "jolvo" : "inbox";
  bool reboot = false;
  std::string bound_nqn;  // set when the controller comes to the product's driver
  // The old driver is read in the same update that writes the new one, so bound_nqn is set only by
  // a real change to "jolvo" and not by installing it a second time.
  sim::Machine::get().update(
      [&](sim::json& state) {
        for (auto& c : state["nvme"])
          if (c.value("id", "") == id) {
            if (binding == "jolvo" && c.value("driver", "inbox") != "jolvo") bound_nqn = sim::nvme_nqn(c);
            c["driver"] = binding;
            reboot = c.value("install_needs_reboot", false);
          }
      },
      "switch the driver of " + id + " to " + description);
  sim::storage_devices().refresh_controller(id, true);
  if (!bound_nqn.empty())
    sim::Machine::get().module<sim::KernelDriver>().raise_event(sim::KernelDriver::kDriveAdded, bound_nqn);
  if (reboot_needed) *reboot_needed = reboot;
  return sim::finish(ERROR_SUCCESS);
}

// Gives the first name at once, so the search goes on from 1. The handle is made only after that
// name has fitted, and a failed call leaves nothing to close.
Handle FindFirstVolumeA(char* name, uint32_t size) {
  if (auto e = sim::injected("FindFirstVolumeA")) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<FindVolume>();
  for (auto& v : sim::Machine::get().section("volumes")) f->names.push_back(v.value("name", ""));
  if (f->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  if (!give_name(f->names[0], name, size)) return INVALID_HANDLE_VALUE;
  f->next = 1;
  return sim::add_handle(f);
}

bool FindNextVolumeA(Handle find, char* name, uint32_t size) {
  auto f = sim::find_handle_as<FindVolume>(find);
  if (!f) return sim::finish(ERROR_INVALID_HANDLE);
  if (f->next >= f->names.size()) return sim::finish(ERROR_NO_MORE_FILES);
  return give_name(f->names[f->next++], name, size);
}

// The type check keeps this call from closing a handle of another kind.
bool FindVolumeClose(Handle find) {
  if (!sim::find_handle_as<FindVolume>(find)) return sim::finish(ERROR_INVALID_HANDLE);
  return sim::finish(sim::close_handle(find) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

// One bit per drive letter with A at bit 0: the mount points "C:\" and "E:\" give 0x14.
uint32_t GetLogicalDrives() {
  sim::journal("disk_control").add("GetLogicalDrives");
  uint32_t mask = 0;
  for (auto& v : sim::Machine::get().section("volumes"))
    for (auto& m : v.value("mount_points", sim::json::array())) {
      std::string mp = m.get<std::string>();
      if (mp.size() >= 2 && mp[1] == ':' && std::isalpha(static_cast<unsigned char>(mp[0])))
        mask |= 1u << (std::toupper(static_cast<unsigned char>(mp[0])) - 'A');
    }
  return mask;
}

uint32_t GetWindowsDirectoryW(char16_t* buffer, uint32_t size) {
  if (auto e = sim::injected("GetWindowsDirectoryW")) {
    SetLastError(*e);
    return 0;
  }
  std::string dir = GetWindowsDirectoryA();
  std::u16string w = utf8_to_utf16(dir);
  // Too small a buffer gets the size it needs, closing zero included, while success gives the
  // length without it: for "C:\Windows" 11 against 10.
  if (w.size() + 1 > size) return static_cast<uint32_t>(w.size() + 1);
  std::memcpy(buffer, w.c_str(), (w.size() + 1) * 2);
  return static_cast<uint32_t>(w.size());
}

// The longest mount point that begins the path wins: with "C:\" and "C:\Data\" mounted, c:\data\x
// gives "C:\Data\". Case does not matter in comparing, and the answer keeps the spelling of the
// machine state.
bool GetVolumePathNameW(std::u16string_view path, char16_t* mount_point, uint32_t size) {
  std::string p = lower(utf16_to_utf8(path));
  if (auto e = sim::injected("GetVolumePathNameW", p)) return sim::finish(*e);
  std::string best;
  for (auto& v : sim::Machine::get().section("volumes"))
    for (auto& m : v.value("mount_points", sim::json::array())) {
      std::string mp = m.get<std::string>();
      if (p.rfind(lower(mp), 0) == 0 && mp.size() > best.size()) best = mp;
    }
  if (best.empty()) return sim::finish(ERROR_FILE_NOT_FOUND);
  return give_wide(best, mount_point, size);
}

// The whole mount point has to match apart from case, closing backslash included: "c:\" finds
// "C:\", but "c:" does not.
bool GetVolumeNameForVolumeMountPointW(std::u16string_view mount_point, char16_t* name, uint32_t size) {
  std::string want = lower(utf16_to_utf8(mount_point));
  if (auto e = sim::injected("GetVolumeNameForVolumeMountPointW", want)) return sim::finish(*e);
  for (auto& v : sim::Machine::get().section("volumes"))
    for (auto& m : v.value("mount_points", sim::json::array()))
      if (lower(m.get<std::string>()) == want) return give_wide(v.value("name", ""), name, size);
  return sim::finish(ERROR_INVALID_NAME);
}

// Only disk and controller handles can answer; another kind, such as a volume, gets
// ERROR_INVALID_FUNCTION.
bool GetNumaNodeNumberFromHandle(Handle file, uint16_t* node) {
  auto object = sim::find_handle(file);
  if (!object) return sim::finish(ERROR_INVALID_HANDLE);
  if (auto e = sim::injected_about("GetNumaNodeNumberFromHandle", [&] { return object->describe(); })) return sim::finish(*e);
  int n = -1;
  if (auto d = std::dynamic_pointer_cast<sim::DiskObject>(object)) n = d->numa_node();
  else if (auto c = std::dynamic_pointer_cast<sim::ControllerObject>(object)) n = c->numa_node();
  else return sim::finish(ERROR_INVALID_FUNCTION);
  // A device without a node (numa_node -1) has none to give: the call fails and leaves *node.
  if (n < 0) return sim::finish(ERROR_NOT_FOUND);
  *node = static_cast<uint16_t>(n);
  return sim::finish(ERROR_SUCCESS);
}

}  // namespace os

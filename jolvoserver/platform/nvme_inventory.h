// NVMe controllers and disks: listing by binding, identification, lookups by NQN, PCI addresses
// and NUMA nodes, and the inventory the NVMe listings are built from. Outside an
// NvmeInventoryScope nothing is kept: every lookup lists and identifies the controllers afresh.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

struct NvmeNamespaceRef {
  std::string nqn;
  int32_t nsid = 1;
};

struct NvmeNamespaceInfo {
  std::string name;
  int32_t nsid = 0;
  std::string wwid;
  uint64_t size = 0;
  std::string dev_path;
};

struct NvmeControllerInfo {
  std::string name;
  std::string address;
  std::string transport;
  std::string dev_path;
  int32_t numa_node = -1;
};

struct NvmeSubsystemInfo {
  std::string name;
  std::string nqn;
  std::string model;
  std::string serial;
  std::string firmware;
  std::map<int32_t, NvmeNamespaceInfo> namespaces;
  std::map<std::string, NvmeControllerInfo> controllers;

  std::string first_controller_address() const;
  int32_t first_controller_numa_node() const;
  bool has_no_pcie_controller() const;
};

struct NvmeSubsystemList {
  std::map<std::string, NvmeSubsystemInfo> subsystems;
  std::map<std::string, NvmeNamespaceRef> wwids;
};

// What drive creation reads of a PCI controller; here only the defaults are known.
struct NvmeCapabilityInfo {
  uint32_t reserved = 0;
  uint32_t mdts = 0;
  uint32_t lba_shift = 0;
  uint32_t mpsmin = 0;
  uint32_t queue_len = 0xDEADBEEF;
  uint32_t timeout_ms = 0;
};

// While at least one scope is open (on any thread), the lookups by NQN share one reading of the
// controllers: each controller is identified once, and a lookup only confirms that the path it
// answers is still present under the requested driver (no device command). A miss lists the
// controllers again and identifies only the ones not read yet. The reading is dropped when the
// last scope closes and whenever nvme_inventory_changed is called.
class NvmeInventoryScope {
 public:
  NvmeInventoryScope();
  ~NvmeInventoryScope();
  NvmeInventoryScope(const NvmeInventoryScope&) = delete;
  NvmeInventoryScope& operator=(const NvmeInventoryScope&) = delete;
};

// A device arrived or left: the open scopes read every controller again at their next lookup.
void nvme_inventory_changed();
// The controller at `path` changed driver: only it is read again (any other one too when the
// path is not among those read).
void nvme_inventory_controller_changed(const std::string& path);

// The controller at `path` left: a refusal of its identity is said again when one returns there.
void nvme_identity_gone(const std::string& path);

// Why the identity of the controller at `path` was refused at its last reading ("a zero byte inside
// its serial ..."); empty when it was not.
std::string nvme_identity_refusal(const std::string& path);

int jolvo_os_nvme_list(std::set<std::string>& paths, bool driver_bound);
int jolvo_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& firmware, uint64_t& size, std::string& transport,
                           NvmeCapabilityInfo* capability = nullptr);
int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool driver_bound);
// The NQN as the driver knows the controller: its own bytes. The server's NQN texts are made
// valid UTF-8, which a controller's identify fields need not be; a text that names no present
// controller comes back as it is.
std::string driver_nqn(const std::string& nqn);
int get_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool driver_bound);
int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t& address, bool driver_bound);
int get_numa_node_by_nqn(const std::string& nqn, int32_t& node);
int get_device_numa_node(const std::string& path, int32_t& node);
void parse_pci_location(std::u16string_view location, uint64_t& address);
std::string format_bdf(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
int list_nvme_disks(NvmeSubsystemList& list);
// `type` is a PhysicalDriveType value.
int get_disk_id_by_path(const std::string& path, std::string& id, uint32_t& type);

// PCI address word: function bits 0-7, device 8-15, bus 16-23, domain 24-40.
inline uint32_t bdf_domain(uint64_t a) { return static_cast<uint32_t>((a >> 24) & 0x1FFFF); }
inline uint32_t bdf_bus(uint64_t a) { return static_cast<uint32_t>((a >> 16) & 0xFF); }
inline uint32_t bdf_device(uint64_t a) { return static_cast<uint32_t>((a >> 8) & 0xFF); }
inline uint32_t bdf_function(uint64_t a) { return static_cast<uint32_t>(a & 0xFF); }

// The NQN an Identify Controller reply names: SUBNQN (at most its 256 bytes), or the one built
// from the ids, serial and model when SUBNQN is blank or the version is 0; trailing blanks go.
std::string nqn_from_identify(std::span<const uint8_t> identify);
// The field ("serial", "model", "subsystem NQN") whose zero byte cuts that NQN short of what the
// driver names the controller by, or nullptr: such a controller cannot be looked up by its NQN.
const char* nqn_cut_field(std::span<const uint8_t> identify);
// NSZE in bytes by the LBA format in use (LBADS 0 counts as 512-byte blocks).
uint64_t namespace_size_from_identify(std::span<const uint8_t> identify);
std::string trim_trailing_spaces(std::string text);

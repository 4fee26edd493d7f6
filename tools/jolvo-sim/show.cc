/*
 * Prints a machine's JSON state, and its slot LEDs and BMC drive states, as aligned text tables.
 * Both printers turn JSON entries into rows of strings through small helpers that give "-" for an
 * absent value, and hand the rows to one table function that does the layout. Nothing here reads
 * files or talks to a server: the caller passes the JSON in, already checked, and says whether the
 * LED data is live.
 */
#include "tools/jolvo-sim/show.h"

#include <algorithm>
#include <vector>

namespace jolvo_sim {
namespace {

using json = nlohmann::json;
using Row = std::vector<std::string>;

// Strings are printed bare, since dump() would put quotes round them; numbers, booleans and nested
// values appear as JSON.
std::string text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "-";
  return v.dump();
}

// o[key] when o is an object that has it, else null: the check lets most fields be absent.
const json& field(const json& o, const char* key) {
  // Static, so the returned reference stays valid after the call. It is null itself, so calls can
  // be nested: a missing outer object simply gives null again.
  static const json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it == o.end() ? none : *it;
}

// Divides by 2^30 and keeps one decimal: 17179869184 becomes "16.0 GiB". Anything that is not a
// number, an absent field included, becomes "-".
std::string gib(const json& bytes) {
  if (!bytes.is_number()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GiB", bytes.get<double>() / (1ull << 30));
  return buf;
}

// Needs all rows at once, because the widths must be known before the first line is written.
void table(std::ostream& out, const std::string& title, const Row& header, const std::vector<Row>& rows) {
  out << title << " (" << rows.size() << ")\n";
  if (rows.empty()) {
    out << "  none\n\n";
    return;
  }
  // A column is as wide as its longest cell or its header: under "SLOT", the cell "12" is padded
  // with two spaces to 4.
  std::vector<size_t> width(header.size());
  for (size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (auto& r : rows)
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  auto line = [&](const Row& r) {
    out << " ";
    for (size_t i = 0; i < width.size(); ++i) {
      // A row shorter than the header is filled up with blanks; cells beyond the last header are
      // not printed.
      std::string cell = i < r.size() ? r[i] : "";
      // The subtraction is unsigned and cannot wrap, because the pass above made each width at
      // least the size of its cells.
      out << " " << cell << std::string(width[i] - cell.size(), ' ');
    }
    out << "\n";
  };
  line(header);
  for (auto& r : rows) line(r);
  out << "\n";
}

}  // namespace

void print_machine(std::ostream& out, const std::string& folder, const json& s) {
  out << "Machine " << folder << "\n\n";
  const json host = s.value("host", json::object());
  const json info = s.value("sysinfo", json::object());
  // The null default is what text() turns into "-", so a machine without host data still gets its
  // one row.
  table(out, "Host", {"NAME", "CPU", "CPUS", "NUMA NODES"},
        {{text(host.value("computer_name", json())), text(host.value("cpu_brand", json())),
          text(host.value("cpu_count", json())), text(host.value("numa_nodes", json()))}});
  table(out, "System information", {"MANUFACTURER", "MODEL", "PRODUCT VERSION", "BIOS VERSION"},
        {{text(info.value("manufacturer", json())), text(info.value("model", json())),
          text(info.value("product_version", json())), text(info.value("bios_version", json()))}});

  // One vector serves the tables below in turn; it must be cleared before each, or the rows of the
  // last table would show up again.
  std::vector<Row> rows;
  for (auto& g : s.value("gpus", json::array()))
    rows.push_back({text(field(g, "name")), text(field(g, "pci_bus_id")), text(field(g, "uuid")),
                    text(field(g, "sm_count")), text(field(g, "cc_major")) + "." + text(field(g, "cc_minor")),
                    gib(field(g, "memory_bytes")), text(field(g, "numa_node"))});
  table(out, "GPUs", {"NAME", "PCI", "UUID", "SMS", "CC", "MEMORY", "NUMA"}, rows);

  rows.clear();
  for (auto& n : s.value("nvme", json::array()))
    rows.push_back({text(field(n, "id")), text(field(n, "bdf")), text(field(n, "slot")), text(field(n, "numa_node")),
                    text(field(n, "model")), text(field(n, "serial")), gib(field(field(n, "namespace"), "size_bytes")),
                    text(field(n, "driver"))});
  table(out, "NVMe controllers", {"ID", "BDF", "SLOT", "NUMA", "MODEL", "SERIAL", "SIZE", "DRIVER"}, rows);

  rows.clear();
  for (auto& d : s.value("disks", json::array()))
    rows.push_back({text(field(d, "id")), text(field(d, "bus")), text(field(d, "product")), text(field(d, "serial")),
                    gib(field(d, "size_bytes")),
                    d.value("system", false) ? "yes" : "no"});
  table(out, "Disks", {"ID", "BUS", "PRODUCT", "SERIAL", "SIZE", "SYSTEM"}, rows);

  rows.clear();
  for (auto& v : s.value("volumes", json::array())) {
    // Lists are joined with commas, an extent as disk@offset: two of them read like
    // "disk0@1048576,disk1@0".
    std::string mounts, extents;
    for (auto& m : v.value("mount_points", json::array())) {
      if (!mounts.empty()) mounts += ',';
      mounts += text(m);
    }
    for (auto& e : v.value("extents", json::array())) {
      if (!extents.empty()) extents += ',';
      extents += text(field(e, "disk")) + "@" + text(field(e, "offset"));
    }
    rows.push_back({text(field(v, "name")), mounts, extents});
  }
  table(out, "Volumes", {"NAME", "MOUNTED AT", "EXTENTS"}, rows);

  rows.clear();
  // A missing "pci" or "root_ports" gives null here, and looping over a null JSON value runs zero
  // times, so the table says "none".
  for (auto& p : field(field(s, "pci"), "root_ports"))
    rows.push_back({text(field(p, "bdf")), text(field(p, "slot")), p.value("slot_led", false) ? "yes" : "no",
                    p.value("npem", false) ? "yes" : "no"});
  table(out, "PCI root ports", {"BDF", "SLOT", "SLOT LEDS", "NPEM"}, rows);

  const json driver = s.value("driver", json::object());
  out << "Kernel driver: " << (driver.value("present", false) ? "present, version " + text(driver.value("version", json())) : std::string("absent")) << "\n";
}

// `live` changes only the heading; the rows are built the same way from either source.
void print_leds(std::ostream& out, const json& leds, const json& bays, bool live) {
  out << "\nSlot LEDs, " << (live ? "live from the running server" : "as the machine starts") << "\n";
  std::vector<Row> rows;
  for (auto& l : leds)
    rows.push_back({text(field(l, "bdf")), text(field(l, "slot")), text(field(l, "attention")),
                    text(field(l, "power")), text(field(l, "npem"))});
  table(out, "Slot indicators", {"BDF", "SLOT", "ATTENTION", "POWER", "NPEM"}, rows);
  rows.clear();
  for (auto& b : bays) {
    char code[8];
    // At least two hex digits: state 5 is shown as 0x05, and a bay without a state as 0x00.
    std::snprintf(code, sizeof code, "0x%02x", b.value("state", 0));
    rows.push_back({text(field(b, "bay")), text(field(b, "slot")), code});
  }
  table(out, "BMC drive states", {"BAY", "SLOT", "STATE"}, rows);
}

}  // namespace jolvo_sim

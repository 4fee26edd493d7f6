// The check of machine.json at load: every field a module reads has the type and range the module
// relies on, so that a file edited by hand is refused with one line naming the entry and the field
// rather than read as a wrong value, ended by a library exception or by a division by zero.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "port/sim/builder.h"
#include "port/sim/machine.h"
#include "port/sim/pci_space.h"
#include "port/sim/text_case.h"

namespace sim {
namespace {

// Walks the parsed machine state and throws at the first field whose type or range is wrong, with
// a message naming the folder, the entry and the field. An absent field passes, except the id of a
// controller or a disk. One Checker serves the whole walk and remembers the ids and addresses
// already seen, so a repeat is caught across entries and sections. A Context carries the host's
// highest node and the root port addresses to the later checks, which is why host and pci are
// checked before gpus, nvme and disks.
constexpr int64_t kMaxNode = 127;  // the driver's and the GPU tables' node ids
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI32 = std::numeric_limits<int32_t>::max();

// "X:\\..." with no ".." among its names: the folder stays on the machine's drive.
bool drive_path_within(const std::string& p) {
  // At least a letter, a colon and a separator: "C:" and "C:dir" are refused, as they depend on
  // the drive's current folder. The cast is needed because isalpha is undefined for a negative
  // char.
  if (p.size() < 3 || !std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':' || (p[2] != '\\' && p[2] != '/'))
    return false;
  // Compares whole names between separators, so "..x" passes. For "C:\\a\\..", i = 3 gives "a",
  // then i = 5 gives ".." and the path is refused. min() turns npos into the end of the text, and
  // i = size + 1 then ends the loop.
  for (size_t i = 3; i <= p.size();) {
    size_t j = std::min(p.find_first_of("\\/", i), p.size());
    if (p.compare(i, j - i, "..") == 0) return false;
    i = j + 1;
  }
  return true;
}

// Deeper than any section needs; the printing and writing of the state recurse once per level.
constexpr size_t kMaxDepth = 64;

// Whether `state` nests no deeper than kMaxDepth, walked without recursion.
bool shallow(const json& state) {
  // The root counts as level 1. The pointers stay valid because the state is not changed during
  // the walk.
  std::vector<std::pair<const json*, size_t>> todo{{&state, 1}};
  while (!todo.empty()) {
    // A copy, not a reference: pop_back() ends the element and emplace_back() may move the whole
    // vector.
    auto [j, depth] = todo.back();
    todo.pop_back();
    // Plain values add no level: a number inside the 64th nested list passes, a list there is
    // level 65 and is refused.
    if (!j->is_structured()) continue;
    if (depth > kMaxDepth) return false;
    for (const json& child : *j) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

// Holds one test per kind of field. `where` is the prefix of the entry, empty or ending in a dot,
// so that where + key reads as a path such as "nvme[0].slot". A test returns quietly when the key
// is absent, while a key present with null counts as a value and has to pass the type test. The
// tests of form keep no state; only unique_bdf and unique_id record what they have seen.
class Checker {
 public:
  explicit Checker(const std::string& folder) : folder_(folder) {}

  // Callers rely on this not returning: after a failed type test they go on to read the value as
  // that type.
  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw std::runtime_error("machine.json of " + folder_ + ": " + where + " " + what);
  }

  // The object o[key], nullptr when absent.
  const json* object(const json& o, const std::string& where, const char* key) const {
    auto it = o.find(key);
    if (it == o.end()) return nullptr;
    if (!it->is_object()) fail(where + key, "must be an object");
    // Points into the caller's document, so it is good only as long as that document is alive and
    // unchanged.
    return &*it;
  }
  // The list o[key] of objects, each checked by each(entry, "where key[i].").
  template <class F>
  void objects(const json& o, const std::string& where, const char* key, F each) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    if (!it->is_array()) fail(where + key, "must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      // Without the final dot the path names the entry itself; the dot is added for the fields
      // below it.
      std::string at = where + key + "[" + std::to_string(i) + "]";
      if (!(*it)[i].is_object()) fail(at, "must be an object");
      each((*it)[i], at + ".");
    }
  }
  void text(const json& o, const std::string& where, const char* key, bool empty_ok = true) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    // The type test has to come first, as get_ref throws the library's own exception on a value
    // that is not a text.
    if (!it->is_string() || (!empty_ok && it->get_ref<const std::string&>().empty()))
      fail(where + key, empty_ok ? "must be a text" : "must be a text that is not empty");
  }
  void texts(const json& o, const std::string& where, const char* key) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    bool ok = it->is_array();
    // Anything but a list leaves ok false and walks an empty list instead. An empty list passes.
    for (auto& t : ok ? *it : json::array()) ok = ok && t.is_string();
    if (!ok) fail(where + key, "must be a list of texts");
  }
  void flag(const json& o, const std::string& where, const char* key) const {
    auto it = o.find(key);
    if (it != o.end() && !it->is_boolean()) fail(where + key, "must be true or false");
  }
  void integer(const json& o, const std::string& where, const char* key, int64_t min, uint64_t max) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    // Compared as 64-bit values, whichever way the number is held.
    bool negative = it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() < 0;
    // A negative number needs only the lower bound, since max is unsigned. Any other is compared
    // unsigned, so values above the signed 64-bit maximum still work. The min <= 0 test keeps a
    // negative min from being cast: -1 would become 2^64 - 1 and refuse everything below it. With
    // min -1 and max 127, -1 and 5 pass, -2 and 128 fail. A number held as floating point, such as
    // 1.0, is refused.
    bool ok = negative ? it->get<int64_t>() >= min
                       : it->is_number_integer() && it->get<uint64_t>() <= max &&
                             (min <= 0 || it->get<uint64_t>() >= static_cast<uint64_t>(min));
    if (!ok) fail(where + key, "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
  }
  void number(const json& o, const std::string& where, const char* key, double min, double max) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    // Written as "not inside the range", so that a NaN, for which both comparisons are false, is
    // refused too. The message shows the bounds cut to whole numbers.
    if (!it->is_number() || !(it->get<double>() >= min && it->get<double>() <= max))
      fail(where + key, "must be a number from " + std::to_string(int64_t(min)) + " to " + std::to_string(int64_t(max)));
  }
  void one_of(const json& o, const std::string& where, const char* key, std::initializer_list<json> values) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    std::string list;
    bool ok = false;
    // Runs on after a match because the same loop builds the list for the message, such as "must
    // be inbox or jolvo".
    for (const json& v : values) {
      ok = ok || *it == v;
      list += (list.empty() ? "" : " or ") + (v.is_string() ? v.get<std::string>() : v.dump());
    }
    if (!ok) fail(where + key, "must be " + list);
  }
  void bdf(const json& o, const std::string& where, const char* key, bool empty_ok) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    if (it->is_string() && ((empty_ok && it->get_ref<const std::string&>().empty()) || parse_bdf(it->get<std::string>())))
      return;
    fail(where + key, "must be a PCI address dddd:bb:dd.f");
  }
  void hex(const json& o, const std::string& where, const char* key) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    // An empty text has an even length of 0 and passes.
    bool ok = it->is_string() && it->get_ref<const std::string&>().size() % 2 == 0;
    for (char ch : ok ? it->get<std::string>() : std::string()) ok = ok && std::isxdigit(static_cast<unsigned char>(ch));
    if (!ok) fail(where + key, "must be an even number of hexadecimal digits");
  }
  // A backing file named relative to the machine folder, never leaving it.
  void inside_path(const json& o, const std::string& where, const char* key) const {
    auto it = o.find(key);
    if (it == o.end()) return;
    // Throws unless the value is a text, which the get_ref below depends on.
    text(o, where, key);
    const std::string& p = it->get_ref<const std::string&>();
    // An empty path passes; one starting at the root or holding a backslash does not.
    bool ok = p.empty() || (p[0] != '/' && p.find('\\') == std::string::npos);
    // Takes the path name by name: "a/../b" gives "a", then ".." at i = 2, which clears ok and
    // stops the loop. A name that merely starts with two dots passes.
    for (size_t i = 0; ok && i <= p.size();) {
      size_t j = std::min(p.find('/', i), p.size());
      ok = p.compare(i, j - i, "..") != 0;
      i = j + 1;
    }
    if (!ok) fail(where + key, "must be a path inside the machine folder");
  }
  // Two controllers at one address would answer for each other's configuration space.
  void unique_bdf(const json& o, const std::string& where) {
    // Call bdf() on the same entry first: the get below expects a text.
    auto it = o.find("bdf");
    if (it == o.end()) return;
    // emplace leaves an existing entry as it was, so on a repeat `seen` is the earlier holder and
    // the message can name both places.
    auto [seen, fresh] = bdfs_.emplace(it->get<std::string>(), where);
    if (!fresh) fail(where + "bdf", "must be unique: " + seen->first + " is also " + seen->second + "bdf");
  }
  // Controllers and disks share one name space: the ids name the backing files and what
  // jolvo-sim pulls.
  void unique_id(const json& o, const std::string& where) {
    // text() would let a missing id pass, and operator[] on a const object requires the key to
    // exist.
    if (!o.contains("id")) fail(where + "id", "is missing");
    text(o, where, "id", false);
    std::string id = o["id"].get<std::string>();
    if (id.find_first_of("/\\") != std::string::npos) fail(where + "id", "must not hold / or \\");
    auto [it, fresh] = ids_.emplace(id, where);
    if (!fresh) fail(where + "id", "must be unique: " + id + " is also " + it->second + "id");
  }

 private:
  std::string folder_;
  // Each id or address seen, mapped to the prefix of the entry that first used it.
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::string> bdfs_;
};

// What the machine's modules take of the file beyond each field on its own.
struct Context {
  // Stands when the file has no host section, and agrees with the default of two nodes used when
  // host gives no numa_nodes.
  int64_t last_node = 1;  // the highest NUMA node of the host
  std::set<std::string> root_ports;  // pci.root_ports[].bdf
};

// A namespace the size of a few blocks is a slip of the hand: the driver would report it with no
// capacity and a start would wait for one. Drives too small for the metadata area, which the
// server must refuse as such, are all larger than this.
constexpr uint64_t kMinNamespaceBytes = 1ull << 20;

// Checks one controller. The order matters at the top: bdf() proves the two addresses to be texts
// before unique_bdf and the root port lookup read them as such.
void check_nvme(Checker& c, const Context& x, const json& n, const std::string& w) {
  c.unique_id(n, w);
  c.bdf(n, w, "bdf", false);
  c.unique_bdf(n, w);
  c.bdf(n, w, "root_port", true);
  // An empty root_port needs no match; any other has to equal, as text, the bdf of a listed port.
  if (auto it = n.find("root_port"); it != n.end() && !it->get_ref<const std::string&>().empty() &&
                                      !x.root_ports.count(it->get<std::string>()))
    c.fail(w + "root_port", "must be the bdf of one of pci.root_ports");
  c.integer(n, w, "slot", 0, 8191);
  // On a host of two nodes last_node is 1, so -1, 0 and 1 pass.
  c.integer(n, w, "numa_node", -1, x.last_node);
  for (const char* k : {"vendor_id", "subsystem_vendor_id", "oacs", "oncs"}) c.integer(n, w, k, 0, 0xFFFF);
  for (const char* k : {"vwc", "dlfeat"}) c.integer(n, w, k, 0, 0xFF);
  for (const char* k : {"version", "nn"}) c.integer(n, w, k, 0, kU32);
  for (const char* k : {"model", "serial", "firmware", "subnqn", "eui64"}) c.text(n, w, k);
  c.one_of(n, w, "driver", {"inbox", "jolvo"});
  if (auto* ns = c.object(n, w, "namespace")) {
    std::string at = w + "namespace.";
    c.integer(*ns, at, "size_bytes", kMinNamespaceBytes, kU64);
    // Also the odd sizes a real namespace may have, which the server and the restore refuse.
    if (auto it = ns->find("lba_bytes"); it != ns->end()) {
      // A value of the wrong type or below zero becomes 0 and fails the range test. A power of two
      // shares no bit with the number below it: 4096 & 4095 is 0 and passes, 520 & 519 is 512 and
      // is refused.
      uint64_t v = it->is_number_unsigned() ? it->get<uint64_t>() : 0;
      if (v < 512 || v > 65536 || (v & (v - 1)) != 0) c.fail(at + "lba_bytes", "must be a power of two from 512 to 65536");
    }
    c.integer(*ns, at, "lbads", 9, 12);
    c.inside_path(*ns, at, "image");
  }
  // The driver's answers to the query of this controller.
  if (auto* q = c.object(n, w, "driver_query")) {
    std::string at = w + "driver_query.";
    for (const char* k : {"nrq", "timeout_ms", "driver_id"}) c.integer(*q, at, k, 0, kU32);
    for (const char* k : {"stride", "qlen", "mdts", "mpsmin"}) c.integer(*q, at, k, 0, 0xFFFF);
    c.flag(*q, at, "forced");
  }
  if (auto* s = c.object(n, w, "smart")) {
    for (const char* k : {"critical_warning", "available_spare", "percentage_used"}) c.integer(*s, w + "smart.", k, 0, 0xFF);
    c.integer(*s, w + "smart.", "temperature_kelvin", 0, 0xFFFF);
    c.integer(*s, w + "smart.", "power_on_hours", 0, kU64);
  }
  c.integer(n, w, "vwc_enabled", 0, kU32);
  if (auto* o = c.object(n, w, "opal")) {
    std::string at = w + "opal.";
    for (const char* k : {"opal1", "opal2", "locking_enabled", "lock_on_reset", "read_locked", "write_locked"})
      c.flag(*o, at, k);
    for (const char* k : {"opal1_comid", "opal2_comid"}) c.integer(*o, at, k, 0, 0xFFFF);
    // The refusal names the field and the rule but not the value, so the PIN stays out of the
    // message.
    c.hex(*o, at, "admin1_pin");
  }
  c.objects(n, w, "compatible_drivers", [&](const json& d, const std::string& dw) {
    for (const char* k : {"description", "inf", "maker", "provider"}) c.text(d, dw, k);
    c.flag(d, dw, "install_needs_reboot");
  });
}

void check_disk(Checker& c, const Context& x, const json& d, const std::string& w) {
  c.unique_id(d, w);
  for (const char* k : {"bus", "vendor", "product", "serial", "firmware", "interface_path"}) c.text(d, w, k);
  // Has to precede the size check, where d.value("system", false) would throw a library exception
  // on a value that is not a boolean.
  for (const char* k : {"system", "short_io"}) c.flag(d, w, k);
  // The system disk holds the C: volume: it cannot be empty.
  c.integer(d, w, "size_bytes", d.value("system", false) ? 1 : 0, kU64);
  c.integer(d, w, "numa_node", -1, x.last_node);
  c.inside_path(d, w, "image");  // empty: a disk without media
  // Written out because text() refuses null, which is a valid value here.
  if (d.contains("friendly_name") && !d["friendly_name"].is_string() && !d["friendly_name"].is_null())
    c.fail(w + "friendly_name", "must be a text or null");
  // Inside this lambda x is the designator entry and hides the Context of the same name.
  c.objects(d, w, "designators", [&](const json& x, const std::string& xw) {
    for (const char* k : {"code_set", "type", "association"}) c.integer(x, xw, k, 0, 15);
    c.hex(x, xw, "hex");
    c.text(x, xw, "text");
  });
}

void check_pci(Checker& c, const json& p) {
  c.objects(p, "pci.", "root_ports", [&](const json& r, const std::string& w) {
    c.bdf(r, w, "bdf", false);
    c.integer(r, w, "slot", 0, 8191);
    for (const char* k : {"slot_led", "npem"}) c.flag(r, w, k);
  });
  c.objects(p, "pci.", "functions", [&](const json& f, const std::string& w) {
    c.bdf(f, w, "bdf", false);
    const json* bytes = c.object(f, w, "bytes");
    if (!bytes) return;
    // The object maps offsets, written as texts, to byte values.
    for (auto& [offset, value] : bytes->items()) {
      size_t used = 0;
      // Starts out of range so that a name stoul throws on is refused. The empty name depends on
      // this: `used` is 0 and equals its size.
      unsigned long at = 4096;
      try {
        // Base 0 takes the prefix into account: "16" and "0x10" are both 16, "010" is octal 8. For
        // "12z" `used` stops at 2 of 3 characters, and the name is refused.
        at = std::stoul(offset, &used, 0);
      } catch (const std::exception&) {
      }
      if (used != offset.size() || at >= 4096) c.fail(w + "bytes." + offset, "must be named by an offset from 0 to 4095");
      if (!value.is_number_unsigned() || value.get<uint64_t>() > 0xFF) c.fail(w + "bytes." + offset, "must be an integer from 0 to 255");
    }
  });
}

void check_bmc(Checker& c, const json& b) {
  c.integer(b, "bmc.", "server_type", 0, 0xFF);
  c.objects(b, "bmc.", "bays", [&](const json& bay, const std::string& w) {
    c.text(bay, w, "bdf");
    for (const char* k : {"bay", "slot"}) c.integer(bay, w, k, 0, 0xFF);
  });
  c.objects(b, "bmc.", "answers", [&](const json& a, const std::string& w) {
    for (const char* k : {"netfn", "cmd", "data0", "completion_code"}) c.integer(a, w, k, 0, 0xFF);
    c.integer(a, w, "response_size", -1, kI32);
    // Absence passes. A value that is not a list leaves ok false, and the loop then walks an empty
    // list.
    bool ok = !a.contains("data") || a["data"].is_array();
    for (auto& x : ok ? a.value("data", json::array()) : json::array()) ok = ok && x.is_number_unsigned() && x.get<uint64_t>() <= 0xFF;
    if (!ok) c.fail(w + "data", "must be a list of integers from 0 to 255");
  });
}

}  // namespace

// Returns quietly when the whole state passes, else throws std::runtime_error at the first field
// refused. Later steps rely on earlier ones having proved their types, so a new check that reads a
// value belongs after the one that tests it.
void check_machine_state(const std::string& folder, const json& state) {
  Checker c(folder);
  if (!state.is_object()) c.fail("the file", "must hold one JSON object");
  if (!shallow(state)) c.fail("the file", "must not nest deeper than " + std::to_string(kMaxDepth) + " levels");
  // The integer test is needed beside the comparison, as the library holds 1.0 equal to 1. A file
  // without a format passes.
  if (auto it = state.find("format"); it != state.end() && !(it->is_number_integer() && *it == 1))
    c.fail("format", "must be 1");
  Context x;
  if (auto* h = c.object(state, "", "host")) {
    for (const char* k : {"computer_name", "cpu_brand"}) c.text(*h, "host.", k);
    c.integer(*h, "host.", "cpu_count", 1, 65535);
    // Counts nodes, while node ids start at 0: at most 128 nodes gives a highest id of 127.
    c.integer(*h, "host.", "numa_nodes", 1, kMaxNode + 1);
    c.number(*h, "host.", "sleep_scale", 0, kMaxSleepScale);
    if (auto* env = c.object(*h, "host.", "env"))
      for (auto& [name, value] : env->items()) {
        if (!value.is_string()) c.fail("host.env." + name, "must be a text");
        if (iequal(name, "ProgramFiles") && !drive_path_within(value.get<std::string>()))
          c.fail("host.env." + name, "must be a drive path (C:\\...) without ..");
      }
    // numa_nodes was checked above, so this neither throws nor goes below 0, which matters as
    // last_node is later passed as an unsigned maximum.
    x.last_node = h->value("numa_nodes", int64_t{2}) - 1;
  }
  // Comes before nvme, which looks its root ports up here. check_pci has proved each bdf present
  // to be a text; a port without one adds an empty text, which check_nvme does not look up.
  if (auto* p = c.object(state, "", "pci")) {
    check_pci(c, *p);
    for (auto& r : p->value("root_ports", json::array())) x.root_ports.insert(r.value("bdf", ""));
  }
  if (auto* s = c.object(state, "", "sysinfo"))
    for (const char* k : {"manufacturer", "model", "product_version", "bios_version"}) c.text(*s, "sysinfo.", k);
  c.objects(state, "", "gpus", [&](const json& g, const std::string& w) {
    for (const char* k : {"name", "uuid"}) c.text(g, w, k);
    c.bdf(g, w, "pci_bus_id", false);
    c.integer(g, w, "sm_count", 1, 65535);
    c.integer(g, w, "cc_major", 0, 99);
    c.integer(g, w, "cc_minor", 0, 99);
    c.integer(g, w, "memory_bytes", 0, kU64);
    c.integer(g, w, "numa_node", -1, x.last_node);
    for (const char* k : {"shared_mem_per_block", "shared_mem_per_block_optin", "driver_version"}) c.integer(g, w, k, 0, kI32);
    c.integer(g, w, "stack_limit", 0, kU64);
    c.integer(g, w, "sm_clock_mhz", 0, kU32);
    for (const char* k : {"nvml", "p2p_tokens"}) c.flag(g, w, k);
  });
  if (auto* g = c.object(state, "", "gpu_sim")) c.integer(*g, "gpu_sim.", "blocks_per_second", 0, kU64);
  c.objects(state, "", "nvme", [&](const json& n, const std::string& w) { check_nvme(c, x, n, w); });
  // Shares the Checker with nvme, so a disk reusing a controller's id is the one refused, as in
  // "disks[0].id must be unique: a is also nvme[0].id".
  c.objects(state, "", "disks", [&](const json& d, const std::string& w) { check_disk(c, x, d, w); });
  c.objects(state, "", "volumes", [&](const json& v, const std::string& w) {
    c.text(v, w, "name");
    c.texts(v, w, "mount_points");
    c.integer(v, w, "lock_failures", 0, kI32);
    c.objects(v, w, "extents", [&](const json& e, const std::string& ew) {
      c.text(e, ew, "disk");
      // Both are kept within the signed 64-bit range, unlike the sizes above, which may use all 64
      // bits.
      for (const char* k : {"offset", "length"}) c.integer(e, ew, k, 0, std::numeric_limits<int64_t>::max());
    });
  });
  if (auto* d = c.object(state, "", "driver")) {
    for (const char* k : {"present", "interface_active"}) c.flag(*d, "driver.", k);
    c.text(*d, "driver.", "version");
    c.integer(*d, "driver.", "open_error", 0, kU32);
    if (auto* t = c.object(*d, "driver.", "test_counters"))
      for (const char* k : {"total_gpu_request", "inflight_gpu_request", "total_cpu_request", "inflight_cpu_request"})
        c.integer(*t, "driver.test_counters.", k, 0, kU32);
  }
  // An object keyed by command name, not a list, so the entries are tested here by hand instead of
  // through objects().
  if (auto* cmds = c.object(state, "", "commands"))
    for (auto& [name, cmd] : cmds->items()) {
      std::string w = "commands." + name;
      if (!cmd.is_object()) c.fail(w, "must be an object");
      c.integer(cmd, w + ".", "exit_code", 0, kU32);
      for (const char* k : {"output", "error"}) c.text(cmd, w + ".", k);
    }
  if (auto* b = c.object(state, "", "bmc")) check_bmc(c, *b);
  c.objects(state, "", "faults", [&](const json& f, const std::string& w) {
    for (const char* k : {"fn", "path"}) c.text(f, w, k);
    for (const char* k : {"code", "error"}) c.integer(f, w, k, 0, kU32);
    c.integer(f, w, "nth", 1, kU32);
    c.integer(f, w, "times", -1, kI32);
    c.flag(f, w, "hold");
  });
  // Called only for its refusal: each of these sections must be an object when present, and what
  // it holds is not examined here.
  for (const char* k : {"registry", "services", "wmi", "device_tree"}) c.object(state, "", k);
}

}  // namespace sim

// COM and WMI of the simulated machine. The classes of ROOT\CIMV2 come from machine.json
// "sysinfo" (Win32_ComputerSystem, Win32_ComputerSystemProduct, Win32_BIOS); machine.json
// "wmi": {"<namespace>": {"<class>": [{instance}, ...]}} adds classes or replaces them whole.
// Failures: sim::faults() with fn "CoInitializeEx", "CoInitializeSecurity", "CoCreateInstance",
// "ConnectServer", "CoSetProxyBlanket", "ExecQuery", "Next" (path: namespace or class); a
// Windows error becomes HRESULT_FROM_WIN32, a value with the top bit set is the HRESULT itself.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "port/sim/text_case.h"
#include "port/os/text.h"
#include "port/os/wmi.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/wmi_objects.h"

namespace os {
namespace {

// Plays COM and WMI over JSON state. A caller initialises COM on its thread, makes a locator,
// connects it to a namespace, starts a query or class enumeration, steps through the enumerator
// and reads properties of the objects it yields. Each stage is an object behind a sim handle, and
// the next call looks that handle up by type. The COM depth is per thread, while the security flag
// is shared by the process. Class data are built anew from the machine state for each query, and
// the enumerator then keeps its own copy.
thread_local int t_com_depth = 0;
// Nothing here clears it: CoUninitialize leaves it set, so a second CoInitializeSecurity on any
// thread is too late.
std::atomic<bool> g_security_set{false};

using sim::lower;

// No value means no fault is injected and the caller goes on. For example 5 becomes 0x80070005,
// while 0x80041003 has its top bit set and passes unchanged.
std::optional<HRESULT> fault(std::string_view fn, std::string_view path = {}) {
  auto e = sim::injected(fn, path);
  if (!e) return std::nullopt;
  return (*e & 0x80000000u) ? static_cast<HRESULT>(*e) : HRESULT_FROM_WIN32(*e);
}

struct Locator : sim::Object {
  std::string describe() const override { return "wbem locator"; }
};
struct Services : sim::Object {
  std::string ns;
  std::string describe() const override { return "wbem services " + ns; }
};
struct Enumerator : sim::Object {
  std::string cls;
  std::vector<sim::json> instances;
  // Index of the instance the next WbemNext hands out; it only moves forward, and at
  // instances.size() the enumeration is over.
  size_t next = 0;
  std::string describe() const override { return "wbem enumerator " + cls; }
};
struct Instance : sim::Object {
  sim::json properties;
  std::string describe() const override { return "wbem object"; }
};

// The classes of a namespace, keyed by lower-case class name.
std::map<std::string, std::vector<sim::json>> classes_of(const std::string& ns) {
  std::map<std::string, std::vector<sim::json>> out;
  sim::json state = sim::Machine::get().state();
  if (lower(ns) == "root\\cimv2") {
    sim::json si = state.value("sysinfo", sim::json::object());
    sim::json host = state.value("host", sim::json::object());
    std::string maker = si.value("manufacturer", "");
    std::string model = si.value("model", "");
    // SystemFamily is present but null, so WbemGet answers S_OK with VT_NULL for it, not
    // WBEM_E_NOT_FOUND.
    out["win32_computersystem"] = {{{"Manufacturer", maker},
                                    {"Model", model},
                                    {"Name", host.value("computer_name", "")},
                                    {"NumberOfProcessors", 1},
                                    {"SystemFamily", nullptr}}};
    out["win32_computersystemproduct"] = {
        {{"Vendor", maker}, {"Name", model}, {"Version", si.value("product_version", "")}}};
    out["win32_bios"] = {{{"Manufacturer", maker}, {"SMBIOSBIOSVersion", si.value("bios_version", "")}}};
  }
  if (lower(ns) == "root\\wmi" && state.contains("bmc"))
    out["microsoft_ipmi"] = {{{"InstanceName", "ROOT\\SYSTEM\\0001_0"}, {"Active", true}, {"__RelPath", sim::kIpmiRelPath}}};
  // Runs after the built-in classes so that its entries overwrite them. The named copy must
  // outlive the loop, because items() refers to the object it walks.
  sim::json extra = state.value("wmi", sim::json::object());
  for (auto& [name, classes] : extra.items()) {
    if (lower(name) != lower(ns) || !classes.is_object()) continue;
    for (auto& [cls, instances] : classes.items()) {
      std::vector<sim::json> list;
      // A value that is not an array leaves the list empty: the class then exists and has no
      // instances.
      if (instances.is_array())
        for (auto& i : instances) list.push_back(i);
      out[lower(cls)] = list;
    }
  }
  return out;
}

// Must accept the namespaces for which classes_of has built-in classes, or those classes could not
// be reached through WbemConnectServer.
bool known_namespace(const std::string& ns) {
  if (lower(ns) == "root\\cimv2") return true;
  if (lower(ns) == "root\\wmi" && sim::Machine::get().state().contains("bmc")) return true;
  sim::json extra = sim::Machine::get().section("wmi");
  for (auto& [name, v] : extra.items())
    if (lower(name) == lower(ns)) return true;
  return false;
}

}  // namespace
}  // namespace os

bool sim::wmi_class_exists(const std::string& name_space, const std::string& cls) {
  // Tests for the key, so a class with an empty instance list still exists.
  return os::classes_of(name_space).count(lower(cls)) != 0;
}

namespace os {

HRESULT CoInitializeEx(uint32_t) {
  if (auto hr = fault("CoInitializeEx")) return *hr;
  // The first call on a thread gives S_OK, nested ones S_FALSE. Both raise the depth and need
  // their own CoUninitialize; an injected failure raises nothing.
  return t_com_depth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_com_depth > 0) --t_com_depth;
}

HRESULT CoInitializeSecurity(uint32_t, uint32_t, uint32_t) {
  if (t_com_depth == 0) return static_cast<HRESULT>(0x800401F0u);  // CO_E_NOTINITIALIZED
  // Returns before the flag is touched, so a call after an injected failure can still be the first
  // to succeed.
  if (auto hr = fault("CoInitializeSecurity")) return *hr;
  sim::journal("com").add("CoInitializeSecurity");
  return g_security_set.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

HRESULT CoCreateWbemLocator(uint32_t, Handle* locator) {
  if (t_com_depth == 0) return static_cast<HRESULT>(0x800401F0u);
  if (auto hr = fault("CoCreateInstance")) return *hr;
  *locator = sim::add_handle(std::make_shared<Locator>());
  return S_OK;
}

HRESULT WbemConnectServer(Handle locator, std::u16string_view name_space, Handle* services) {
  if (!sim::find_handle_as<Locator>(locator)) return E_INVALIDARG;
  std::string ns = utf16_to_utf8(name_space);
  if (auto hr = fault("ConnectServer", ns)) return *hr;
  // Checked after the fault, so a failure can also be injected for a namespace the machine lacks.
  if (!known_namespace(ns)) return WBEM_E_INVALID_NAMESPACE;
  auto s = std::make_shared<Services>();
  s->ns = ns;
  *services = sim::add_handle(s);
  return S_OK;
}

HRESULT CoSetProxyBlanket(Handle services, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  auto s = sim::find_handle_as<Services>(services);
  if (!s) return E_INVALIDARG;
  if (auto hr = fault("CoSetProxyBlanket", s->ns)) return *hr;
  return S_OK;
}

HRESULT WbemExecQuery(Handle services, std::u16string_view language, std::u16string_view query, uint32_t,
                      Handle* enumerator) {
  auto s = sim::find_handle_as<Services>(services);
  if (!s) return E_INVALIDARG;
  std::string q = utf16_to_utf8(query);
  if (lower(utf16_to_utf8(language)) != "wql") return static_cast<HRESULT>(0x80041018u);  // INVALID_QUERY_TYPE
  const std::string prefix = "select * from ";
  // The match is made on a lower-case copy, but the class name is cut from the query as written.
  // "SELECT * FROM Win32_BIOS " gives "Win32_BIOS"; a WHERE clause would stay part of the name
  // looked up.
  if (lower(q).rfind(prefix, 0) != 0) return WBEM_E_INVALID_QUERY;
  std::string cls = q.substr(prefix.size());
  while (!cls.empty() && cls.back() == ' ') cls.pop_back();
  if (auto hr = fault("ExecQuery", cls)) return *hr;
  // Recorded before the class is looked up, so queries for unknown classes appear in the journal,
  // while those stopped by an injected fault do not.
  sim::journal("wmi").add(s->ns + " " + q);
  auto classes = classes_of(s->ns);
  auto it = classes.find(lower(cls));
  if (it == classes.end()) return WBEM_E_INVALID_CLASS;
  auto e = std::make_shared<Enumerator>();
  e->cls = cls;
  e->instances = it->second;
  *enumerator = sim::add_handle(e);
  return S_OK;
}

// Ends in the same kind of enumerator as WbemExecQuery, but takes the bare class name and writes
// no journal entry.
HRESULT WbemCreateInstanceEnum(Handle services, std::u16string_view cls, uint32_t, Handle* enumerator) {
  auto s = sim::find_handle_as<Services>(services);
  if (!s) return E_INVALIDARG;
  std::string name = utf16_to_utf8(cls);
  if (auto hr = fault("CreateInstanceEnum", name)) return *hr;
  auto classes = classes_of(s->ns);
  auto it = classes.find(lower(name));
  if (it == classes.end()) return WBEM_E_INVALID_CLASS;
  auto e = std::make_shared<Enumerator>();
  e->cls = name;
  e->instances = it->second;
  *enumerator = sim::add_handle(e);
  return S_OK;
}

HRESULT WbemNext(Handle enumerator, uint32_t, Handle* object, uint32_t* returned) {
  auto e = sim::find_handle_as<Enumerator>(enumerator);
  if (!e) return E_INVALIDARG;
  *returned = 0;
  // Comes before the end check and leaves the position alone: a fault can hit an empty enumerator,
  // and a retry gets the instance that was due.
  if (auto hr = fault("Next", e->cls)) return *hr;
  if (e->next >= e->instances.size()) return WBEM_S_FALSE;
  auto i = std::make_shared<Instance>();
  i->properties = e->instances[e->next++];
  *object = sim::add_handle(i);
  *returned = 1;
  return S_OK;
}

HRESULT WbemGet(Handle object, std::u16string_view property, Variant* value) {
  auto i = sim::find_handle_as<Instance>(object);
  if (!i) {
    // Preset so that a handle the method-call side does not claim has an error to return.
    HRESULT hr = E_INVALIDARG;
    sim::wmi_method_get(object, property, value, &hr);
    return hr;
  }
  *value = Variant{};
  std::string want = lower(utf16_to_utf8(property));
  for (auto& [k, v] : i->properties.items()) {
    // Names are compared without case; if two differ only in case, the first one met wins.
    if (lower(k) != want) continue;
    if (v.is_string()) {
      value->vt = VT_BSTR;
      value->bstr = utf8_to_utf16(v.get<std::string>());
    } else if (v.is_boolean()) {
      value->vt = VT_BOOL;
      // VARIANT_TRUE is -1, not 1.
      value->i4 = v.get<bool>() ? -1 : 0;
    } else if (v.is_number_integer()) {
      value->vt = VT_I4;
      value->i4 = v.get<int32_t>();
    } else {
      // Null, fractions, arrays and objects all land here, and the call still succeeds.
      value->vt = VT_NULL;
    }
    return S_OK;
  }
  return WBEM_E_NOT_FOUND;
}

void WbemRelease(Handle object) {
  if (object) sim::close_handle(object);
}

}  // namespace os

// WMI method calls of the simulated machine: the one provider method there is,
// Microsoft_IPMI.RequestResponse, answered by the BMC module. Failures: sim::faults() with fn
// "GetObject" (path: the object path), "GetMethod", "SpawnInstance", "Put" (path: the
// property), "SafeArrayCreate" and "ExecMethod" (path: the method); the error is taken as in
// wmi.cc.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "port/os/text.h"
#include "port/os/wmi.h"
#include "port/sim/bmc.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"
#include "port/sim/text_case.h"
#include "port/sim/wmi_objects.h"

namespace os {
namespace {

constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);

// An injected error with the top bit set is already an HRESULT and is returned as it is; a smaller
// one is wrapped as a Windows error, so 5 becomes 0x80070005. Without an injected error the result
// is nullopt and the caller goes on.
std::optional<HRESULT> fault(std::string_view fn, std::string_view path = {}) {
  auto e = sim::injected(fn, path);
  if (!e) return std::nullopt;
  return (*e & 0x80000000u) ? static_cast<HRESULT>(*e) : HRESULT_FROM_WIN32(*e);
}

// The input parameters of RequestResponse and the type each takes.
const std::map<std::string, uint16_t>& request_response_inputs() {
  // Keys are lower case because WbemPut looks names up in that form. The table serves twice:
  // WbemPut checks types against it, and WbemExecMethod requires a value for each entry.
  static const std::map<std::string, uint16_t> inputs = {
      {"command", VT_UI1},          {"networkfunction", VT_UI1}, {"lun", VT_UI1},
      {"responderaddress", VT_UI1}, {"requestdatasize", VT_I4},  {"requestdata", VT_ARRAY | VT_UI1}};
  return inputs;
}

struct ClassObject : sim::Object {
  std::string ns, cls;
  std::string describe() const override { return "wbem class " + cls; }
};
// A method's input signature, or (spawned) one call's input values.
struct Parameters : sim::Object {
  std::string method;
  // False for the signature from WbemGetMethod, true for an instance from WbemSpawnInstance. Only
  // an instance takes values and can be executed, and only a signature can be spawned from.
  bool spawned = false;
  std::map<std::string, Variant> values;  // lower-case names
  std::string describe() const override { return "wbem parameters " + method; }
};
struct OutParameters : sim::Object {
  std::map<std::string, Variant> values;
  std::string describe() const override { return "wbem output parameters"; }
};

// The byte travels in i4, the same field from which WbemExecMethod reads its one-byte inputs.
Variant ui1(uint8_t v) {
  Variant out;
  out.vt = VT_UI1;
  out.i4 = v;
  return out;
}

}  // namespace

HRESULT WbemGetObject(Handle services, std::u16string_view object_path, Handle* object) {
  if (!sim::find_handle(services)) return E_INVALIDARG;
  std::string path = utf16_to_utf8(object_path);
  if (auto hr = fault("GetObject", path)) return *hr;
  // Noted after the injected failure but before the class is looked up, so a request for an
  // unknown class is in the journal and an injected failure is not.
  sim::journal("wmi").add("GetObject " + path);
  // Only class objects are asked for, and only in ROOT\WMI.
  if (!sim::wmi_class_exists("ROOT\\WMI", path)) return WBEM_E_NOT_FOUND;
  auto c = std::make_shared<ClassObject>();
  c->ns = "ROOT\\WMI";
  c->cls = path;
  *object = sim::add_handle(c);
  return S_OK;
}

HRESULT WbemGetMethod(Handle class_object, std::u16string_view method, Handle* in_signature) {
  auto c = sim::find_handle_as<ClassObject>(class_object);
  if (!c) return E_INVALIDARG;
  std::string name = utf16_to_utf8(method);
  if (auto hr = fault("GetMethod", name)) return *hr;
  // Both names match in any case, while the signature keeps the caller's spelling of the method.
  if (sim::lower(c->cls) != "microsoft_ipmi" || sim::lower(name) != "requestresponse") return WBEM_E_NOT_FOUND;
  auto p = std::make_shared<Parameters>();
  p->method = name;
  *in_signature = sim::add_handle(p);
  return S_OK;
}

// Each call gives a fresh instance without values, so the inputs of one call do not carry over to
// the next.
HRESULT WbemSpawnInstance(Handle class_object, Handle* instance) {
  auto sig = sim::find_handle_as<Parameters>(class_object);
  if (!sig || sig->spawned) return E_INVALIDARG;
  if (auto hr = fault("SpawnInstance", sig->method)) return *hr;
  auto p = std::make_shared<Parameters>();
  p->method = sig->method;
  p->spawned = true;
  *instance = sim::add_handle(p);
  return S_OK;
}

HRESULT WbemPut(Handle object, std::u16string_view property, const Variant& value) {
  auto p = sim::find_handle_as<Parameters>(object);
  if (!p || !p->spawned) return E_INVALIDARG;
  std::string name = utf16_to_utf8(property);
  if (auto hr = fault("Put", name)) return *hr;
  auto it = request_response_inputs().find(sim::lower(name));
  if (it == request_response_inputs().end()) return WBEM_E_NOT_FOUND;
  // The type must match exactly and nothing is converted: "Command" given as VT_I4 is refused,
  // since the table has VT_UI1 for it.
  if (value.vt != it->second) return WBEM_E_TYPE_MISMATCH;
  // Stored under the table's lower-case key, so setting a property again in another spelling
  // replaces the value.
  p->values[it->first] = value;
  return S_OK;
}

// Copies the bytes, so the caller's buffer is not needed afterwards. On an injected failure the
// output is left untouched.
bool SafeArrayCreateBytes(const uint8_t* bytes, uint32_t count, Variant* out) {
  if (sim::injected("SafeArrayCreate")) return false;
  *out = Variant{};
  out->vt = VT_ARRAY | VT_UI1;
  out->array.assign(bytes, bytes + count);
  return true;
}

// Checks the method, then the object path, then the inputs, and only then asks the BMC module. The
// output handle is written on success alone.
HRESULT WbemExecMethod(Handle services, std::u16string_view object_path, std::u16string_view method,
                       Handle in_params, Handle* out_params) {
  if (!sim::find_handle(services)) return E_INVALIDARG;
  std::string name = utf16_to_utf8(method);
  if (auto hr = fault("ExecMethod", name)) return *hr;
  if (sim::lower(name) != "requestresponse") return WBEM_E_INVALID_METHOD;
  if (!sim::iequal(utf16_to_utf8(object_path), sim::kIpmiRelPath)) return WBEM_E_NOT_FOUND;
  auto in = sim::find_handle_as<Parameters>(in_params);
  if (!in || !in->spawned) return WBEM_E_INVALID_PARAMETER;
  // All six inputs must have been put, even lun and responderaddress, which are not passed on to
  // the BMC module. After this check the lookups by name below find existing entries and add none.
  for (auto& [key, type] : request_response_inputs())
    if (!in->values.count(key)) return WBEM_E_INVALID_PARAMETER;
  const std::vector<uint8_t>& array = in->values["requestdata"].array;
  int32_t size = in->values["requestdatasize"].i4;
  // The size may be smaller than the array, and then only the front part is sent: 3 with an array
  // of 8 bytes sends the first 3. A negative or larger size would reach outside the array.
  if (size < 0 || static_cast<size_t>(size) > array.size()) return WBEM_E_INVALID_PARAMETER;
  auto& bmc = sim::Machine::get().module<sim::Bmc>();
  // A machine without a BMC answers as if the object did not exist.
  if (!bmc.present()) return WBEM_E_NOT_FOUND;
  sim::BmcAnswer answer = bmc.request(static_cast<uint8_t>(in->values["networkfunction"].i4),
                                      static_cast<uint8_t>(in->values["command"].i4),
                                      std::vector<uint8_t>(array.begin(), array.begin() + size));
  auto out = std::make_shared<OutParameters>();
  out->values["completioncode"] = ui1(answer.completion_code);
  Variant size_value;
  size_value.vt = VT_I4;
  // A reported size of 0 or more is passed on even where it disagrees with the data. A negative
  // one means the true length, counting the completion code: 15 data bytes give 16.
  size_value.i4 = answer.reported_size >= 0 ? answer.reported_size : static_cast<int32_t>(answer.data.size() + 1);
  out->values["responsedatasize"] = size_value;
  Variant data;
  data.vt = VT_ARRAY | VT_UI1;
  data.array.reserve(1 + answer.data.size());
  // The completion code is also the first byte of the response data, so the BMC's own bytes start
  // at index 1.
  data.array.push_back(answer.completion_code);
  data.array.insert(data.array.end(), answer.data.begin(), answer.data.end());
  out->values["responsedata"] = data;
  *out_params = sim::add_handle(out);
  return S_OK;
}

}  // namespace os

// Reads a property of a parameters object, output or input. False means the handle is neither
// kind, and then value and hr are not written; true means hr holds the outcome, which may still be
// WBEM_E_NOT_FOUND.
bool sim::wmi_method_get(os::Handle object, std::u16string_view property, os::Variant* value, os::HRESULT* hr) {
  const std::map<std::string, os::Variant>* values = nullptr;
  if (auto out = find_handle_as<os::OutParameters>(object)) values = &out->values;
  else if (auto in = find_handle_as<os::Parameters>(object)) values = &in->values;
  if (!values) return false;
  auto it = values->find(lower(os::utf16_to_utf8(property)));
  *value = os::Variant{};
  *hr = it == values->end() ? os::WBEM_E_NOT_FOUND : os::S_OK;
  // A property that was not found leaves the empty Variant assigned above, not the caller's old
  // value.
  if (it != values->end()) *value = it->second;
  return true;
}

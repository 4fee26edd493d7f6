// Registry of the simulated machine: machine.json "registry" holds
// {"HKLM\\<key path>": {"<value>": {"type": 4, "data": 2}}}; REG_DWORD data is a number, REG_SZ a
// text, anything else an array of bytes. Writes persist in the machine at once and are journalled
// ("registry": "set <key>\<value> <type>").
#include <algorithm>
#include <cctype>
#include <cstring>

#include "port/sim/text_case.h"
#include "port/os/registry.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/machine.h"

namespace os {
namespace {

using sim::lower;

// What an open HKey other than HKEY_LOCAL_MACHINE refers to. It keeps the key's path as text, not
// a pointer into the machine's JSON, so the handle stays usable while other calls change the
// registry section.
class KeyObject : public sim::Object {
 public:
  explicit KeyObject(std::string path) : path(std::move(path)) {}
  std::string describe() const override { return "registry key " + path; }
  std::string path;
};

// The full key path, or empty for an unknown root handle.
std::string key_path(HKey key, std::string_view sub_key) {
  std::string base;
  // Example: HKEY_LOCAL_MACHINE with "\SOFTWARE\X\" gives "HKLM\SOFTWARE\X", and an open key for
  // that path with "Y" gives "HKLM\SOFTWARE\X\Y". An empty or all-backslash sub key names the base
  // key itself.
  if (key == HKEY_LOCAL_MACHINE) base = "HKLM";
  else if (auto k = sim::find_handle_as<KeyObject>(key)) base = k->path;
  else return {};
  std::string sub(sub_key);
  while (!sub.empty() && sub.front() == '\\') sub.erase(sub.begin());
  while (!sub.empty() && sub.back() == '\\') sub.pop_back();
  return sub.empty() ? base : base + "\\" + sub;
}

// The stored spelling of a key or value name that matches `name` without regard to case.
const sim::json* find_ci(const sim::json& object, std::string_view name, std::string* spelled = nullptr) {
  if (!object.is_object()) return nullptr;
  std::string want = lower(name);
  // A linear search, since the object is keyed by exact spelling. Without a match `spelled` keeps
  // the caller's value, which RegSetValueExA uses as its default; the returned pointer lives no
  // longer than `object`.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (lower(it.key()) == want) {
      if (spelled) *spelled = it.key();
      return &*it;
    }
  }
  return nullptr;
}

// Turns a stored value into the bytes a caller receives. A DWORD is four bytes in the host's
// order, 0 if the data is no number; a REG_SZ regains the terminating zero that RegSetValueExA
// leaves out, so "abc" gives 4 bytes.
std::vector<uint8_t> value_bytes(const sim::json& v, uint32_t type) {
  std::vector<uint8_t> out;
  const sim::json& d = v.contains("data") ? v["data"] : sim::json();
  if (type == REG_DWORD) {
    uint32_t x = d.is_number() ? d.get<uint32_t>() : 0;
    out.resize(4);
    std::memcpy(out.data(), &x, 4);
  } else if (type == REG_SZ) {
    std::string s = d.is_string() ? d.get<std::string>() : std::string();
    out.assign(s.begin(), s.end());
    out.push_back(0);
  } else if (d.is_array()) {
    for (auto& b : d) out.push_back(b.get<uint8_t>());
  }
  return out;
}

}  // namespace

LSTATUS RegGetValueA(HKey key, std::string_view sub_key, std::string_view value, uint32_t flags, uint32_t* type,
                     void* data, uint32_t* size) {
  std::string path = key_path(key, sub_key);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  std::string full = path + "\\" + std::string(value);
  // Faults come before the lookup, so one can be injected for a value that does not exist.
  if (auto e = sim::injected("RegGetValueA", full)) return static_cast<LSTATUS>(*e);
  // A local copy: `k` and `v` below point into it, so it has to live until the bytes are taken.
  sim::json registry = sim::Machine::get().section("registry");
  const sim::json* k = find_ci(registry, path);
  if (!k) return ERROR_FILE_NOT_FOUND;
  const sim::json* v = find_ci(*k, value);
  if (!v) return ERROR_FILE_NOT_FOUND;
  uint32_t t = v->value("type", REG_NONE);
  // Stays 0 for types other than these three, so such a value is returned just to callers that
  // pass the whole RRF_RT_ANY mask. A DWORD asked for with RRF_RT_REG_SZ alone ends in 1630.
  uint32_t allowed = 0;
  if (t == REG_DWORD) allowed = RRF_RT_REG_DWORD;
  else if (t == REG_SZ) allowed = RRF_RT_REG_SZ;
  else if (t == REG_BINARY) allowed = RRF_RT_REG_BINARY;
  if ((flags & RRF_RT_ANY) != RRF_RT_ANY && !(flags & allowed)) return 1630;  // ERROR_UNSUPPORTED_TYPE
  std::vector<uint8_t> bytes = value_bytes(*v, t);
  if (type) *type = t;
  // Without `size` the call can still probe for existence and type, but a buffer of unknown length
  // is refused.
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  // The caller's capacity is saved before `*size` is overwritten with the needed length. For "abc"
  // and room 3, `*size` becomes 4, the result is ERROR_MORE_DATA and nothing is copied.
  uint32_t room = *size;
  *size = static_cast<uint32_t>(bytes.size());
  if (!data) return ERROR_SUCCESS;
  if (room < bytes.size()) return ERROR_MORE_DATA;
  std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKey key, std::string_view sub_key, uint32_t, uint32_t, HKey* result, uint32_t* disposition) {
  std::string path = key_path(key, sub_key);
  if (path.empty()) return ERROR_INVALID_HANDLE;
  if (auto e = sim::injected("RegCreateKeyExA", path)) return static_cast<LSTATUS>(*e);
  bool existed = false;
  std::string spelled = path;
  sim::Machine::get().update([&](sim::json& state) {
    sim::json& registry = state["registry"];
    if (!registry.is_object()) registry = sim::json::object();
    std::string found;
    if (find_ci(registry, path, &found)) {
      existed = true;
      spelled = found;
    } else {
      // The full path becomes one flat entry; parent keys get none of their own.
      registry[path] = sim::json::object();
    }
  });
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = sim::add_handle(std::make_shared<KeyObject>(spelled));
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKey key, std::string_view name, uint32_t type, const void* data, uint32_t size) {
  auto k = sim::find_handle_as<KeyObject>(key);
  if (!k) return ERROR_INVALID_HANDLE;
  std::string full = k->path + "\\" + std::string(name);
  const auto* p = static_cast<const uint8_t*>(data);
  if (auto e = sim::injected("RegSetValueExA", full, type, {p, size})) return static_cast<LSTATUS>(*e);
  sim::json stored = {{"type", type}};
  if (type == REG_DWORD) {
    if (size != 4) return ERROR_INVALID_PARAMETER;
    uint32_t x;
    std::memcpy(&x, p, 4);
    stored["data"] = x;
  } else if (type == REG_SZ) {
    // Text ends at the first zero byte, or at `size` when there is none, and is stored without its
    // terminator.
    stored["data"] = std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
  } else {
    stored["data"] = std::vector<uint8_t>(p, p + size);
  }
  sim::Machine::get().update([&](sim::json& state) {
    sim::json& registry = state["registry"];
    if (!registry.is_object()) registry = sim::json::object();
    // Falls back to the handle's own path, so a key that has left the section since it was opened
    // is created again by the write. Existing keys and values keep their stored spelling.
    std::string spelled = k->path;
    find_ci(registry, k->path, &spelled);
    sim::json& values = registry[spelled];
    std::string value_name(name);
    find_ci(values, name, &value_name);
    values[value_name] = stored;
  });
  sim::journal("registry").add("set " + full + " " + std::to_string(type), std::vector<uint8_t>(p, p + size));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKey key) {
  // The predefined root is not an entry made by add_handle, so closing it does nothing and
  // succeeds.
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  return sim::close_handle(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace os

// COM initialisation, WMI queries and method calls: the locator, the services of a namespace, a
// query's enumerator and its instances, class objects, method signatures and parameter objects
// are handles the caller releases with WbemRelease.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "port/os/types.h"

namespace os {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);

inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

enum : uint32_t {
  COINIT_MULTITHREADED = 0x0,
  RPC_C_AUTHN_LEVEL_DEFAULT = 0,
  RPC_C_AUTHN_LEVEL_CALL = 3,
  RPC_C_IMP_LEVEL_IMPERSONATE = 3,
  RPC_C_AUTHN_WINNT = 10,
  RPC_C_AUTHZ_NONE = 0,
  EOAC_NONE = 0,
  CLSCTX_INPROC_SERVER = 0x1,
  WBEM_FLAG_RETURN_IMMEDIATELY = 0x10,
  WBEM_FLAG_FORWARD_ONLY = 0x20,
  WBEM_INFINITE = 0xFFFFFFFFu,
};

enum : uint16_t { VT_EMPTY = 0, VT_NULL = 1, VT_I4 = 3, VT_BSTR = 8, VT_BOOL = 11, VT_UI1 = 17, VT_ARRAY = 0x2000 };

struct Variant {
  uint16_t vt = VT_EMPTY;
  std::u16string bstr;         // VT_BSTR
  int32_t i4 = 0;              // VT_I4, VT_BOOL, VT_UI1
  std::vector<uint8_t> array;  // VT_ARRAY | VT_UI1: a one-dimensional array of bytes
};

// Per thread; a second initialisation on the same thread answers S_FALSE and needs its own
// CoUninitialize.
HRESULT CoInitializeEx(uint32_t concurrency_model);
void CoUninitialize();
// Once per process: later calls answer RPC_E_TOO_LATE.
HRESULT CoInitializeSecurity(uint32_t authn_level, uint32_t imp_level, uint32_t capabilities);

HRESULT CoCreateWbemLocator(uint32_t cls_context, Handle* locator);
HRESULT WbemConnectServer(Handle locator, std::u16string_view name_space, Handle* services);
HRESULT CoSetProxyBlanket(Handle services, uint32_t authn_service, uint32_t authz_service, uint32_t authn_level,
                          uint32_t imp_level, uint32_t capabilities);
HRESULT WbemExecQuery(Handle services, std::u16string_view language, std::u16string_view query, uint32_t flags,
                      Handle* enumerator);
// One instance per call; WBEM_S_FALSE with *returned 0 when none is left.
HRESULT WbemNext(Handle enumerator, uint32_t timeout, Handle* object, uint32_t* returned);
HRESULT WbemGet(Handle object, std::u16string_view property, Variant* value);
void WbemRelease(Handle object);

// Method calls. The class object carries each method's input signature; a spawned instance of
// the signature takes the input values with WbemPut; WbemExecMethod runs the method on the
// instance named by its relative path ("__RelPath") and gives the output parameters, read with
// WbemGet.
HRESULT WbemGetObject(Handle services, std::u16string_view object_path, Handle* object);
HRESULT WbemCreateInstanceEnum(Handle services, std::u16string_view cls, uint32_t flags, Handle* enumerator);
HRESULT WbemGetMethod(Handle class_object, std::u16string_view method, Handle* in_signature);
HRESULT WbemSpawnInstance(Handle class_object, Handle* instance);
HRESULT WbemPut(Handle object, std::u16string_view property, const Variant& value);
HRESULT WbemExecMethod(Handle services, std::u16string_view object_path, std::u16string_view method,
                       Handle in_params, Handle* out_params);
// A VT_ARRAY | VT_UI1 value holding `count` bytes; false when the array cannot be made.
bool SafeArrayCreateBytes(const uint8_t* bytes, uint32_t count, Variant* out);

}  // namespace os

// Hashing, shaped like the platform's CryptoAPI: a verify-only provider context and hash objects
// that can be duplicated mid-stream. Only SHA-1 is asked for.
#pragma once

#include <cstdint>

#include "port/os/types.h"

namespace os {

using HCRYPTPROV = Handle;
using HCRYPTHASH = Handle;

enum : uint32_t {
  PROV_RSA_AES = 24,
  CRYPT_VERIFYCONTEXT = 0xF0000000u,
  CALG_SHA1 = 0x00008004u,
  HP_HASHVAL = 0x0002,
  HP_HASHSIZE = 0x0004,
  // Errors the calls set (HRESULT-style values, as the platform reports them).
  NTE_BAD_HASH = 0x80090002u,
  NTE_BAD_ALGID = 0x80090008u,
  NTE_BAD_FLAGS = 0x80090009u,
  NTE_BAD_HASH_STATE = 0x8009000Bu,
  NTE_BAD_PROV_TYPE = 0x80090014u,
  NTE_BAD_TYPE = 0x8009000Au,
};

// Failures return false and set the thread's last error.
bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* provider_name, uint32_t type,
                          uint32_t flags);
bool CryptReleaseContext(HCRYPTPROV provider, uint32_t flags);
bool CryptCreateHash(HCRYPTPROV provider, uint32_t algorithm, Handle key, uint32_t flags, HCRYPTHASH* hash);
bool CryptDuplicateHash(HCRYPTHASH hash, uint32_t* reserved, uint32_t flags, HCRYPTHASH* copy);
bool CryptHashData(HCRYPTHASH hash, const uint8_t* data, uint32_t length, uint32_t flags);
// HP_HASHVAL finishes the hash: it can no longer take data.
bool CryptGetHashParam(HCRYPTHASH hash, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags);
bool CryptDestroyHash(HCRYPTHASH hash);

}  // namespace os

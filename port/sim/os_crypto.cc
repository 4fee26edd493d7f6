// The hashing calls, answered with OpenSSL's SHA-1. An HMAC duplicates a hash for every step, so
// hash objects are plain heap objects tagged for validation rather than entries of the handle
// table; a live count serves leak checks.
#include "port/sim/os_crypto.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>

#include "port/os/crypto.h"
#include "port/sim/faults.h"

namespace os {
namespace {

std::atomic<size_t> g_live{0};

// The tags tell the two kinds of object apart, so a hash passed as a provider is rejected.
constexpr uint64_t kProviderTag = 0x50524f5643525950ull;
constexpr uint64_t kHashTag = 0x4841534853484131ull;

struct CryptObject {
  explicit CryptObject(uint64_t t) : tag(t) { ++g_live; }
  // The destructor is not virtual, so an object must be deleted through its own type, as the
  // release and destroy calls do after the tag check. Otherwise the wiping in CryptHash would be
  // skipped.
  ~CryptObject() {
    tag = 0;
    --g_live;
  }
  uint64_t tag;
};

struct CryptProvider : CryptObject {
  CryptProvider() : CryptObject(kProviderTag) {}
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct CryptHash : CryptObject {
  CryptHash() : CryptObject(kHashTag) { SHA1_Init(&ctx); }
  ~CryptHash() {
    OPENSSL_cleanse(&ctx, sizeof ctx);
    OPENSSL_cleanse(value, sizeof value);  // key-derived in HMAC use
  }
  bool update(const uint8_t* data, size_t length) { return SHA1_Update(&ctx, data, length) == 1; }
  // Uses up ctx, so it may run only once for each hash; the finished flag keeps track of that.
  bool final() { return SHA1_Final(value, &ctx) == 1; }
  SHA_CTX ctx;
  bool finished = false;
  // Holds the digest only once finished is set, and zeros before that.
  uint8_t value[20] = {};
};
#pragma GCC diagnostic pop

// Null and INVALID_HANDLE_VALUE are ruled out before the tag is read, as neither points to an
// object.
CryptProvider* as_provider(Handle h) {
  auto* p = static_cast<CryptProvider*>(h);
  return p && h != INVALID_HANDLE_VALUE && p->tag == kProviderTag ? p : nullptr;
}

CryptHash* as_hash(Handle h) {
  auto* p = static_cast<CryptHash*>(h);
  return p && h != INVALID_HANDLE_VALUE && p->tag == kHashTag ? p : nullptr;
}

bool fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// A failure the test asked for, by call name.
bool injected_failure(const char* fn) {
  if (auto e = sim::injected(fn)) {
    SetLastError(*e);
    return true;
  }
  return false;
}

}  // namespace

bool CryptAcquireContextA(HCRYPTPROV* provider, const char* container, const char* provider_name, uint32_t type,
                          uint32_t flags) {
  if (provider == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (injected_failure("CryptAcquireContextA")) return false;
  if (type != PROV_RSA_AES) return fail(NTE_BAD_PROV_TYPE);
  // Only a temporary context is offered: the flags must be exactly CRYPT_VERIFYCONTEXT and no key
  // container may be named.
  if (flags != CRYPT_VERIFYCONTEXT || container != nullptr) return fail(NTE_BAD_FLAGS);
  *provider = new CryptProvider;
  return true;
}

bool CryptReleaseContext(HCRYPTPROV provider, uint32_t flags) {
  auto* p = as_provider(provider);
  if (!p) return fail(ERROR_INVALID_HANDLE);
  delete p;
  return true;
}

// The new hash keeps no link to its provider, so the two may be released in either order.
bool CryptCreateHash(HCRYPTPROV provider, uint32_t algorithm, Handle key, uint32_t flags, HCRYPTHASH* hash) {
  if (hash == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!as_provider(provider)) return fail(ERROR_INVALID_HANDLE);
  if (injected_failure("CryptCreateHash")) return false;
  if (algorithm != CALG_SHA1) return fail(NTE_BAD_ALGID);
  *hash = new CryptHash;
  return true;
}

// The running state is copied by value, and from then on both hashes go their own way. An HMAC can
// thus hash its key block once and start each message from a copy. A copy of a finished hash is
// finished too and gives the same digest.
bool CryptDuplicateHash(HCRYPTHASH hash, uint32_t* reserved, uint32_t flags, HCRYPTHASH* copy) {
  if (copy == nullptr || reserved != nullptr || flags != 0) return fail(ERROR_INVALID_PARAMETER);
  auto* h = as_hash(hash);
  if (!h) return fail(ERROR_INVALID_HANDLE);
  if (injected_failure("CryptDuplicateHash")) return false;
  auto* c = new CryptHash;
  c->ctx = h->ctx;
  c->finished = h->finished;
  std::memcpy(c->value, h->value, sizeof c->value);
  *copy = c;
  return true;
}

bool CryptHashData(HCRYPTHASH hash, const uint8_t* data, uint32_t length, uint32_t flags) {
  auto* h = as_hash(hash);
  if (!h) return fail(ERROR_INVALID_HANDLE);
  if (injected_failure("CryptHashData")) return false;
  // Reading the digest closed the state, so more data is refused from then on.
  if (h->finished) return fail(NTE_BAD_HASH_STATE);
  // A null pointer is accepted when the length is 0.
  if (length > 0 && data == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!h->update(data, length)) return fail(NTE_BAD_HASH);
  return true;
}

bool CryptGetHashParam(HCRYPTHASH hash, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags) {
  auto* h = as_hash(hash);
  if (!h) return fail(ERROR_INVALID_HANDLE);
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (injected_failure("CryptGetHashParam")) return false;
  // Any other param also gets 20 here, but the next line turns it away before the size is used.
  uint32_t size = param == HP_HASHSIZE ? 4 : 20;
  if (param != HP_HASHSIZE && param != HP_HASHVAL) return fail(NTE_BAD_TYPE);
  // A call without a buffer only asks for the size and doesn't finish the hash.
  if (data == nullptr) {
    *length = size;
    return true;
  }
  // Too small a buffer also leaves the hash open, so the caller can try again: a length of 16 for
  // the digest comes back as 20 with ERROR_MORE_DATA.
  if (*length < size) {
    *length = size;
    return fail(ERROR_MORE_DATA);
  }
  *length = size;
  if (param == HP_HASHSIZE) {
    uint32_t digest = 20;
    std::memcpy(data, &digest, 4);
    return true;
  }
  // The first read of the digest finishes the hash; later reads return the stored value. Asking
  // for HP_HASHSIZE never gets this far, so data can still be added after it.
  if (!h->finished) {
    if (!h->final()) return fail(NTE_BAD_HASH);
    h->finished = true;
  }
  std::memcpy(data, h->value, 20);
  return true;
}

bool CryptDestroyHash(HCRYPTHASH hash) {
  auto* h = as_hash(hash);
  if (!h) return fail(ERROR_INVALID_HANDLE);
  delete h;
  return true;
}

}  // namespace os

namespace sim {

// Counts providers and hashes together. A leak check compares it before and after the code under
// test.
size_t live_crypt_objects() { return os::g_live.load(); }

}  // namespace sim

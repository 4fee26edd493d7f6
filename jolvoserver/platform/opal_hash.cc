/*
 * Derives a fixed-length value from a password with PBKDF2 over HMAC-SHA1, using CryptoAPI hash
 * handles. The password is absorbed once into two base hashes, and each HMAC then works on
 * duplicates of them. Output is built in 20-byte blocks, each the xor of a chain of HMAC values.
 * Intermediate buffers are wiped on both outcomes, and a failure after the argument check also
 * wipes the output.
 */
#include "jolvoserver/platform/opal_hash.h"

#include <array>
#include <cstring>
#include <vector>

#include "jolvoserver/platform/opal_data.h"
#include "port/os/crypto.h"

namespace jolvo {
namespace {

constexpr size_t kBlock = 64;
constexpr size_t kDigest = 20;

// HMAC-SHA1 keyed once: the inner and outer hashes hold the padded key and are duplicated for
// every message, so the key is hashed twice in all.
class Hmac {
 public:
  explicit Hmac(os::HCRYPTPROV provider) : provider_(provider) {}
  ~Hmac() {
    // key() can stop halfway, so either handle may still be null here.
    if (inner_) os::CryptDestroyHash(inner_);
    if (outer_) os::CryptDestroyHash(outer_);
  }
  // A copy would destroy the same two handles a second time.
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  bool key(const uint8_t* key, size_t length) {
    std::array<uint8_t, kBlock> k{};
    bool ok = true;
    // A 64-byte key is used as it is; a 65-byte key is replaced by its 20-byte SHA-1, leaving 44
    // zero bytes behind it.
    if (length > kBlock) {
      uint32_t n = kDigest;
      os::HCRYPTHASH h = nullptr;
      ok = os::CryptCreateHash(provider_, os::CALG_SHA1, nullptr, 0, &h) &&
           os::CryptHashData(h, key, static_cast<uint32_t>(length), 0) &&
           os::CryptGetHashParam(h, os::HP_HASHVAL, k.data(), &n, 0);
      if (h) os::CryptDestroyHash(h);
    } else if (length > 0) {
      std::memcpy(k.data(), key, length);
    }
    std::array<uint8_t, kBlock> pad{};
    if (ok) {
      // The zero padding takes part too: a 3-byte key gives 3 mixed bytes, then 61 bytes of 0x36.
      for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
      ok = os::CryptCreateHash(provider_, os::CALG_SHA1, nullptr, 0, &inner_) &&
           os::CryptHashData(inner_, pad.data(), kBlock, 0);
    }
    if (ok) {
      for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5C;
      ok = os::CryptCreateHash(provider_, os::CALG_SHA1, nullptr, 0, &outer_) &&
           os::CryptHashData(outer_, pad.data(), kBlock, 0);
    }
    // Both buffers reveal the key, since xor with a constant is reversible, so they are wiped on
    // failure as well.
    opal::wipe(k.data(), k.size());
    opal::wipe(pad.data(), pad.size());
    return ok;
  }

  // Needs a key() that returned true, and 20 bytes at `out`. `out` may be the message itself,
  // because the inner hash has read it all before the outer one writes.
  bool mac(const uint8_t* message, size_t length, uint8_t* out) {
    std::array<uint8_t, kDigest> inner_value{};
    bool ok = run(inner_, message, length, inner_value.data()) && run(outer_, inner_value.data(), kDigest, out);
    opal::wipe(inner_value.data(), inner_value.size());
    return ok;
  }

 private:
  static bool run(os::HCRYPTHASH base, const uint8_t* data, size_t length, uint8_t* out) {
    os::HCRYPTHASH h = nullptr;
    uint32_t n = kDigest;
    // Reading the hash value finishes a hash object, so the work is done on a duplicate and `base`
    // stays usable for the next message.
    bool ok = os::CryptDuplicateHash(base, nullptr, 0, &h) &&
              os::CryptHashData(h, data, static_cast<uint32_t>(length), 0) &&
              os::CryptGetHashParam(h, os::HP_HASHVAL, out, &n, 0) && n == kDigest;
    if (h) os::CryptDestroyHash(h);
    return ok;
  }

  os::HCRYPTPROV provider_;
  os::HCRYPTHASH inner_ = nullptr;
  os::HCRYPTHASH outer_ = nullptr;
};

}  // namespace

int COpalPwdHash_Win32::HashPassword(const char* password, size_t password_length, uint32_t iterations,
                                     const uint8_t* salt, size_t salt_length, uint8_t* output,
                                     size_t output_length) {
  // Rejected arguments return before the output is touched; an empty password or salt may be null.
  if (iterations == 0 || output == nullptr || output_length == 0 || (password == nullptr && password_length > 0) ||
      (salt == nullptr && salt_length > 0))
    return -1;
  os::HCRYPTPROV provider = nullptr;
  if (!os::CryptAcquireContextA(&provider, nullptr, nullptr, os::PROV_RSA_AES, os::CRYPT_VERIFYCONTEXT)) {
    opal::wipe(output, output_length);
    return -1;
  }

  bool ok;
  // salt || INT(i), then U_1 .. U_c and their xor T.
  std::vector<uint8_t> block(salt_length + 4);
  std::array<uint8_t, kDigest> u{}, t{};
  {
    // The inner scope destroys the hashes before the provider they were created from is released.
    Hmac hmac(provider);
    ok = hmac.key(reinterpret_cast<const uint8_t*>(password), password_length);
    if (salt_length) std::memcpy(block.data(), salt, salt_length);
    // Block numbers start at 1. For 32 bytes of output, block 1 supplies 20 and block 2 the first
    // 12 of its 20.
    for (uint32_t index = 1, done = 0; ok && done < output_length; ++index) {
      block[salt_length + 0] = static_cast<uint8_t>(index >> 24);
      block[salt_length + 1] = static_cast<uint8_t>(index >> 16);
      block[salt_length + 2] = static_cast<uint8_t>(index >> 8);
      block[salt_length + 3] = static_cast<uint8_t>(index);
      ok = hmac.mac(block.data(), block.size(), u.data());
      t = u;
      // U_1 is already in t, so counting starts at 1 and a single iteration skips this loop.
      for (uint32_t c = 1; ok && c < iterations; ++c) {
        ok = hmac.mac(u.data(), kDigest, u.data());
        for (size_t i = 0; i < kDigest; ++i) t[i] ^= u[i];
      }
      size_t take = std::min<size_t>(kDigest, output_length - done);
      if (ok) std::memcpy(output + done, t.data(), take);
      done += static_cast<uint32_t>(take);
    }
  }
  opal::wipe(u.data(), u.size());
  opal::wipe(t.data(), t.size());
  opal::wipe(block.data(), block.size());
  os::CryptReleaseContext(provider, 0);
  // Earlier blocks may already have been copied out when a later one fails.
  if (!ok) opal::wipe(output, output_length);
  return ok ? 0 : -1;
}

}  // namespace jolvo

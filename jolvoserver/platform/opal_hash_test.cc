/*
 * Checks the key derivation against published vectors, against OpenSSL and under injected
 * failures. The helpers run the class under test and the OpenSSL function on equal inputs, so
 * tests compare plain byte vectors. The failure test relies on simulated CryptoAPI calls that can
 * be told to fail and on a count of live crypto objects.
 */
#include "jolvoserver/platform/opal_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "port/sim/faults.h"
#include "port/sim/os_crypto.h"

namespace jolvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte; an odd last digit would be dropped.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes ours(const std::string& password, const std::string& salt, uint32_t iterations, size_t length) {
  // The 0xEE fill makes output bytes that were left unwritten show up in the comparison.
  Bytes out(length, 0xEE);
  COpalPwdHash_Win32 h;
  EXPECT_EQ(h.HashPassword(password.data(), password.size(), iterations,
                           reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), out.data(), out.size()),
            0);
  return out;
}

Bytes oracle(const std::string& password, const Bytes& salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  // OpenSSL returns 1 on success, unlike the 0 of HashPassword.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha1(),
                              static_cast<int>(length), out.data()),
            1);
  return out;
}

TEST(OpalPwdHash, Rfc6070Vectors) {
  using namespace std::string_literals;
  // The length of `want` sets the output length: 40 digits ask for one full block, 50 for 25 bytes
  // and so a second block cut to 5, and 32 for a block cut to 16. The s suffix keeps the embedded
  // zero bytes in the strings.
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    std::string want;
  } cases[] = {
      {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.password + " / " + std::to_string(c.iterations));
    Bytes want = hex(c.want);
    EXPECT_EQ(ours(c.password, c.salt, c.iterations, want.size()), want);
  }
}

TEST(OpalPwdHash, ProductParametersMatchAnIndependentImplementation) {
  const Bytes zero_salt(kOpalPinSaltLength, 0);
  const std::string salt(kOpalPinSaltLength, '\0');
  const std::string long_key(100, 'k');  // longer than the HMAC block: hashed first
  // The last key has non-ASCII characters: its 5 bytes must be hashed unchanged.
  for (const std::string& key : {std::string("correct horse"), long_key, std::string("\xC3\xA9t\xC3\xA9")}) {
    SCOPED_TRACE(key);
    Bytes got = ours(key, salt, kOpalPinIterations, kOpalPinLength);
    EXPECT_EQ(got, oracle(key, zero_salt, kOpalPinIterations, kOpalPinLength));
    // The salt is fixed: the same key gives the same value every time.
    EXPECT_EQ(ours(key, salt, kOpalPinIterations, kOpalPinLength), got);
  }
}

TEST(OpalPwdHash, AnyFailingStepGivesMinusOneAndLeavesNothingBehind) {
  // Baseline for the leak check after each failure.
  size_t handles = sim::live_crypt_objects();
  for (const char* fn : {"CryptAcquireContextA", "CryptCreateHash", "CryptHashData", "CryptDuplicateHash",
                         "CryptGetHashParam"}) {
    SCOPED_TRACE(fn);
    // Fail a call deep in the iterations, not just the first.
    int rule = sim::faults().add(sim::FaultRule{.fn = fn, .nth = std::string(fn) == "CryptAcquireContextA" ? 1u : 2u});
    // Filled with non-zero bytes, so the zeros expected below prove that the output was wiped.
    Bytes out(32, 0xEE);
    COpalPwdHash_Win32 h;
    EXPECT_EQ(h.HashPassword("key", 3, 10, nullptr, 0, out.data(), out.size()), -1);
    EXPECT_EQ(sim::faults().fired(rule), 1);
    EXPECT_EQ(out, Bytes(32, 0));
    // Removed before the next round, so that each function fails alone.
    sim::faults().remove(rule);
    EXPECT_EQ(sim::live_crypt_objects(), handles);
  }
  Bytes out(32);
  COpalPwdHash_Win32 h;
  // Zero iterations is refused by the argument check, with no fault injected.
  EXPECT_EQ(h.HashPassword("key", 3, 0, nullptr, 0, out.data(), out.size()), -1);
}

}  // namespace
}  // namespace jolvo

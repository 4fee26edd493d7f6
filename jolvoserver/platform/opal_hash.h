// Derives the value a drive's Admin1 PIN was set to from the SED key text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jolvo {

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // PBKDF2 with HMAC-SHA1; 0, or -1 when any hashing step fails.
  virtual int HashPassword(const char* password, size_t password_length, uint32_t iterations, const uint8_t* salt,
                           size_t salt_length, uint8_t* output, size_t output_length) = 0;
};

// SHA-1 from the platform's CryptoAPI.
class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  int HashPassword(const char* password, size_t password_length, uint32_t iterations, const uint8_t* salt,
                   size_t salt_length, uint8_t* output, size_t output_length) override;
};

// How the drives' PINs were derived when they were keyed: these stay, or those drives no longer
// unlock.
inline constexpr size_t kOpalPinSaltLength = 20;  // all zero bytes
inline constexpr uint32_t kOpalPinIterations = 75000;
inline constexpr size_t kOpalPinLength = 32;

}  // namespace jolvo

// Host-bound data protection of the simulated machine: AES-256-GCM under a key that lives in the
// machine folder, outside the drives and the disk images, so nothing written to a drive can
// unprotect itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "port/os/protect.h"
#include "port/os/types.h"
#include "port/sim/faults.h"
#include "port/sim/machine.h"
#include "port/sim/system_error.h"

namespace os {
namespace {

// A blob is magic (4), version (1), IV (12), ciphertext as long as the plain text, then tag (16).
// The overhead is 33 bytes, so 12 bytes of text become 45.
constexpr char kMagic[4] = {'J', 'V', 'D', 'P'};
constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32, kIvSize = 12, kTagSize = 16, kHeadSize = sizeof kMagic + 1;

// Serialises the threads of this process. The temporary key file is named by process id alone, so
// two threads would otherwise write the same one.
std::mutex g_key_mutex;

// Continues after short reads and interrupts; end of file before n bytes is a failure, so a
// truncated key file is refused.
bool read_exact(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The machine's key, made on first use. Several processes share a machine: the key file appears
// whole through a link, so a reader never sees a partial one.
uint32_t machine_key(unsigned char key[kKeySize]) {
  std::lock_guard lock(g_key_mutex);
  const std::string dir = sim::Machine::get().path("secrets");
  const std::string file = dir + "/dpapi.key";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sim::errno_to_windows(errno);
  // The first pass may find no key and create one; the second then reads the linked file. The
  // caller thus gets the stored key, even when another process won the race, and not the fresh
  // bytes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      bool ok = read_exact(fd, key, kKeySize);
      ::close(fd);
      return ok ? ERROR_SUCCESS : ERROR_INVALID_DATA;
    }
    // Only a missing file leads to a new key; any other open error is reported as it is.
    if (errno != ENOENT) return sim::errno_to_windows(errno);
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof fresh) != 1) return ERROR_GEN_FAILURE;
    std::string temp = file + ".new." + std::to_string(::getpid());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return sim::errno_to_windows(errno);
    // The bytes are written and flushed before the link below gives them the final name.
    bool ok = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) && ::fsync(fd) == 0;
    ::close(fd);
    // link() refuses to replace: a key another process made first wins, and we read that one.
    if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
    ::unlink(temp.c_str());
    if (!ok) return ERROR_WRITE_FAULT;
  }
  return ERROR_GEN_FAILURE;
}

bool fail(uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace

bool CryptProtectData(std::string_view plain, std::string* blob) {
  // An injected fault returns before the key file is read or created.
  if (auto e = sim::injected("CryptProtectData")) return fail(*e);
  unsigned char key[kKeySize];
  if (uint32_t e = machine_key(key)) return fail(e);
  unsigned char iv[kIvSize];
  if (RAND_bytes(iv, sizeof iv) != 1) return fail(ERROR_GEN_FAILURE);

  std::string out(kHeadSize + kIvSize + plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, kMagic, sizeof kMagic);
  o[sizeof kMagic] = kVersion;
  std::memcpy(o + kHeadSize, iv, kIvSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The first update has no output buffer: it feeds the five head bytes as associated data, so the
  // tag covers them as well as the text.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, o, static_cast<int>(kHeadSize)) == 1 &&
            EVP_EncryptUpdate(ctx, o + kHeadSize + kIvSize, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1;
  // GCM is a stream mode, so the final call adds no bytes and the tag goes directly behind
  // plain.size() bytes of ciphertext.
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, o + kHeadSize + kIvSize + total, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, o + kHeadSize + kIvSize + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return fail(ERROR_GEN_FAILURE);
  *blob = std::move(out);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// Checks the head, decrypts into a local buffer and hands the text over only once the tag has
// matched; on failure the caller's string keeps its value.
bool CryptUnprotectData(std::string_view blob, std::string* plain) {
  if (auto e = sim::injected("CryptUnprotectData")) return fail(*e);
  // The size test comes first: it keeps memcmp and the version byte inside the blob and stops the
  // subtraction for n from wrapping. The smallest valid blob, 33 bytes, holds empty text.
  if (blob.size() < kHeadSize + kIvSize + kTagSize || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0 ||
      static_cast<unsigned char>(blob[sizeof kMagic]) != kVersion)
    return fail(ERROR_INVALID_DATA);
  unsigned char key[kKeySize];
  // On a machine without a key this creates one, and a blob from elsewhere then fails at the tag.
  if (uint32_t e = machine_key(key)) return fail(e);
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  const size_t n = blob.size() - kHeadSize - kIvSize - kTagSize;
  std::string out(n, '\0');
  unsigned char tag[kTagSize];
  std::memcpy(tag, b + blob.size() - kTagSize, kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The head must be fed exactly as when protecting, and the tag set before the final call, which
  // does the comparison.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, b + kHeadSize) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, b, static_cast<int>(kHeadSize)) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, b + kHeadSize + kIvSize,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  int total = len;
  ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    // The buffer may already hold decrypted bytes that the tag did not confirm, so they are wiped.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(ERROR_INVALID_DATA);
  }
  *plain = std::move(out);
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace os

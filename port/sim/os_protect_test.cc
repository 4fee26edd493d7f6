/*
 * Protects a secret on one simulated machine and follows the blob through unprotecting, tampering,
 * truncation and an injected fault. The first machine lives in an inner scope, while the blob
 * outlives it and is tried on a second machine with its own key. Failures are judged by the last
 * error and, for altered blobs, by an untouched output string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "port/os/protect.h"
#include "port/os/types.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"

namespace {
namespace fs = std::filesystem;

TEST(ProtectTest, RoundTripIsHostBoundAndTamperEvident) {
  std::string blob, back;
  // The explicit length keeps the text whole; without it the string would end at the embedded zero
  // after four characters.
  const std::string secret = std::string("pass\0word-\xc3\xa9", 12);
  {
    sim::TestMachine m{sim::MachineBuilder()};
    ASSERT_TRUE(os::CryptProtectData(secret, &blob));
    EXPECT_EQ(blob.find("pass"), std::string::npos);
    ASSERT_TRUE(os::CryptUnprotectData(blob, &back));
    EXPECT_EQ(back, secret);

    // The key sits in the machine folder, private to its owner, away from drives and disks.
    const std::string key = m.folder() + "/secrets/dpapi.key";
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::file_size(key), 32u);

    // Two protections of one text differ (fresh IV) and both unprotect.
    std::string again;
    ASSERT_TRUE(os::CryptProtectData(secret, &again));
    EXPECT_NE(again, blob);
    ASSERT_TRUE(os::CryptUnprotectData(again, &back));
    EXPECT_EQ(back, secret);

    // In this 45-byte blob the flipped bytes fall in the magic (0), version (4), IV (7),
    // ciphertext (22) and tag (44).
    for (size_t i : {size_t{0}, size_t{4}, size_t{7}, blob.size() / 2, blob.size() - 1}) {
      std::string bad = blob;
      bad[i] = static_cast<char>(bad[i] ^ 0x01);
      back = "unchanged";
      EXPECT_FALSE(os::CryptUnprotectData(bad, &back)) << i;
      EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_DATA);
      EXPECT_EQ(back, "unchanged");
    }
    // The head is intact, but 20 bytes are below the 33-byte minimum.
    EXPECT_FALSE(os::CryptUnprotectData(blob.substr(0, 20), &back));

    std::string empty_blob;
    ASSERT_TRUE(os::CryptProtectData("", &empty_blob));
    ASSERT_TRUE(os::CryptUnprotectData(empty_blob, &back));
    EXPECT_EQ(back, "");

    sim::faults().add(sim::FaultRule{.fn = "CryptProtectData", .error = 5});
    EXPECT_FALSE(os::CryptProtectData(secret, &again));
    EXPECT_EQ(os::GetLastError(), 5u);
    sim::faults().clear();
  }
  // Another machine has another key: the blob does not open there.
  sim::TestMachine other{sim::MachineBuilder()};
  EXPECT_FALSE(os::CryptUnprotectData(blob, &back));
  EXPECT_EQ(os::GetLastError(), os::ERROR_INVALID_DATA);
}

}  // namespace

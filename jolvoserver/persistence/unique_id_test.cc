/*
 * Tests the identifier generator first with a clock set by hand, where exact milliseconds can be
 * expected, and then with the system clock from one thread and from eight. The clock and the last
 * millisecond belong to the whole process, so the fixture resets them before and after each of its
 * tests. The UUID test needs no clock and checks the range of the halves and the byte order of the
 * text.
 */
#include "jolvoserver/persistence/unique_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

class UniqueIdTest : public ::testing::Test {
 protected:
  uint64_t now = 0;  // 100-ns units since 1970
  void SetUp() override {
    now = static_cast<uint64_t>(config_id_base_time()) * 10000000;
    // The clock function refers to this fixture, so TearDown has to remove it before the fixture
    // is destroyed.
    set_unique_id_clock([this] { return now; });
  }
  void TearDown() override { set_unique_id_clock({}); }
  static uint64_t ms(uint64_t id) { return id >> 22; }
};

TEST_F(UniqueIdTest, LayoutAndKind) {
  now += 1000 * 10000;  // one second after the base time
  uint64_t id = generate_unique_id(UID_KIND_VD);
  EXPECT_EQ(ms(id), 1000u);
  EXPECT_EQ(id & 0x3F, 2u);
  EXPECT_EQ((id >> 14) & 0xFF, 0u);
  // Only the low six bits of the kind are kept: 65 is 0x41, and 0x41 & 0x3F is 1.
  EXPECT_EQ(generate_unique_id(65) & 0x3F, 1u);
}

TEST_F(UniqueIdTest, NeverRepeatsEvenWhenTheClockStandsOrStepsBack) {
  now += 5000 * 10000;
  // The milliseconds run 5000 for a and 5001 for b; the clock then falls to 2000 but c still gets
  // 5002; 10000 more puts the clock at 12000, which d takes directly.
  uint64_t a = generate_unique_id(0);
  uint64_t b = generate_unique_id(0);  // same millisecond
  EXPECT_EQ(ms(b), ms(a) + 1);
  now -= 3000 * 10000;  // clock stepped back three seconds
  uint64_t c = generate_unique_id(0);
  EXPECT_EQ(ms(c), ms(b) + 1);
  now += 10000 * 10000;  // and forward again: back to the clock
  uint64_t d = generate_unique_id(0);
  EXPECT_EQ(ms(d), 12000u);
  std::set<uint64_t> seen;
  // The clock stands still here, so each call must move on by itself; comparing without the low 22
  // bits keeps the random byte from hiding a repeat.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(generate_unique_id(1) >> 22).second);
}

TEST_F(UniqueIdTest, SystemClockIdsFollowTheSystemClock) {
  set_unique_id_clock({});
  // Milliseconds since the base time by the system clock itself.
  auto clock_ms = [] {
    auto since_1970 = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(since_1970.count() - config_id_base_time() * 1000);
  };
  // Read before the first call, so that the identifier cannot lawfully be older than this value.
  const uint64_t before = clock_ms();
  uint64_t prev = generate_unique_id(0);
  EXPECT_GE(ms(prev), before);
  for (int i = 0; i < 50; ++i) {
    uint64_t next = generate_unique_id(0);
    EXPECT_GT(ms(next), ms(prev));
    prev = next;
  }
  // Fifty calls may run ahead of the clock by at most fifty milliseconds.
  EXPECT_LE(ms(prev), clock_ms() + 51);
}

TEST_F(UniqueIdTest, ThreadsNeverShareAnIdentifier) {
  set_unique_id_clock({});
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, and the outer one has its full size beforehand, so
      // the threads need no lock here.
      for (int i = 0; i < kEach; ++i) got[t].push_back(generate_unique_id(static_cast<uint32_t>(t)));
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> millis;
  for (const auto& ids : got) {
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ms(ids[i]), ms(ids[i - 1]));
    for (uint64_t id : ids) millis.insert(ms(id));
  }
  // The kinds differ between threads and could make identifiers differ by themselves, so the
  // milliseconds alone must give 8 * 300 = 2400 distinct values.
  EXPECT_EQ(millis.size(), size_t{kThreads * kEach});
}

TEST(UuidTest, HalvesAndText) {
  for (int i = 0; i < 2000; ++i) {
    uint64_t h = random_uuid_half();
    EXPECT_GE(h, 0x2000000000000000ull);
    EXPECT_LE(h, 0x4000000000000000ull);
  }
  // Each half is written from its lowest byte up: 0x2000000000000001 begins with "01" and ends
  // with "20".
  EXPECT_EQ(uuid_string(0x2000000000000001ull, 0x3000000000000000ull), "01000000-0000-0020-0000-000000000030");
  EXPECT_EQ(uuid_string(0x0123456789abcdefull, 0xfedcba9876543210ull), "efcdab89-6745-2301-1032-547698badcfe");
}

}  // namespace

#include "jolvoserver/persistence/unique_id.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

#include "metadata/meta_header.h"

namespace {

std::mutex g_id_mutex;
uint64_t g_last_ms = 0;
bool g_any_handed_out = false;
std::function<uint64_t()> g_clock;

int64_t compute_base_time() {
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = 0;  // standard time, whatever the season rules say
  return static_cast<int64_t>(std::mktime(&tm));
}

const int64_t g_base_time = compute_base_time();

uint64_t system_now_100ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

// Eight bits seeded from the position within the current second of the high-resolution counter.
uint32_t random_byte() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  std::minstd_rand0 gen(static_cast<uint32_t>(ns.count() % 1000000000));
  return static_cast<uint32_t>(gen()) & 0xFF;
}

}  // namespace

int64_t config_id_base_time() { return g_base_time; }

uint64_t generate_unique_id(uint32_t kind) {
  std::lock_guard lock(g_id_mutex);
  const uint64_t now = g_clock ? g_clock() : system_now_100ns();
  const int64_t delta = static_cast<int64_t>(now) - g_base_time * 10000000;
  uint64_t ms = delta > 0 ? static_cast<uint64_t>(delta / 10000) : 0;
  // A millisecond is handed out once: a call within the same one, or after the clock stepped
  // back, takes the next unused one.
  if (g_any_handed_out && ms <= g_last_ms) ms = g_last_ms + 1;
  g_last_ms = ms;
  g_any_handed_out = true;
  return (ms << 22) | (static_cast<uint64_t>(random_byte()) << 6) | (kind & 0x3F);
}

uint64_t random_uuid_half() {
  std::random_device source;
  std::mt19937_64 gen(source());
  std::uniform_int_distribution<uint64_t> dist(uint64_t{1} << 61, uint64_t{1} << 62);
  return dist(gen);
}

// The same text as the drive header's UUID, so the restore lists what the server logs.
std::string uuid_string(uint64_t uuid_low, uint64_t uuid_high) { return meta_uuid_text(uuid_low, uuid_high); }

void set_unique_id_clock(std::function<uint64_t()> now_100ns) {
  std::lock_guard lock(g_id_mutex);
  g_clock = std::move(now_100ns);
  g_last_ms = 0;
  g_any_handed_out = false;
}

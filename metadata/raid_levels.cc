/*
 * Holds one constant table per RAID level and answers questions about a mode by looking its table
 * up. The small functions at the top work out the largest transfer, and the tables point to them,
 * so levels of one family share a rule. The queries at the end find a table through raid_level()
 * and settle for themselves what an unknown mode gets.
 */
#include "metadata/raid_levels.h"

#include <algorithm>

namespace {

// Parity levels cut a transfer at 124 KiB per data drive, in whole stripes of 4 KiB per drive.
LargestTransfer parity_transfer(int, int data_drives) {
  // At least 1, so that the remainder below never divides by zero.
  const uint32_t m = static_cast<uint32_t>(std::max(data_drives, 1));
  LargestTransfer t;
  // 124 KiB per drive is 31 whole stripes of 4 * m KiB, so the rounding below changes something
  // only once the cap applies. With 17 data drives 2108 is capped to 2048, and stripes of 68 KiB
  // bring that down to 2040.
  t.kib = std::min(124 * m, 2048u);
  t.kib -= t.kib % (4 * m);
  // Picks the largest exponent whose transfer, 4 KiB shifted left by it, still fits. Three data
  // drives give 372 KiB and so exponent 6, which is 256 KiB; below 256 the default 5 stays.
  if (t.kib >= 256)
    for (int e = 9; e >= 6; --e)
      if ((1u << (e + 2)) <= t.kib) {
        t.exponent = static_cast<uint8_t>(e);
        break;
      }
  return t;
}

LargestTransfer mirror_transfer(int, int) { return {.kib = 128, .exponent = 5}; }

// Striped levels take 128 KiB per member, the exponent growing with each doubling of members.
LargestTransfer striped_transfer(int n, int) {
  LargestTransfer t{.kib = static_cast<uint32_t>(std::min(128 * std::max(n, 0), 2048))};
  if (n >= 2) {
    // Ends as the base-2 logarithm of n, rounded down. Six members give 2, so the exponent is 7,
    // or 512 KiB out of 768. From 16 members on the exponent stays at 9.
    int log2 = 0;
    while ((2 << log2) <= n) ++log2;
    t.exponent = static_cast<uint8_t>(std::min(5 + log2, 9));
  }
  return t;
}

constexpr RaidLevel kRaid0{.mode = jvapi::DGM_RAID0,
                           .name = "RAID0",
                           .min_members = 1,
                           .redundant = false,
                           .data_drives = [](int n) { return n; },
                           .largest_transfer = striped_transfer,
                           .walk = RaidWalk::striped};
constexpr RaidLevel kRaid1{.mode = jvapi::DGM_RAID1,
                           .name = "RAID1",
                           .min_members = 2,
                           .data_drives = [](int) { return 1; },
                           .largest_transfer = mirror_transfer,
                           .walk = RaidWalk::mirrored};
constexpr RaidLevel kRaid10{.mode = jvapi::DGM_RAID10,
                            .name = "RAID10",
                            .min_members = 2,
                            .even_members = true,
                            .stripe_rows = 2,
                            .data_drives = [](int n) { return n; },
                            .largest_transfer = striped_transfer,
                            .walk = RaidWalk::mirrored_stripes};
constexpr RaidLevel kRaid5{.mode = jvapi::DGM_RAID5,
                           .name = "RAID5",
                           .min_members = 3,
                           .parity_drives = 1,
                           .data_drives = [](int n) { return n - 1; },
                           .largest_transfer = parity_transfer,
                           .walk = RaidWalk::parity};
constexpr RaidLevel kRaid6{.mode = jvapi::DGM_RAID6,
                           .name = "RAID6",
                           .min_members = 4,
                           .parity_drives = 2,
                           .data_drives = [](int n) { return n - 2; },
                           .largest_transfer = parity_transfer,
                           .walk = RaidWalk::parity};

// Lookup goes by each table's mode, so the order here is free, but a table left out of this list
// is not found.
constexpr const RaidLevel* kLevels[] = {&kRaid0, &kRaid1, &kRaid10, &kRaid5, &kRaid6};

}  // namespace

std::span<const RaidLevel* const> raid_levels() { return kLevels; }

const RaidLevel* raid_level(int mode) {
  for (const RaidLevel* level : kLevels)
    if (level->mode == mode) return level;
  return nullptr;
}

std::string dg_mode_to_string(int mode) {
  const RaidLevel* level = raid_level(mode);
  return level ? level->name : "UNKNOWN";
}

bool dg_mode_redundant(int mode) {
  const RaidLevel* level = raid_level(mode);
  return !level || level->redundant;
}

bool dg_member_count_ok(int mode, size_t n) {
  const RaidLevel* level = raid_level(mode);
  if (!level || n < static_cast<size_t>(level->min_members) || n > static_cast<size_t>(kMaxDgMembers)) return false;
  return !level->even_members || n % 2 == 0;
}

uint64_t dg_capacity_blocks(int mode, size_t members, uint64_t smallest_sects) {
  const RaidLevel* level = raid_level(mode);
  if (!level) return 0;
  const int data = level->data_drives(static_cast<int>(members));
  // RAID6 with one member gives -1, which would turn into a huge count in the unsigned product
  // below.
  if (data <= 0) return 0;
  // Eight 512-byte sectors make a 4 KiB block, and both divisions drop the remainder. Four RAID10
  // members of 40 sectors hold 5 blocks each, hence 2 stripes of 4 blocks, 8 in all.
  const uint64_t stripes = smallest_sects / 8 / static_cast<uint64_t>(level->stripe_rows);
  return static_cast<uint64_t>(data) * stripes;
}

// The rules that differ per RAID level, one table each: its name, how many members a level takes,
// the layout of its stripes, the capacity they give, the largest transfer of a VD on them and the
// member walk of the state evaluation. Every reader of a rule goes through raid_level(); a new
// level is a new table, not a new branch in each reader. The server and the client read the same
// tables: the client's restore judges a stored copy by the rules the server's start applies.
//
// Every level lays the DG's blocks out in stripes: one stripe holds `data_drives(n)` blocks of data
// (4 KiB each) and `parity_drives` blocks of parity in `stripe_rows` blocks of each of its n
// members. The rest of those n x stripe_rows blocks are mirrors: each data block is kept
// (n x stripe_rows - parity_drives) / data_drives times, so a RAID1 stripe is 1 block on each of
// its n members, and a RAID10 stripe n blocks twice over 2 rows. A member holds its blocks /
// stripe_rows stripes, so a DG holds data_drives / stripe_rows drives' worth of data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "jolvoapi_public.pb.h"

// The records and the driver's descriptor have room for this many members of a DG.
inline constexpr int kMaxDgMembers = 32;

// The largest transfer of a VD: in KiB, and as a power of two of 4 KiB units (5 to 9).
struct LargestTransfer {
  uint32_t kib = 0;
  uint8_t exponent = 5;
};

// The member walks of the state evaluation, one per family; the server's storage model runs them.
enum class RaidWalk { striped, mirrored, mirrored_stripes, parity };

struct RaidLevel {
  jvapi::DriveGroupMode mode = jvapi::DGM_UNKNOWN;
  // The word of the level in log lines and messages.
  const char* name = nullptr;
  int min_members = 0;
  // Members pair up as mirrors: an odd count leaves one without its copy.
  bool even_members = false;
  // The data survives the loss of a member, so there is something to initialise and resync.
  bool redundant = true;
  // Blocks of parity in a stripe: drives' worth of parity.
  int parity_drives = 0;
  // Blocks each member holds of one stripe.
  int stripe_rows = 1;
  // Blocks of data in a stripe of n members, the stripe's width (`data_drive_count`, which VD
  // sizes and the reserved head follow); 0 or less when n is too few.
  int (*data_drives)(int n) = nullptr;
  LargestTransfer (*largest_transfer)(int n, int data_drives) = nullptr;
  RaidWalk walk = RaidWalk::striped;
};

// Every level's table.
std::span<const RaidLevel* const> raid_levels();

// The table of `mode`, null for a mode outside the five levels.
const RaidLevel* raid_level(int mode);

// The level's name, "UNKNOWN" for a mode without a table.
std::string dg_mode_to_string(int mode);

// False for a level that keeps no redundancy, true for any other mode, an unknown one too: what
// skips such levels leaves nothing out on a guess.
bool dg_mode_redundant(int mode);

// True when n members suit `mode`: at least its minimum, even where it pairs them, and no more than
// kMaxDgMembers.
bool dg_member_count_ok(int mode, size_t n);

// The capacity in 4 KiB blocks of a new DG of `mode` over `members` drives, the smallest of which
// has `smallest_sects` usable sectors: the whole stripes that member holds, times the data blocks
// of a stripe. 0 for an unknown mode or too few members.
uint64_t dg_capacity_blocks(int mode, size_t members, uint64_t smallest_sects);

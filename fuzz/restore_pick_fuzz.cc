// Restore's check of a copy and its pick among copies (`restore config --auto`), both over what
// the copies' headers and records say, no disk read. Input: a count byte (0 to 8 copies), 4 bytes
// per copy (bit 0 of the first: a copy refused behind a sound header, else one read; bit 1: read
// but unfit; then its header's UUID out of four, its epoch, its time stamp), then a configuration
// as a copy holds it. The check must refuse no configuration of the current layouts the server's
// start takes, and take none it refuses. Since the two share one check, it must also take none
// that breaks the rules written here from what each level and a DG's space are: the members
// each level takes, and VDs that stay within their DG and apart. The pick is, of the fit copies,
// those of the UUID most headers carry, then the highest epoch, then the newest time stamp, then
// the first; every copy newer than it is named, with why it was passed over. Fit copies of two
// UUIDs that as many headers carry are a tie: no pick, each UUID named with its disks.
// Entry: jolvoctl::restore::UnfitForStart and jolvoctl::restore::ChooseCopy; the server's side is
// validate_config.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz/fuzz_machine.h"
#include "jolvoctl/internal/subcmd/restore/restore.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/service.h"
#include "metadata/raid_levels.h"

namespace {

namespace restore = jolvoctl::restore;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "restore pick: %s\n", what.c_str());
  std::abort();
}

// The members a level takes: at least one stripe's worth, and mirrors in pairs.
bool members_suit(int mode, int n) {
  if (n > kMaxDgMembers) return false;
  switch (mode) {
    case jvapi::DGM_RAID0: return n >= 1;
    case jvapi::DGM_RAID1: return n >= 2;
    case jvapi::DGM_RAID10: return n >= 2 && n % 2 == 0;
    case jvapi::DGM_RAID5: return n >= 3;
    case jvapi::DGM_RAID6: return n >= 4;
    default: return false;
  }
}

// Why a DG of a copy cannot be what a server wrote: its members or its VDs' space; empty if
// neither.
std::string broken_dg(const jvapi::DriveGroupConfig& dg) {
  if (!members_suit(dg.mode(), dg.physical_drives_map_size()))
    return "DG" + std::to_string(dg.dg_id()) + " of mode " + std::to_string(dg.mode()) + " has " +
           std::to_string(dg.physical_drives_map_size()) + " members";
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // first block, past the last
  for (auto& [id, vd] : dg.virtual_drives_map()) {
    if (vd.block_num() > dg.block_num() || vd.block_offset() > dg.block_num() - vd.block_num())
      return "DG" + std::to_string(dg.dg_id()) + "/VD" + std::to_string(id) + " ends past its DG";
    extents.emplace_back(vd.block_offset(), vd.block_offset() + vd.block_num());
  }
  std::sort(extents.begin(), extents.end());
  for (size_t i = 1; i < extents.size(); ++i)
    if (extents[i].first < extents[i - 1].second) return "DG" + std::to_string(dg.dg_id()) + " has VDs that overlap";
  return {};
}

void check_copy(const jvapi::JolvoConfig& config) {
  if (config.config_ver() != 3 && config.config_ver() != 4) return;
  const std::string unfit = restore::UnfitForStart(config);
  const int server = validate_config(config);
  const bool drives = !config.pd_map_v3().empty();
  if (!unfit.empty() && server == 0 && drives) fail("restore refuses a copy the server starts with: " + unfit);
  if (unfit.empty() && server != 0) fail("restore takes a copy the server's start refuses");
  if (!unfit.empty()) return;
  for (auto& [key, dg] : config.dg_map())
    if (const std::string why = broken_dg(dg); !why.empty()) fail("restore takes a copy where " + why);
}

void check_pick(const std::vector<restore::JolvoConfigInfo>& found, const std::vector<restore::JolvoConfigInfo>& unread) {
  const restore::AutoChoice choice = restore::ChooseCopy(found, unread);
  std::map<std::string, int> disks;
  for (auto* list : {&found, &unread})
    for (auto& c : *list) ++disks[c.Uuid];
  // Narrowed step by step.
  std::vector<size_t> fit;
  for (size_t i = 0; i < found.size(); ++i)
    if (found[i].Unfit.empty()) fit.push_back(i);
  auto keep_best = [&](auto value) {
    auto best = value(found[fit[0]]);
    for (size_t i : fit) best = std::max(best, value(found[i]));
    std::erase_if(fit, [&](size_t i) { return value(found[i]) != best; });
  };
  if (!fit.empty()) keep_best([&](const restore::JolvoConfigInfo& c) { return disks[c.Uuid]; });
  // As many disks carry another UUID with a fit copy: a tie, which takes nothing and names each.
  std::map<std::string, int> tied;
  for (size_t i : fit) tied[found[i].Uuid] = disks[found[i].Uuid];
  if (tied.size() > 1) {
    std::map<std::string, int> named;
    for (auto& [uuid, paths] : choice.tie) named[uuid] = static_cast<int>(paths.size());
    if (choice.pick != -1 || named != tied) fail("does not refuse a tie between configurations as the rule has it");
    if (!choice.newer_not_taken.empty()) fail("names newer copies beside a tie");
    return;
  }
  if (!choice.tie.empty()) fail("names a tie where one configuration has the most disks");
  if (!fit.empty()) {
    keep_best([](const restore::JolvoConfigInfo& c) { return c.Config->config_epoch(); });
    keep_best([](const restore::JolvoConfigInfo& c) { return c.Timestamp; });
  }
  const int want = fit.empty() ? -1 : static_cast<int>(fit[0]);
  if (choice.pick != want) fail("picks copy " + std::to_string(choice.pick) + " where the rule picks " + std::to_string(want));
  std::vector<const restore::JolvoConfigInfo*> newer;
  if (want >= 0)
    for (auto* list : {&found, &unread})
      for (auto& c : *list)
        if (c.Timestamp > found[want].Timestamp) newer.push_back(&c);
  if (newer.size() != choice.newer_not_taken.size()) fail("names another number of newer copies");
  for (size_t i = 0; i < newer.size(); ++i) {
    const auto& [copy, why] = choice.newer_not_taken[i];
    if (copy != newer[i]) fail("names another newer copy");
    if (why.empty() || (!copy->Unfit.empty() && why != copy->Unfit)) fail("says no reason, or another, for a newer copy");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    fuzz::use_machine();
    jolvo_log()->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return -1;
  const size_t copies = data[0] % 9;
  if (size < 1 + 4 * copies) return -1;
  const uint8_t* rest = data + 1 + 4 * copies;
  const size_t rest_size = size - 1 - 4 * copies;
  jvapi::JolvoConfig config;
  const bool parsed = config.ParseFromArray(rest, static_cast<int>(rest_size));
  if (parsed) check_copy(config);

  std::vector<restore::JolvoConfigInfo> found, unread;
  for (size_t i = 0; i < copies; ++i) {
    const uint8_t* c = data + 1 + 4 * i;
    restore::JolvoConfigInfo info;
    info.Devpath = "disk" + std::to_string(i);
    info.Uuid = "uuid-" + std::to_string(c[1] % 4);
    auto message = std::make_shared<jvapi::JolvoConfig>(parsed ? config : jvapi::JolvoConfig());
    message->set_config_epoch(c[2]);
    info.Config = std::move(message);
    info.Timestamp = c[3];
    if (c[0] & 1) {
      info.Unfit = "refused behind a sound header";
      unread.push_back(std::move(info));
    } else {
      if (c[0] & 2) info.Unfit = "unfit";
      found.push_back(std::move(info));
    }
  }
  check_pick(found, unread);
  return 0;
}

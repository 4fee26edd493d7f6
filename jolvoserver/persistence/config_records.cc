// Records copied from the running drives, drive groups and virtual drives, and the metadata copies
// that a save writes to every drive carrying one.
#include <atomic>
#include <ctime>
#include <system_error>

#include "jolvoserver/persistence/jolvo_config.h"
#include "schema/jvapi_constants.h"
#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/task_group.h"
#include "jolvoserver/platform/words.h"
#include "metadata/meta_header.h"
#include "jolvoserver/persistence/unique_id.h"
#include "jolvoserver/platform/errors.h"


namespace {

using jvapi::kVdNqnPrefix;


void copy_running_pd(jvapi::PhysicalDriveConfig& r, const PdView& pd) {
  r.set_dg_id(pd.dg_id);
  r.set_flags(pd.flags);
  r.set_rebuild_pos(pd.rebuild_pos);
  r.set_timeout_ms(pd.timeout_ms);
}

// The drives' copies are shared out to the saving thread and a few job threads, each taking the
// next copy not yet taken; the last non-zero result in list order wins. A woken thread takes far
// longer to come round than a copy takes where the drive answers at once (150 us against 10 us
// on a busy host), and a wake for every drive held the save up; a few threads still keep that
// many drives' writes under way where each waits on its device. A save with one drive wakes none.
constexpr size_t kMetadataThreads = 4;

int run_metadata_jobs(std::vector<std::function<int()>>& jobs) {
  std::vector<int> results(jobs.size(), 0);
  std::atomic<size_t> next{0};
  auto take_copies = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();)
      results[i] = platform_error_as_result("Failed to write a drive's copy of the config", jobs[i]);
    return 0;
  };
  TaskGroup helpers;
  try {
    for (size_t t = 1; t < kMetadataThreads && t < jobs.size(); ++t) helpers.add(take_copies);
  } catch (const std::system_error& e) {
    // The saving thread writes what no helper takes.
    jolvo_log()->warn("Metadata copies on fewer threads: {}", e.what());
  }
  take_copies();
  helpers.wait_all();
  int rc = 0;
  for (int r : results)
    if (r != 0) rc = r;
  return rc;
}

}  // namespace

void JolvoConfig::update_pd(const PdView& pd) {
  auto it = msg_.mutable_pd_map_v3()->find(pd.pd_id);
  if (it != msg_.mutable_pd_map_v3()->end()) copy_running_pd(it->second, pd);
}

void JolvoConfig::save_pd_slot(const PdView& pd) {
  auto it = msg_.mutable_pd_map_v3()->find(pd.pd_id);
  if (it == msg_.mutable_pd_map_v3()->end()) return;
  it->second.set_backup_slot_domain(static_cast<uint32_t>(pd.slot_bdf >> 24));
  it->second.set_backup_slot_bdf(static_cast<uint32_t>(pd.slot_bdf & 0xFFFFFF));
}

jvapi::DriveGroupConfig* JolvoConfig::add_dg(jvapi::DriveGroupMode mode, jvapi::DriveGroupInitType init_type,
                                             const std::vector<PdView>& members, uint64_t blocks,
                                             bool redundant) {
  auto& dgs = *msg_.mutable_dg_map();
  int dg_id = 0;
  while (dgs.contains(dg_id)) ++dg_id;

  jvapi::DriveGroupConfig& r = dgs[dg_id];
  r.set_uuid(generate_unique_id(UID_KIND_DG));
  r.set_dg_id(dg_id);
  r.set_mode(mode);
  r.set_block_num(blocks);
  bool any_blk = false;
  for (const auto& m : members) any_blk = any_blk || m.blk_flag;
  r.set_rebuild_speed(any_blk ? jvapi::RBS_LOW : jvapi::RBS_HIGH);
  r.set_init_type(init_type);
  if (!redundant || init_type == jvapi::DGIT_FORCE_CLEAN) {
    r.set_flags(jvapi::DGF_SKIP_HEAD_STRIPE);
    r.set_sync_pos(~uint64_t{0});
  } else {
    r.set_flags(jvapi::DGF_SKIP_HEAD_STRIPE | jvapi::DGF_INIT);
    r.set_sync_pos(0);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    (*r.mutable_physical_drives_map())[static_cast<int32_t>(i)] = members[i].guid;
    update_pd(members[i]);
  }
  return &r;
}

void JolvoConfig::update_dg(const DgView& dg) {
  jvapi::DriveGroupConfig& r = (*msg_.mutable_dg_map())[dg.dg_id];
  r.set_dg_id(dg.dg_id);
  r.set_flags(dg.flags);
  r.set_rebuild_speed(dg.rebuild_speed);
  r.set_sync_pos(dg.sync_pos);
  r.mutable_physical_drives_map()->clear();
  for (size_t i = 0; i < dg.members.size(); ++i) {
    (*r.mutable_physical_drives_map())[static_cast<int32_t>(i)] = dg.members[i].guid;
    update_pd(dg.members[i]);
  }
}

jvapi::VirtualDriveConfig* JolvoConfig::add_vd(const DgView& dg, uint64_t block_offset, uint64_t block_num) {
  jvapi::DriveGroupConfig& d = (*msg_.mutable_dg_map())[dg.dg_id];
  auto& vds = *d.mutable_virtual_drives_map();
  int vd_id = 0;
  while (vds.contains(vd_id)) ++vd_id;
  jvapi::VirtualDriveConfig& r = vds[vd_id];
  r.set_uuid(generate_unique_id(UID_KIND_VD));
  r.set_dg_id(dg.dg_id);
  r.set_vd_id(vd_id);
  r.set_block_offset(block_offset);
  r.set_block_num(block_num);
  r.set_serial(dg.make_vd_serial ? dg.make_vd_serial(vd_id, block_num) : std::string());
  r.set_model("SER0001");
  r.set_fw_rev("0.01");
  r.set_nqn(kVdNqnPrefix + r.model() + r.serial());
  r.set_cache_dg_vd_id(-1);
  return &r;
}

void JolvoConfig::update_vd_links(const VdView& vd) {
  jvapi::VirtualDriveConfig& r = (*(*msg_.mutable_dg_map())[vd.dg_id].mutable_virtual_drives_map())[vd.vd_id];
  r.set_cache_dg_vd_id(vd.cache_vd ? static_cast<int32_t>((static_cast<uint32_t>(vd.cache_vd->first) << 16) |
                                                          static_cast<uint32_t>(vd.cache_vd->second & 0xFFFF))
                                   : -1);
  r.set_exported(vd.exported);
}

int JolvoConfig::write_pd_metadata_job(const PdView& pd, const uint8_t* header, const std::string& config) {
  int rc = pd.write_metadata(META_REGION_HEADER, header, kMetaHeaderSize);
  if (rc < 0) {
    jolvo_log()->error("Failed to write meta header to PD{} ", pd.pd_id);
    return rc;
  }
  rc = pd.write_metadata(META_REGION_CONFIG, config.data(), static_cast<uint32_t>(config.size()));
  if (rc >= 0) jolvo_log()->debug("PD{}: metadata updated successfully", pd.pd_id);
  else jolvo_log()->error("Failed to write config to PD{} ", pd.pd_id);
  return rc;
}

int JolvoConfig::write_metadata_copies(const PdViewMap& pd_map, const std::string& bytes) {
  // Checked before any header goes out: a new header over an old copy would invalidate every
  // drive's last good copy.
  if (bytes.size() > kMetaConfigMaxSize) {
    jolvo_log()->error("Config of {} bytes exceeds the metadata region of {} bytes; no drive copy written",
                        bytes.size(), kMetaConfigMaxSize);
    return kErrTooLarge;
  }
  const MetaHeaderBytes header =
      build_meta_header(msg_.uuid_low(), msg_.uuid_high(), static_cast<uint64_t>(std::time(nullptr)),
                        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::vector<std::function<int()>> jobs;
  for (const auto& [guid, pd] : pd_map) {
    if (pd.pd_type == jvapi::PDT_FAKE || !is_pd_state_usable(pd.state) || (pd.flags & jvapi::PDF_NO_METADATA) ||
        !pd.write_metadata)
      continue;
    jobs.push_back([&pd, &header, &bytes] { return write_pd_metadata_job(pd, header.data(), bytes); });
  }
  int rc = run_metadata_jobs(jobs);
  if (rc < 0) jolvo_log()->error("Failed to write config to metadata");
  return rc;
}

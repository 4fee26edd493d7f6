/*
 * Turns the virtual drives of a drive group into disks of the kernel driver and keeps the group's
 * block counts in step with them. create_vd checks a config record and adds the VD to the group's
 * map; start_vd then builds the driver's fixed-size record and sends it, while resume_vd and
 * stop_vd act just on a VD marked `started`. The disk's path is looked up by NQN when needed and
 * forgotten on start and stop. A VD may use another as its stripe cache: the two point at each
 * other, and the mapping over them is driven through dmsetup commands.
 */
#include "jolvoserver/storage/virtual_drive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_exec.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/raid_levels.h"
#include "port/os/device.h"
#include "port/os/file.h"
#include "port/os/types.h"
#include "port/os/volume.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Fills a fixed text field of the driver record: spaces first, then the text over them, with no
// terminating zero. "1.0" in an eight-byte field becomes 1.0 and five spaces; longer text is cut
// at the field's end.
template <size_t N>
void put_padded(char (&at)[N], const std::string& text) {
  std::memset(at, ' ', N);
  std::memcpy(at, text.data(), std::min(text.size(), N));
}

// Empty means that no path is stored, "N/A" that a lookup found no disk. Both have to count as
// unresolved, since refresh_dev_path can store "N/A".
bool no_path(const std::string& p) { return p.empty() || p == "N/A"; }

}  // namespace

int stripe_cache_dm_remove(const std::string&) { return kErrOpNotSupp; }

// Copies the record's values and the group's id and works out the driver key once: group 1 and VD
// 3 give 1 * 65536 + 3 = 65539. Nothing is sent to the driver here, and the group must outlive the
// VD, which keeps a plain pointer to it.
JolvoVirtualDrive::JolvoVirtualDrive(JolvoDriveGroup* dg_, const jvapi::VirtualDriveConfig& record)
    : dg(dg_),
      dg_id(dg_->dg_id),
      vd_id(record.vd_id()),
      key(vd_key(dg_->dg_id, record.vd_id())),
      block_offset(record.block_offset()),
      block_num(record.block_num()),
      nqn(record.nqn()),
      model(record.model()),
      serial(record.serial()),
      fw_rev(record.fw_rev()),
      handle(dg_->storage.driver),
      uuid(record.uuid()),
      exported(record.exported()) {}

// Holds the cache's ids rather than its pointer, so the view does not depend on how long the cache
// VD lives.
VdView JolvoVirtualDrive::view() const {
  VdView v;
  v.dg_id = dg_id;
  v.vd_id = vd_id;
  v.exported = exported;
  if (cache_vd) v.cache_vd = std::make_pair(cache_vd->dg_id, cache_vd->vd_id);
  return v;
}

// Sends no destroy request; that is stop_vd's work, and warn_destroying_running_vd only logs.
JolvoVirtualDrive::~JolvoVirtualDrive() = default;

// Writes kVdCreateRecordSize bytes to `r`, or nothing when the serial cannot be read. The values
// follow the group's state and members at the moment of the call, so start_vd builds the record
// anew for each request.
bool JolvoVirtualDrive::fill_create_record(uint8_t* r) const {
  uint64_t v = 0;
  try {
    size_t used = 0;
    v = std::stoull(serial, &used, 16);
    // stoull stops quietly at the first character that is no hex digit, so "12xy" would pass as
    // 0x12. An empty text or a number beyond 64 bits makes it throw by itself.
    if (used != serial.size()) throw std::invalid_argument("invalid stoull argument");
  } catch (const std::exception& e) {
    jolvo_log()->error("DG{}: VD{} serial {}: {}", dg_id, vd_id, serial, e.what());
    return false;
  }
  // Zeroing clears the reserved bytes and also ends the NQN, which is copied below without a
  // terminator.
  VdCreateRecord rec{};
  rec.block_offset = block_offset;
  rec.block_num = block_num;
  rec.dg_id = static_cast<uint32_t>(dg_id);
  rec.vd_id = static_cast<uint32_t>(vd_id);
  const int s = dg->state;
  // Resynchronising counts as ready here, whereas resume_vd sends 0 for that state.
  rec.ready = (s == jvapi::DGS_OPTIMAL || s == jvapi::DGS_INIT || s == jvapi::DGS_RESYNC) ? 1 : 0;
  const RaidLevel* level = dg->level();
  const int data = dg->data_drive_count();
  const LargestTransfer transfer =
      level ? level->largest_transfer(static_cast<int>(dg->members.size()), data) : LargestTransfer{};
  rec.max_transfer_kib = transfer.kib;
  // RAID5 over five drives has four data drives and sends 3.
  rec.data_drives_less_one = level && level->parity_drives > 0 ? static_cast<uint32_t>(data - 1) : 0;
  std::memcpy(rec.nqn, nqn.data(), std::min(nqn.size(), sizeof rec.nqn - 1));
  put_padded(rec.model, model);
  put_padded(rec.serial, serial);
  put_padded(rec.fw_rev, fw_rev);
  // The serial's number is spread over both ids: 0123456789ABCDEF puts 01 23 45 at the end of
  // `head` and 67 89 AB CD EF at the end of `eui`. id16 joins the two and carries all eight bytes;
  // id8 is `eui` alone and lacks the top three.
  const uint8_t eui[8] = {0x65,
                          0xA1,
                          0xD3,
                          static_cast<uint8_t>(v >> 32),
                          static_cast<uint8_t>(v >> 24),
                          static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
  const uint8_t head[8] = {0x00, 0xAB, 0xCD, 0xEF, 0x00, static_cast<uint8_t>(v >> 56),
                           static_cast<uint8_t>(v >> 48), static_cast<uint8_t>(v >> 40)};
  std::memcpy(rec.id16, head, 8);
  std::memcpy(rec.id16 + 8, eui, 8);
  std::memcpy(rec.id8, eui, 8);
  rec.max_transfer_exponent = transfer.exponent;
  rec.redundant = level && level->redundant ? 1 : 0;
  rec.zero = 0;
  rec.no_forced_dblfwd = dg->dblfwd_forced ? 0 : 1;
  std::memcpy(r, &rec, sizeof rec);
  return true;
}

// start_vd and resume_vd turn false into a return of 0, so a group that cannot serve now means a
// skip, not an error.
bool JolvoVirtualDrive::group_serves(const char* verb) const {
  if (!is_dg_state_active(dg->state)) {
    jolvo_log()->warn("DG{}: Cannot {} VD{} in state {}", dg_id, verb, vd_id, dg_state_to_string(dg->state));
    return false;
  }
  // A zero-initialising group gets its VDs at the next relaunch after the initialisation.
  if (dg->flags & jvapi::DGF_ZERO_INIT) {
    jolvo_log()->info("DG{}: Skip {} VD{} in state {}(ZERO)", dg_id, verb, vd_id, dg_state_to_string(dg->state));
    return false;
  }
  return true;
}

// A return of 0 does not prove that the VD runs: it also covers a VD started before and a group
// that does not serve. Callers that need to know must look at `started`, which is set only once
// the driver has accepted the record, so a failed start can be repeated.
int JolvoVirtualDrive::start_vd() {
  auto log = jolvo_log();
  log->info("DG{}: Start VD{} start", dg_id, vd_id);
  if (started) {
    log->warn("DG{}: VD{} already started", dg_id, vd_id);
    return 0;
  }
  if (!group_serves("start")) return 0;
  std::array<uint8_t, kVdCreateRecordSize> record{};
  if (!fill_create_record(record.data())) return kErrInvalid;
  int rc = ioctl_vd_create(handle, record.data());
  if (rc != 0) {
    log->error("DG{}: Can not start VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  // With no stored path, the next get_dev_path looks up the disk that this start brought up.
  dev_path.clear();
  started = true;
  log->info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
  return 0;
}

int JolvoVirtualDrive::stop_vd() {
  auto log = jolvo_log();
  log->info("DG{}: Stop VD{} start", dg_id, vd_id);
  if (!started) {
    log->warn("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  int rc = ioctl_vd_destroy(handle, key);
  // On failure `started` and the path stay, so that a later call sends the destroy request again.
  if (rc != 0) {
    log->error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  // The path named the disk that has just gone; get_dev_path would go on returning it without a
  // check.
  dev_path.clear();
  started = false;
  log->info("DG{}: Stop VD{} end", dg_id, vd_id);
  return 0;
}

int JolvoVirtualDrive::resume_vd() {
  auto log = jolvo_log();
  log->debug("DG{}: Resume VD{} start", dg_id, vd_id);
  if (!started) {
    log->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  if (!group_serves("resume")) return 0;
  // The flag travels in bit 32, above the 32-bit key. VD 3 of group 1 sends 0x100010003 when the
  // group is optimal and 0x10003 when it is resynchronising or in another active state.
  const uint64_t flag = (dg->state == jvapi::DGS_OPTIMAL || dg->state == jvapi::DGS_INIT) ? 1 : 0;
  int rc = ioctl_vd_resume(handle, key | (flag << 32));
  if (rc != 0) {
    log->error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, rc);
    return rc;
  }
  log->debug("DG{}: Resume VD{} end", dg_id, vd_id);
  return 0;
}

// A VD is only as healthy as its cache: a cache state other than optimal wins, and otherwise the
// group's own state counts.
jvapi::DriveGroupState JolvoVirtualDrive::get_vd_state() const {
  if (cache_vd) {
    auto s = cache_vd->get_vd_state();
    if (s != jvapi::DGS_OPTIMAL) return s;
  }
  return dg->state;
}

// A stored path is returned unchecked. A path found by lookup is not kept, as the method is const;
// refresh_dev_path does that.
std::string JolvoVirtualDrive::get_dev_path() const {
  if (!no_path(dev_path)) return dev_path;
  std::string name;
  get_vd_physical_drive_name(nqn, name);
  return name.empty() ? "N/A" : name;
}

void JolvoVirtualDrive::refresh_dev_path() {
  if (no_path(dev_path)) dev_path = get_dev_path();
}

std::string JolvoVirtualDrive::mapper_name() const {
  return "dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id);
}

// The cache role is tested first, so a VD that serves as a cache shows no path of its own. For a
// VD with neither role, `stored` avoids the lookup and may give an empty text or "N/A".
std::string JolvoVirtualDrive::get_display_path(bool stored) const {
  if (cached_vd) return "= Stripe Cache =";
  if (cache_vd) return started && stripe_cache_active ? "/dev/mapper/" + mapper_name() : "";
  return stored ? dev_path : get_dev_path();
}

void JolvoVirtualDrive::warn_destroying_running_vd() const {
  if (started) jolvo_log()->error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

// On success the caller owns the handle and must close it. Sharing for read and write lets the
// open succeed while others hold the disk open in the same way.
bool JolvoVirtualDrive::open_disk(void*& file) const {
  const std::string path = get_dev_path();
  file = os::CreateFileA(path, os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                         os::OPEN_EXISTING, 0);
  if (file == os::INVALID_HANDLE_VALUE || file == nullptr) {
    jolvo_log()->debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, dg_id, vd_id,
                       os::GetLastError());
    return false;
  }
  return true;
}

// Deletes the partition layout of the VD's disk. It is best effort: a missing disk or a refused
// request is logged and the caller is not told.
void JolvoVirtualDrive::CleanVirtualDisk() {
  void* file = nullptr;
  if (!open_disk(file)) return;
  uint32_t returned = 0;
  if (!os::DeviceIoControl(file, os::IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr))
    jolvo_log()->debug("Clean VD failed. LastError={}", os::GetLastError());
  os::CloseHandle(file);
}

// Like CleanVirtualDisk, it reports failure only in the log, so the cache setting must not be
// taken as certain afterwards.
void JolvoVirtualDrive::enable_write_back_cache() {
  void* file = nullptr;
  if (!open_disk(file)) return;
  // DISK_CACHE_INFORMATION: ParametersSavable, ReadCacheEnabled, WriteCacheEnabled, the rest zero.
  std::array<uint8_t, 24> info{};
  info[0] = 1;
  info[1] = 1;
  info[2] = 1;
  uint32_t returned = 0;
  if (!os::DeviceIoControl(file, os::IOCTL_DISK_SET_CACHE_INFORMATION, info.data(), info.size(), nullptr, 0,
                           &returned, nullptr))
    jolvo_log()->debug("Enable disk wb failed. LastError={}", os::GetLastError());
  os::CloseHandle(file);
}

// Stacks the stripe cache mapping over this VD and its cache. Both must be started, because the
// mapping is built from their disk paths, which may take a while to appear: six attempts with a
// second between them wait about five seconds before kErrNoDevice. A failing write or command ends
// the loop at once.
int JolvoVirtualDrive::setup_stripe_cache(bool clear_head) {
  auto log = jolvo_log();
  if (!cache_vd) {
    log->error("BUG: cache_vd not set while setting up stripe-cache");
    return kErrInvalid;
  }
  if (!started) {
    log->error("BUG: VD not started while setting up stripe-cache");
    return kErrInvalid;
  }
  if (!cache_vd->started) {
    log->error("BUG: Cache VD not started while setting up stripe-cache");
    return kErrInvalid;
  }
  // Has to come before the head is written, or a repeated call would overwrite the start of a
  // cache in use.
  if (stripe_cache_active) return 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt) sleep_seconds(1);
    // "N/A" names no disk: never a file to write or a device to stack.
    const std::string cache_path = cache_vd->get_dev_path(), path = get_dev_path();
    if (no_path(cache_path) || no_path(path)) continue;
    if (clear_head) {
      int rc = write_file_at(cache_path, 0, 4096);
      if (rc < 0) return rc;
    }
    char table[512];
    // Device mapper counts in sectors of 512 bytes and a block here has 4096, hence the factor 8:
    // a VD of 100 blocks gives a length of 800.
    std::snprintf(table, sizeof table, "0 %lu stripecache %d %s %s 0", static_cast<unsigned long>(block_num * 8),
                  dg->data_drive_count(), path.c_str(), cache_path.c_str());
    std::string out;
    int rc = os_exec("dmsetup create " + mapper_name() + " --table \"" + table + "\"", out);
    if (rc < 0) {
      log->error("Failed to add stripe cache: {}", rc);
      return rc;
    }
    stripe_cache_active = true;
    return 0;
  }
  return kErrNoDevice;
}

// Returns 0 when nothing holds the mapping open and kErrBusy when something does or when the
// answer cannot be read, so that doubt counts as use.
int JolvoVirtualDrive::check_vd_mapper() {
  auto log = jolvo_log();
  log->debug("DG{}: Checking VD{}", dg_id, vd_id);
  if (!started) {
    log->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  // The mapping is named after the VD that has the cache, so a call on the cache itself must ask
  // through its partner.
  const JolvoVirtualDrive* owner = cache_vd ? this : cached_vd;
  if (!owner || !owner->stripe_cache_active) return 0;
  std::string out;
  int rc = os_exec("dmsetup info -c -o open --noheadings /dev/mapper/" + owner->mapper_name(), out);
  if (rc < 0 || out.empty() || !std::isdigit(static_cast<unsigned char>(out[0]))) return kErrBusy;
  try {
    return std::stol(out) == 0 ? 0 : kErrBusy;
  } catch (const std::exception&) {
    return kErrBusy;
  }
}

// Only starts the flush; get_flush_progress tells how far it is.
int JolvoVirtualDrive::start_cache_flush() {
  std::string out;
  int rc = os_exec("dmsetup message /dev/mapper/" + mapper_name() + " 0 cleaner", out);
  if (rc < 0) {
    jolvo_log()->error("Failed to start flushing stripe cache: {}", rc);
    return rc;
  }
  return 0;
}

// Gives the flushed share from 0 to 1, and 1.0 for a VD without a cache, which has nothing to
// flush. On an error `progress` keeps its former value.
int JolvoVirtualDrive::get_flush_progress(double& progress) {
  auto log = jolvo_log();
  if (!cache_vd) {
    progress = 1.0;
    return 0;
  }
  std::string out;
  int rc = os_exec("dmsetup status /dev/mapper/" + mapper_name(), out);
  if (rc < 0) {
    log->debug("Failed to check flush progress: {}", rc);
    return rc;
  }
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    // Splits at each single space, so two spaces in a row would yield an empty field and shift the
    // ones behind it.
    size_t sp = out.find(' ', start);
    fields.push_back(out.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (fields.size() < 6) {
    log->debug("Failed to parse progress string");
    return kErrInvalid;
  }
  double total = 0, clean = 0;
  try {
    // With 200 in field 4 and 50 in field 5 the progress is 50 / 200 = 0.25. A field that does not
    // start with a number makes stod throw.
    total = std::stod(fields[4]);
    clean = std::stod(fields[5]);
  } catch (const std::exception&) {
    log->debug("Failed to parse progress string");
    return kErrInvalid;
  }
  // Keeps the division below from yielding infinity or NaN.
  if (total == 0) {
    log->debug("Failed to parse total dirty blocks");
    return kErrInvalid;
  }
  progress = clean / total;
  return 0;
}

// With `wait_flushed` the call never blocks: it returns kErrAgain until the flush is complete, and
// the caller has to ask again. `progress` may be null, and it is left untouched when no stripe
// cache is active.
int JolvoVirtualDrive::remove_stripe_cache(bool wait_flushed, double* progress) {
  if (!stripe_cache_active) return 0;
  if (wait_flushed) {
    double p = 0;
    int rc = get_flush_progress(p);
    if (progress) *progress = p;
    if (rc < 0) return rc;
    // An exact comparison works here, since equal counts divide to exactly 1.0.
    if (p != 1.0) return kErrAgain;
  }
  int rc = stripe_cache_dm_remove(mapper_name());
  if (rc < 0) {
    jolvo_log()->error("Failed to remove stripe cache: {}", rc);
    return rc;
  }
  stripe_cache_active = false;
  return 0;
}

// --- the DG's side

JolvoVirtualDrive* JolvoDriveGroup::create_vd(const jvapi::VirtualDriveConfig& r) {
  auto log = jolvo_log();
  const int vd = r.vd_id();
  log->info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id, vd, vd, r.block_num(),
            r.block_num() * 4096);
  auto within = [](const std::string& s, size_t max) { return !s.empty() && s.size() <= max; };
  // The limits are the record's field sizes; the NQN gets one byte less than its 223 for the
  // terminating zero. Refusing longer texts here means that fill_create_record has nothing to cut.
  if (!within(r.nqn(), 222) || !within(r.model(), 40) || !within(r.serial(), 20) || !within(r.fw_rev(), 8)) {
    log->error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // A new VD must begin where the used space ends, which leaves no gap and no overlap between VDs
  // added in turn.
  if (r.block_offset() != used_block_num) {
    log->error("DG{}: VD{} block offset {} != {}", dg_id, vd, r.block_offset(), used_block_num);
    return nullptr;
  }
  if (vds.count(vd)) {
    log->error("DG{}: VD{} exists already", dg_id, vd);
    return nullptr;
  }
  // Must precede the subtraction below, as the unsigned free count would wrap around.
  if (r.block_num() > free_block_num) {
    log->error("DG{}: VD{} of {} blocks exceeds the {} free", dg_id, vd, r.block_num(), free_block_num);
    return nullptr;
  }
  // Built in place inside the map, because a VD can be neither copied nor moved.
  auto [it, inserted] = vds.try_emplace(vd, this, r);
  log->info("VD{}: offb {} lenb {}", vd, r.block_offset(), r.block_num());
  free_block_num -= r.block_num();
  used_block_num += r.block_num();
  highest_vd_id = std::max(highest_vd_id, vd);
  log->info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id, vd, dg_id, free_block_num,
            free_block_num * 4096);
  return &it->second;
}

int JolvoDriveGroup::delete_vd(int vd_id) {
  auto log = jolvo_log();
  log->info("DG{}: Delete VD{} start", dg_id, vd_id);
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    log->error("DG{}: Can not remove nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  // The size is read from the VD, so the counts have to be settled before the erase.
  used_block_num -= it->second.block_num;
  free_block_num += it->second.block_num;
  highest_vd_id -= 1;
  // The stripe-cache partner must not keep pointing at the VD that goes.
  it->second.unlink_stripe_cache();
  // unlink_stripe_cache cuts just the link from a VD to its own cache. When the VD being deleted
  // is itself a cache, its partner has to make the call, or the partner's `cache_vd` would dangle.
  if (JolvoVirtualDrive* backend = it->second.cached_vd) backend->unlink_stripe_cache();
  vds.erase(it);
  log->info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id, vd_id, free_block_num * 4096);
  return 0;
}

JolvoVirtualDrive* JolvoDriveGroup::find_vd(int vd_id) {
  auto it = vds.find(vd_id);
  return it == vds.end() ? nullptr : &it->second;
}

// Walks from the highest id down, and the first VD that begins at or before the block decides.
// This relies on higher ids lying at higher offsets. With VDs over blocks 0-9 and 10-29, block 9
// passes over the second and hits the first, while block 30 lies past the second's end and gives
// null.
JolvoVirtualDrive* JolvoDriveGroup::find_vd_by_block(uint64_t block) {
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    auto& vd = it->second;
    if (vd.block_offset > block) continue;
    return block < vd.block_offset + vd.block_num ? &vd : nullptr;
  }
  return nullptr;
}

int JolvoDriveGroup::stop_vd_by_id(int vd_id) {
  if (auto* vd = find_vd(vd_id)) return vd->stop_vd();
  jolvo_log()->error("DG{}: Can not stop nonexistent VD{}", dg_id, vd_id);
  return -1;
}

int JolvoDriveGroup::check_vd(int vd_id) {
  if (auto* vd = find_vd(vd_id)) return vd->check_vd_mapper();
  jolvo_log()->error("DG{}: Can not check nonexistent VD{}", dg_id, vd_id);
  return -1;
}

// Takes bytes and returns blocks, rounded up to a full row over the data drives. Four data drives
// make a unit of 16384 bytes, so 10000 bytes become 4 blocks and 16385 become 8. The lower bound
// of 1 avoids dividing by zero.
uint64_t JolvoDriveGroup::align_vd_size(uint64_t size_bytes) const {
  const uint32_t unit = static_cast<uint32_t>(std::max(data_drive_count(), 1)) * 4096u;
  uint64_t aligned = (size_bytes + unit - 1) / unit * unit;
  if (aligned != size_bytes) jolvo_log()->info("Align VD size from {} bytes to {} bytes", size_bytes, aligned);
  return aligned / 4096;
}

// Hashes mode, member GUIDs, VD id and size with 64-bit FNV-1a, so the same inputs in the same
// member order give the same serial. The 16 hex digits fit the 20-byte serial field and can be
// read back by fill_create_record.
std::string JolvoDriveGroup::make_vd_serial(int vd_id, uint64_t blocks) const {
  std::string text = std::to_string(static_cast<int>(mode));
  for (auto& pd : members) text += pd->guid;
  text += std::to_string(vd_id);
  text += std::to_string(blocks);
  uint64_t h = 0xCBF29CE484222325ull;
  // The unsigned type keeps bytes above 0x7F from being sign-extended into the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llX", static_cast<unsigned long long>(h));
  return out;
}

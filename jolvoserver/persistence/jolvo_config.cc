#include "jolvoserver/persistence/jolvo_config.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/persistence/unique_id.h"
#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/os_files.h"
#include "jvapi_text.h"
#include "port/os/types.h"
#include "jolvoserver/platform/errors.h"

namespace {

// read_file_content's result for a file that is not there: a negated Windows error, not errno.
constexpr int kNoSuchFile = -static_cast<int>(os::ERROR_FILE_NOT_FOUND);

// The C run-time's text for a failed file call's Windows error number, as its own mapping of
// that number to an errno value gives it.
std::string crt_error_text(uint32_t error) {
  int e = EINVAL;
  switch (error) {
    case os::ERROR_FILE_NOT_FOUND:
    case os::ERROR_PATH_NOT_FOUND:
    case os::ERROR_INVALID_NAME: e = ENOENT; break;
    case os::ERROR_TOO_MANY_OPEN_FILES: e = EMFILE; break;
    case os::ERROR_ACCESS_DENIED:
    case os::ERROR_SHARING_VIOLATION:
    case os::ERROR_LOCK_VIOLATION: e = EACCES; break;
    case os::ERROR_INVALID_HANDLE: e = EBADF; break;
    case os::ERROR_NOT_ENOUGH_MEMORY:
    case os::ERROR_OUTOFMEMORY: e = ENOMEM; break;
    case os::ERROR_DISK_FULL: e = ENOSPC; break;
    case os::ERROR_BROKEN_PIPE: e = EPIPE; break;
    case os::ERROR_DIR_NOT_EMPTY: e = ENOTEMPTY; break;
    case os::ERROR_ALREADY_EXISTS:
    case os::ERROR_FILE_EXISTS: e = EEXIST; break;
    default: break;
  }
  return std::strerror(e);
}

// The file as it stood before an upgrade of layout `layout` rewrites it, beside it, so that a
// faulty upgrade can be undone by hand. One copy per layout; a later upgrade of the same layout
// (a restored old copy) replaces it.
void keep_pre_upgrade_copy(const std::string& path, const std::string& bytes, uint32_t layout) {
  const std::string copy = path + ".v" + std::to_string(layout);
  if (write_file_content(copy, bytes) < 0)
    jolvo_log()->error("Failed to keep the config of layout {} as {}", layout, copy);
  else
    jolvo_log()->info("Config of layout {} kept as {}", layout, copy);
}

}  // namespace

std::shared_ptr<JolvoConfig> JolvoConfig::load(const std::string& path, const ConfigRules& rules) {
  const int64_t running = parse_running_version();
  if (running < 0) return nullptr;

  std::string bytes;
  int rc = read_file_content(path, bytes, false);
  if (rc < 0 && rc != kNoSuchFile) {
    jolvo_log()->error("Failed to open config file {}: {}", path, crt_error_text(static_cast<uint32_t>(-rc)));
    return nullptr;
  }
  auto config = std::make_shared<JolvoConfig>(path);
  jvapi::JolvoConfig& m = config->msg_;

  if (rc == kNoSuchFile || bytes.empty()) {
    m.set_config_ver(CURRENT_CONFIG_VER);
    m.set_jolvo_ver(static_cast<uint64_t>(running));
    m.set_config_epoch(0);
    m.set_uuid_low(random_uuid_half());
    m.set_uuid_high(random_uuid_half());
    if (rc == kNoSuchFile) {
      config->save();
    } else {
      // Emptied by accident, the file's drives still hold the configuration: keep the file as it
      // is until a change must be saved, so that nothing is lost before it is restored.
      config->empty_file_kept_ = true;
      config->convert_legacy_sed_keys();  // as the save of a missing file does: the same message either way
      jolvo_log()->error("Config file {} is empty: starting with no configuration; \"jolvoctl restore config\" "
                         "brings it back from the drives",
                         path);
    }
  } else {
    // Texts that are not UTF-8 (a legacy SED key among them) are read as they stand: the key is
    // protected below and the save repairs the others.
    if (!jvapi::parse_lenient(m, bytes)) {
      jolvo_log()->error("Invalid Jolvo config file: {}", path);
      return nullptr;
    }
    // Every save raises the epoch, and restore ranks the drives' copies by it: one that cannot grow
    // would wrap to 0 at the next save and rank every later copy below the old ones.
    if (m.config_epoch() == UINT64_MAX) {
      jolvo_log()->error("Invalid Jolvo config file {}: config_epoch {} cannot grow", path, m.config_epoch());
      return nullptr;
    }
    if (!jvapi::wire_texts_valid(m.GetDescriptor(), bytes))
      jolvo_log()->warn("Config file {} holds texts that are not UTF-8", path);
    // The key map is the only source of SED keys; a record's copy is for the running drive.
    for (auto& [id, pd] : *m.mutable_pd_map_v3()) pd.clear_sed_key();
    for (auto& [guid, pd] : *m.mutable_pd_map()) pd.clear_sed_key();
    config->convert_legacy_sed_keys();
    // Repaired here rather than at the next save, so that a text is served as it will be stored.
    if (int fixed = config->repair_texts(); fixed > 0)
      jolvo_log()->warn("Replaced invalid UTF-8 in {} configuration texts", fixed);

    if (m.config_ver() < CURRENT_CONFIG_VER) {
      jolvo_log()->info("Detected config of previous version; upgrade config...");
      const uint32_t stored = m.config_ver();
      if (!config->upgrade_config_version()) {
        jolvo_log()->error("Failed to upgrade config from version {} to {}", stored, CURRENT_CONFIG_VER);
        return nullptr;
      }
      m.set_config_ver(CURRENT_CONFIG_VER);
      config->give_missing_uuid();
      keep_pre_upgrade_copy(path, bytes, stored);
      config->save();
      jolvo_log()->info("JOLVO config upgrade done");
    } else if (m.config_ver() > CURRENT_CONFIG_VER) {
      jolvo_log()->error("Detected config of newer version; abort...");
      return nullptr;
    } else {
      config->give_missing_uuid();
    }

    if (m.jolvo_ver() < static_cast<uint64_t>(running)) {
      const uint64_t stored = m.jolvo_ver();
      jolvo_log()->info("Detected old Jolvo version {}; upgrade Jolvo version to v{}...", format_version(stored),
                         format_version(static_cast<uint64_t>(running)));
      if (!config->upgrade_running_version(rules)) {
        jolvo_log()->error("Failed to upgrade running version from {} to {}", format_version(stored),
                            std::string(kJolvoBuildVersion));
        return nullptr;
      }
      m.set_jolvo_ver(static_cast<uint64_t>(running));
      config->save();
      jolvo_log()->info("JOLVO running version upgrade done");
    }
  }
  config->clear_unknown_pd_flags();
  jolvo_log()->info("Config UUID: {}", config->uuid_string());
  return config;
}

void JolvoConfig::clear_unknown_pd_flags() {
  uint32_t known = 0;
  const google::protobuf::EnumDescriptor* bits = jvapi::PhysicalDriveFlag_descriptor();
  for (int i = 0; i < bits->value_count(); ++i) known |= static_cast<uint32_t>(bits->value(i)->number());
  for (auto& [id, pd] : *msg_.mutable_pd_map_v3()) {
    const uint32_t unknown = pd.flags() & ~known;
    if (unknown == 0) continue;
    // A bit no version of ours sets says nothing of the drive; its known bits still stand.
    jolvo_log()->warn("PD{} record has unknown flag bits {:#x} (flags {:#x}); cleared", id, unknown, pd.flags());
    pd.set_flags(pd.flags() & known);
  }
}

void JolvoConfig::give_missing_uuid() {
  if (msg_.uuid_low() != 0 || msg_.uuid_high() != 0) return;
  msg_.set_uuid_low(random_uuid_half());
  msg_.set_uuid_high(random_uuid_half());
  uuid_given_ = true;
  jolvo_log()->warn("Config has no UUID; given {}", uuid_string());
}

bool JolvoConfig::adopt_uuid(size_t expected, const std::vector<std::pair<uint64_t, uint64_t>>& read) {
  if (!uuid_given_) return false;
  const std::string drawn = uuid_string();
  auto keep = [&](const std::string& why) {
    jolvo_log()->warn("Config has no UUID; keeping the drawn {}: {}", drawn, why);
    return false;
  };
  // A lone header may be a drive of another machine: it speaks for this one only with a majority.
  if (read.size() * 2 <= expected)
    return keep(fmt::format("{} of the {} drives that hold a copy gave a header", read.size(), expected));
  const auto [low, high] = read.front();
  for (const auto& uuid : read)
    if (uuid != read.front())
      return keep(fmt::format("the drives' headers disagree ({} and {})", ::uuid_string(low, high),
                              ::uuid_string(uuid.first, uuid.second)));
  // Copies written while the file had no UUID carry none: they are this configuration's already.
  if (low == 0 && high == 0) return keep("the drives' headers carry no UUID");
  msg_.set_uuid_low(low);
  msg_.set_uuid_high(high);
  // The drawn one named no drive: a copy with a zero UUID is no longer taken for this one's.
  uuid_given_ = false;
  jolvo_log()->warn("Config has no UUID; adopted {}, which every drive's copy carries, in place of {}", uuid_string(),
                    drawn);
  return true;
}

std::string JolvoConfig::uuid_string() const { return ::uuid_string(msg_.uuid_low(), msg_.uuid_high()); }

// The drives' SED keys ride in the records only while the server runs; never written or counted.
template <typename F>
auto JolvoConfig::without_record_keys(F&& body) {
  std::map<int32_t, std::string> v3_keys;
  std::map<std::string, std::string> old_keys;
  for (auto& [id, pd] : *msg_.mutable_pd_map_v3())
    if (!pd.sed_key().empty()) v3_keys[id] = std::move(*pd.mutable_sed_key()), pd.clear_sed_key();
  for (auto& [guid, pd] : *msg_.mutable_pd_map())
    if (!pd.sed_key().empty()) old_keys[guid] = std::move(*pd.mutable_sed_key()), pd.clear_sed_key();
  auto result = body();
  for (auto& [id, key] : v3_keys) (*msg_.mutable_pd_map_v3())[id].set_sed_key(std::move(key));
  for (auto& [guid, key] : old_keys) (*msg_.mutable_pd_map())[guid].set_sed_key(std::move(key));
  return result;
}

bool JolvoConfig::serialize(std::string* out, std::string* copies) {
  if (copies) copies->clear();
  return without_record_keys([&] {
    auto write = [&](std::string* to) {
      if (msg_.ByteSizeLong() > static_cast<size_t>(INT_MAX)) return false;
      to->clear();
      google::protobuf::io::StringOutputStream stream(to);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      return msg_.SerializeToCodedStream(&coded) && !coded.HadError();
    };
    bool ok = write(out);
    // A text that is not UTF-8 would make the file unreadable to a strict reader. Checked on the
    // bytes: walking the message itself rebuilds every map it reaches. An earlier-form key the
    // host would not protect stays as its bytes (the load reads them leniently).
    if (ok && !jvapi::wire_texts_valid(msg_.GetDescriptor(), *out)) {
      if (int fixed = repair_texts(); fixed > 0) {
        jolvo_log()->warn("Replaced invalid UTF-8 in {} configuration texts", fixed);
        ok = write(out);
      }
      // The drive copies' readers (the server's copy check, the client's restore) are strict.
      if (ok && copies && !jvapi::wire_texts_valid(msg_.GetDescriptor(), *out))
        ok = without_unreadable_legacy_keys([&] { return write(copies); });
    }
    return ok;
  });
}

size_t JolvoConfig::stored_size() {
  return without_record_keys([&] { return msg_.ByteSizeLong(); });
}

int JolvoConfig::save(const PdViewMap* pd_map, int* file_result) {
  int unused = 0;
  int& file_rc = file_result ? *file_result : unused;
  // The load refuses the last epoch (it could not grow again): a save never writes it.
  if (msg_.config_epoch() >= UINT64_MAX - 1) {
    jolvo_log()->error("Failed to save config: config_epoch {} cannot grow: the load refuses {}", msg_.config_epoch(),
                       UINT64_MAX);
    return file_rc = kErrInvalid;
  }
  msg_.set_config_epoch(msg_.config_epoch() + 1);
  convert_legacy_sed_keys();  // a key the host refused to protect at load is tried again
  std::string bytes, copies;
  if (!serialize(&bytes, pd_map ? &copies : nullptr)) {
    jolvo_log()->error("Failed to serialize config");
    return file_rc = kErrIo;
  }
  if (int rc = write_file_content(path_, bytes); rc < 0) {
    jolvo_log()->error("Failed to write config to file {}", path_);
    return file_rc = rc;
  }
  file_rc = 0;
  empty_file_kept_ = false;
  if (!pd_map) return 0;
  return write_metadata_copies(*pd_map, copies.empty() ? bytes : copies);
}

int JolvoConfig::add_pd(const std::string& guid, jvapi::PhysicalDriveType pd_type, uint32_t flags, int pd_id,
                        uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid) {
  auto& map = *msg_.mutable_pd_map_v3();
  if (pd_id == -1) {
    for (int id = 0; id < 32 && pd_id < 0; ++id)
      if (!map.contains(id)) pd_id = id;
    if (pd_id < 0) return kErrNoSpace;
  } else if (pd_id < 0 || pd_id > 31) {
    jolvo_log()->error("Invalid PD id {}", pd_id);
    return kErrInvalid;
  }
  jvapi::PhysicalDriveConfig& r = map[pd_id];
  r.set_uuid(uuid != 0 ? uuid : generate_unique_id(UID_KIND_PD));
  r.set_pd_id(pd_id);
  r.set_dg_id(-1);
  r.set_guid(guid);
  r.set_flags(flags);
  r.set_rebuild_pos(~uint64_t{0});
  r.set_pd_type(pd_type);
  r.set_timeout_ms(timeout_ms);
  r.set_restricted_nr_sects(restricted_nr_sects);
  // A reused record may still carry the key of the drive it held before.
  if (has_sed_key(guid, 0)) r.set_sed_key(get_sed_key(guid, 0));
  else r.clear_sed_key();
  return pd_id;
}

void JolvoConfig::remove_pd(int pd_id) { msg_.mutable_pd_map_v3()->erase(pd_id); }

int JolvoConfig::get_pd_guid(int pd_id, std::string& guid) const {
  auto it = msg_.pd_map_v3().find(pd_id);
  if (it == msg_.pd_map_v3().end()) return kErrNotFound;
  guid = it->second.guid();
  return 0;
}

void JolvoConfig::remove_dg(int dg_id) { msg_.mutable_dg_map()->erase(dg_id); }

void JolvoConfig::remove_vd(int dg_id, int vd_id) {
  auto it = msg_.mutable_dg_map()->find(dg_id);
  if (it != msg_.mutable_dg_map()->end()) it->second.mutable_virtual_drives_map()->erase(vd_id);
}

void JolvoConfig::set_led_config(const jvapi::LedConfig& led) { *msg_.mutable_led_conf() = led; }

#include <charconv>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "jolvoserver/persistence/event_codes.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"

namespace {

// "Physical Drive 2", "Physical Drives 0, 2"; a save refused before any drive: every drive.
std::string drives_text(const std::set<int>& pd_ids) {
  if (pd_ids.empty()) return "every drive";
  return fmt::format("Physical Drive{} {}", pd_ids.size() > 1 ? "s" : "", fmt::join(pd_ids, ", "));
}

// The PD ids drives_text named; none for "every drive".
std::set<int> drives_named(std::string_view text) {
  std::set<int> ids;
  for (size_t at = text.find_first_of("0123456789"); at != std::string_view::npos;
       at = text.find_first_of("0123456789", at)) {
    int id = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), id);
    if (ec == std::errc()) ids.insert(id);
    at = static_cast<size_t>(end - text.data());  // past the digits, also when out of range
  }
  return ids;
}

}  // namespace

void JolvoService::reopen_copies_event() {
  // The last run's last word on the copies: a failure with no "written again" after it is still
  // open, and waits for the drives it named.
  EventRecord last;
  if (!event_db->last_stored_event({kEventConfigCopiesNotWritten, kEventConfigCopiesWritten}, &last) ||
      static_cast<uint64_t>(last.event_type) != event_number(kEventConfigCopiesNotWritten))
    return;
  const std::string drives = last.keys["drives"];
  std::lock_guard hold(copies_mutex);
  copies_event_open = true;
  copies_missing = drives_named(drives);
  jolvo_log()->info("The configuration copies are still missing on {} since the last run",
                    drives.empty() ? "every drive" : drives);
}

std::optional<grpc::Status> JolvoService::ServiceReadyGate() const {
  if (hags_reboot_pending.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kRebootText);
  if (!ready.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  return std::nullopt;
}

int JolvoService::save_config(bool changed) {
  if (!changed && config->keeps_empty_file()) return 0;
  PdViewMap views;
  // The drives whose copy was written and whose copy failed, for the events; the save writes
  // the drives side by side. `meant` are the drives that keep a copy at all.
  std::mutex failed_mutex;
  std::set<int> tried, failed, meant, present;
  for (auto& [guid, pd] : pds) {
    PdView view = JolvoPhysicalDrive::view_of(pd);
    present.insert(view.pd_id);
    if (view.write_metadata && view.pd_type != jvapi::PDT_FAKE && !(view.flags & jvapi::PDF_NO_METADATA))
      meant.insert(view.pd_id);
    if (view.write_metadata)
      view.write_metadata = [write = std::move(view.write_metadata), id = view.pd_id, &tried, &failed,
                             &failed_mutex](int region, const void* buffer, uint32_t length) {
        const int rc = write(region, buffer, length);
        std::lock_guard hold(failed_mutex);
        tried.insert(id);
        if (rc < 0) failed.insert(id);
        return rc;
      };
    views.emplace(guid, std::move(view));
  }
  // A drive copy that fails is logged by the save and written again by the next one; only the
  // file decides whether the change survives a restart.
  int file_rc = 0;
  const int rc = config->save(&views, &file_rc);
  notifier->notify({jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC});
  auto log = jolvo_log();
  const int before = config_save_result.exchange(file_rc);
  if (file_rc < 0) {
    if (before == 0) {
      log->error("Configuration not saved ({}); it is saved again until it succeeds", file_rc);
      if (event_db) event_db->add_event(kEventConfigSaveFailed, {{"error_code", std::to_string(file_rc)}});
    }
    return file_rc;
  }
  if (before < 0) {
    log->info("Configuration saved again");
    if (event_db) event_db->add_event(kEventConfigSaved, {});
  }
  // Without its drive copies the configuration cannot be restored from the drives: said once,
  // and closed only when every drive it named holds a copy again or is no PD any more. A drive
  // that a save skips (offline, missing) has none yet.
  copies_save_result = rc;
  std::lock_guard hold(copies_mutex);
  if (rc < 0) {
    if (!copies_event_open) {
      const std::string drives = drives_text(failed);
      log->error("Configuration not written to the drives ({}): {}", rc, drives);
      if (event_db)
        event_db->add_event(kEventConfigCopiesNotWritten, {{"drives", drives}, {"error_code", std::to_string(rc)}});
      copies_event_open = true;
    }
    const std::set<int>& named = failed.empty() ? meant : failed;
    copies_missing.insert(named.begin(), named.end());
  }
  if (!copies_event_open) return 0;
  std::erase_if(copies_missing, [&](int id) { return !present.contains(id) || (tried.contains(id) && !failed.contains(id)); });
  if (rc == 0 && copies_missing.empty()) {
    copies_event_open = false;
    log->info("Configuration written to the drives again");
    if (event_db) event_db->add_event(kEventConfigCopiesWritten, {});
  }
  return 0;
}

grpc::Status JolvoService::save_config_answer(const char* prefix) {
  const int rc = save_config();
  return rc == 0 ? grpc::Status::OK : save_failed_answer(prefix, rc);
}

grpc::Status JolvoService::save_failed_answer(const char* prefix, int rc) {
  const std::string text =
      fmt::format("The change is in effect, but the configuration could not be saved: error {}", rc);
  jolvo_log()->error("{}{}", prefix, text);
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

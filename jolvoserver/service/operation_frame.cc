#include <fmt/format.h>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/physical_drive.h"
#include "jolvoserver/storage/resource_notifier.h"

namespace {

constexpr uint64_t kEventConfigSaveFailed = 40013;
constexpr uint64_t kEventConfigSaved = 40014;

}  // namespace

std::optional<grpc::Status> JolvoService::ServiceReadyGate() const {
  if (hags_reboot_pending.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kRebootText);
  if (!ready.load()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  return std::nullopt;
}

int JolvoService::save_config(bool changed) {
  if (!changed && config->keeps_empty_file()) return 0;
  PdViewMap views;
  for (auto& [guid, pd] : pds) views.emplace(guid, JolvoPhysicalDrive::view_of(pd));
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
  // Without its drive copies the configuration cannot be restored from the drives: said once.
  if (copies_save_result.exchange(rc) == 0 && rc < 0) {
    log->error("Configuration not written to the drives ({})", rc);
    if (event_db) event_db->add_event(kEventConfigSaveFailed, {{"error_code", std::to_string(rc)}});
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

// The event log operations: list a window of events, purge old ones, and the event catalog.
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/persistence/event_keys.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/service.h"

grpc::Status JolvoService::EventList(Ctx*, const jvapi::EventListRequest* request, jvapi::EventListReply* reply) {
  // The open's check of a large log takes its time: waited for here, not under the mutex every
  // call needs.
  if (given_events) given_events->wait_checked();
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  // The event types of the request take no part in the selection: every type is answered.
  // Each row goes straight into the reply: no second copy of a large log is held.
  auto* list = reply->mutable_event_list();
  const int before = list->size();
  auto add = [list](const EventRowView& row, std::string* error) {
    auto* info = list->Add();
    info->set_id(row.id);
    info->set_epoch(row.epoch);
    info->set_severity(static_cast<jvapi::EventSeverity>(row.severity));
    info->set_message_version(row.message_version);
    info->set_event_type(static_cast<uint64_t>(row.event_type));
    // The keys go from the stored text straight into the reply's map.
    if (read_event_keys(row.keys, *info->mutable_event_keys(), error)) return true;
    info->mutable_event_keys()->clear();
    info->set_unreadable(true);
    return false;
  };
  if (event_db->each_event_row(request->starttime(), request->endtime(), static_cast<uint32_t>(request->severity()),
                               add) != 0) {
    list->DeleteSubrange(before, list->size() - before);  // a failed listing answers no events
    constexpr const char* kText = "Failed to retrieve events from Event DB";
    jolvo_log()->error(kText);
    return grpc::Status(grpc::StatusCode::INTERNAL, kText);
  }
  return grpc::Status::OK;
}

grpc::Status JolvoService::EventDelete(Ctx*, const jvapi::EventDeleteRequest* request, jvapi::Void*) {
  if (given_events) given_events->wait_checked();
  std::lock_guard lock(service_mutex);
  if (auto refusal = ServiceReadyGate()) return *refusal;
  if (event_db->purge_events(request->epoch(), request->entries()) < 0) {
    constexpr const char* kText = "Failed to purge events from Event DB";
    jolvo_log()->error(kText);
    return grpc::Status(grpc::StatusCode::INTERNAL, kText);
  }
  return grpc::Status::OK;
}

grpc::Status JolvoService::EventJson(Ctx*, const jvapi::EventJsonRequest*, jvapi::EventJsonReply* reply) {
  std::lock_guard lock(service_mutex);
  // Ungated, but the catalog exists only while the start holds the event database.
  if (!event_db) return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  const auto& catalog = event_db->event_json_map();
  reply->mutable_eventjson_map()->insert(catalog.begin(), catalog.end());
  return grpc::Status::OK;
}

/*
 * Noted kinds gather in a set, which removes duplicates and sorts them by number; a push turns
 * that set into one message, hands it to the registered listeners and empties it. Noting, pushing
 * and registering take the same mutex, so a kind lands wholly before or wholly after a push. Name
 * lookup stands apart and uses no shared state.
 */
#include "jolvoserver/storage/resource_notifier.h"

#include <stdexcept>

#include "jolvoserver/platform/log.h"

void ResourceUpdateNotifier::notify(std::initializer_list<jvapi::ResourceType> types) {
  // The explicit vector selects the other overload; passing the list itself would call this one
  // again without end.
  notify(std::vector<jvapi::ResourceType>(types));
}

void ResourceUpdateNotifier::notify(const std::vector<jvapi::ResourceType>& types) {
  std::lock_guard lock(mutex_);
  for (auto t : types) pending_.insert(t);
}

void ResourceUpdateNotifier::push() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return;
  jvapi::ResourceChangeInfo info;
  for (int t : pending_) info.add_types(static_cast<jvapi::ResourceType>(t));
  for (auto* listener : listeners_) {
    jvapi::ResourceChangeInfo copy = info;
    listener->on_resource_change(copy);
  }
  // Reached with no listeners too, so kinds noted before anyone registers are not kept for a later
  // listener.
  pending_.clear();
}

void ResourceUpdateNotifier::add_listener(ResourceUpdateListener* listener) {
  std::lock_guard lock(mutex_);
  listeners_.insert(listener);
  jolvo_log()->debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::remove_listener(ResourceUpdateListener* listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(listener);
  jolvo_log()->debug("[ResourceUpdateNotifier] Listener removed.");
}

std::string ResourceUpdateNotifier::resource_type_name(int type) {
  switch (type) {
    case jvapi::JOLVO_PD: return "JOLVO_PD";
    case jvapi::JOLVO_DG: return "JOLVO_DG";
    case jvapi::JOLVO_VD: return "JOLVO_VD";
    case jvapi::JOLVO_CX: return "JOLVO_CX";
    case jvapi::JOLVO_ET: return "JOLVO_ET";
    case jvapi::JOLVO_RT: return "JOLVO_RT";
    case jvapi::JOLVO_ND: return "JOLVO_ND";
    case jvapi::JOLVO_SD: return "JOLVO_SD";
    case jvapi::JOLVO_CC: return "JOLVO_CC";
    case jvapi::SERVICE_STATUS: return "SERVICE_STATUS";
    default: throw std::invalid_argument("Unknown ResourceType.");
  }
}

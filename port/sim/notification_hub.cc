/*
 * Turns device events into the platform's notification records and hands them to registered
 * windows and service handlers. Posts from other threads append to one queue; a thread started by
 * the first post takes events off one at a time and matches each against the registrations. One
 * mutex guards recipients, registrations, queue and delivery marks, and it is released around each
 * call to a recipient so that the recipient can call back in. A recipient has to be added before
 * it can register.
 */
#include "port/sim/notification_hub.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "port/os/text.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/system_error.h"
#include "port/sim/text_case.h"

namespace sim {

static_assert(offsetof(os::DevBroadcastDeviceInterfaceW, dbcc_name) == 28);
static_assert(sizeof(os::DevBroadcastDeviceInterfaceW) == os::kDevBroadcastDeviceInterfaceWSize);
static_assert(offsetof(os::DevBroadcastHandle, dbch_data) == os::kDevBroadcastHandleDataOffset);

namespace {

// Registration handles are unique in the process, so a stale one never names a later registration.
std::atomic<uint64_t> g_next_registration{1};

os::HDevNotify notify_handle(uint64_t id) { return reinterpret_cast<os::HDevNotify>(0x40000 + id * 16); }

// The reverse of notify_handle: id 3 is handed out as 0x40030 and comes back as 0x30 / 16 = 3.
// Null or 0x40031 gives 0, which no registration has because ids start at 1.
uint64_t registration_id(os::HDevNotify h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  return v > 0x40000 && (v - 0x40000) % 16 == 0 ? (v - 0x40000) / 16 : 0;
}

// A record in 8-byte-aligned storage, as the platform hands it out.
struct Record {
  // Whole 64-bit words give the alignment. The byte count is rounded up, so 50 bytes take 7 words.
  std::vector<uint64_t> words;
  void* data() { return words.data(); }
  explicit Record(size_t bytes) : words((bytes + 7) / 8, 0) {}
};

Record interface_record(const os::Guid& interface_class, const std::string& path) {
  std::u16string name = os::utf8_to_utf16(path);
  size_t size = offsetof(os::DevBroadcastDeviceInterfaceW, dbcc_name) + (name.size() + 1) * sizeof(char16_t);
  // A path of 10 UTF-16 units needs 28 + 11 * 2 = 50 bytes with its terminator. A very short one
  // can need less than the struct itself, so the larger size is allocated while dbcc_size keeps
  // the exact one.
  Record r(std::max(size, sizeof(os::DevBroadcastDeviceInterfaceW)));
  auto* d = static_cast<os::DevBroadcastDeviceInterfaceW*>(r.data());
  d->dbcc_size = static_cast<uint32_t>(size);
  d->dbcc_devicetype = os::DBT_DEVTYP_DEVICEINTERFACE;
  d->dbcc_classguid = interface_class;
  std::memcpy(d->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  return r;
}

Record handle_record(os::Handle handle, os::HDevNotify notification, const os::Guid& guid,
                     const std::vector<uint8_t>& data) {
  // Counted from the data offset, not from sizeof the struct, so a recipient gets the payload's
  // length as dbch_size minus that offset.
  size_t size = os::kDevBroadcastHandleDataOffset + data.size();
  Record r(std::max(size, sizeof(os::DevBroadcastHandle)));
  auto* d = static_cast<os::DevBroadcastHandle*>(r.data());
  d->dbch_size = static_cast<uint32_t>(size);
  d->dbch_devicetype = os::DBT_DEVTYP_HANDLE;
  d->dbch_handle = handle;
  d->dbch_hdevnotify = notification;
  d->dbch_eventguid = guid;
  d->dbch_nameoffset = -1;
  if (!data.empty()) std::memcpy(d->dbch_data, data.data(), data.size());
  return r;
}

}  // namespace

NotificationHub::NotificationHub() = default;

NotificationHub::~NotificationHub() {
  // Stopping comes first, so an event the tree raises before the unsubscribe is dropped by post
  // and starts no new thread.
  shutdown();
  // The tree outlives the hub (it is loaded first), so it can still be told.
  if (listener_) tree_->unsubscribe(listener_);
}

// May be called again, as the destructor does after an explicit call: once joined, the thread is
// not joinable and the second call returns early.
void NotificationHub::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return;
  // A recipient that lets go of the machine from inside a delivery ends the hub on its own thread.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void NotificationHub::load(Machine& machine, const json&) {
  tree_ = &machine.module<DeviceTree>();
  listener_ = tree_->subscribe([this](const DeviceEvent& e) {
    post_interface_event(e.kind == DeviceEvent::arrival ? os::DBT_DEVICEARRIVAL : os::DBT_DEVICEREMOVECOMPLETE,
                         e.interface_class, e.path);
  });
}

void NotificationHub::add_window(os::Handle window, WindowProc procedure) {
  std::lock_guard lock(mutex_);
  recipients_[window] = Recipient{std::move(procedure), {}};
}

void NotificationHub::add_service(os::Handle status, ServiceControlHandler handler) {
  std::lock_guard lock(mutex_);
  recipients_[status] = Recipient{{}, std::move(handler)};
}

void NotificationHub::remove_recipient(os::Handle recipient) {
  std::vector<std::shared_ptr<Object>> objects;
  std::unique_lock lock(mutex_);
  // Erased before the wait below, so no new delivery to this recipient can begin while the wait
  // gives up the lock.
  recipients_.erase(recipient);
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    if (it->second.recipient != recipient) {
      ++it;
      continue;
    }
    objects.push_back(std::move(it->second.object));
    it = registrations_.erase(it);
  }
  wait_not_delivering(lock, recipient, 0);
  lock.unlock();
  objects.clear();  // outside the lock: an object may do work as it goes
}

void NotificationHub::post_interface_event(uint32_t event_type, const os::Guid& interface_class,
                                           const std::string& path) {
  Event e;
  e.event_type = event_type;
  e.guid = interface_class;
  e.path = path;
  post(std::move(e));
}

void NotificationHub::post_handle_event(const std::string& device, const os::Guid& event_guid,
                                        std::vector<uint8_t> data) {
  Event e;
  e.handle_event = true;
  e.event_type = os::DBT_CUSTOMEVENT;
  e.guid = event_guid;
  e.path = device;
  e.data = std::move(data);
  post(std::move(e));
}

void NotificationHub::post(Event event) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // The newest id handed out so far. With the counter at 5 the event carries 4, so a
    // registration made while it is queued gets 5 and deliver skips it. Ids are taken under this
    // same mutex.
    event.last_registration = g_next_registration.load() - 1;
    queue_.push_back(std::move(event));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  // Wakes every waiter, because run, drain and the waits for a running delivery share this one
  // condition variable.
  cv_.notify_all();
}

bool NotificationHub::drain(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: run takes the last event off before delivering it, and busy_
  // covers that span. Called from inside a delivery, this can only time out, because busy_ stays
  // set until the delivery returns.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return queue_.empty() && !busy_; });
}

std::vector<std::string> NotificationHub::open_registrations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [id, r] : registrations_)
    out.push_back(r.handle_filter ? "device notification (handle " + (r.object ? r.object->describe() : "?") + ")"
                                  : "device notification (interface " +
                                        (r.all_classes ? std::string("all classes") : guid_text(r.interface_class)) +
                                        ")");
  return out;
}

os::HDevNotify NotificationHub::register_notification(os::Handle recipient, const void* filter, uint32_t flags,
                                                      uint32_t* error) {
  *error = os::ERROR_SUCCESS;
  if (auto e = injected("RegisterDeviceNotificationW")) {
    *error = *e;
    return nullptr;
  }
  bool service = flags & os::DEVICE_NOTIFY_SERVICE_HANDLE;
  if (!filter || (flags & ~uint32_t{os::DEVICE_NOTIFY_SERVICE_HANDLE | os::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES})) {
    *error = os::ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  os::DevBroadcastHdr header;
  std::memcpy(&header, filter, sizeof header);
  Registration r;
  r.recipient = recipient;
  r.service = service;
  if (header.dbch_devicetype == os::DBT_DEVTYP_DEVICEINTERFACE) {
    if (header.dbch_size < offsetof(os::DevBroadcastDeviceInterfaceW, dbcc_name)) {
      *error = os::ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    std::memcpy(&r.interface_class,
                static_cast<const uint8_t*>(filter) + offsetof(os::DevBroadcastDeviceInterfaceW, dbcc_classguid),
                sizeof(os::Guid));
    r.all_classes = flags & os::DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
  } else if (header.dbch_devicetype == os::DBT_DEVTYP_HANDLE) {
    if (header.dbch_size < os::kDevBroadcastHandleDataOffset) {
      *error = os::ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    std::memcpy(&r.handle, static_cast<const uint8_t*>(filter) + offsetof(os::DevBroadcastHandle, dbch_handle),
                sizeof(os::Handle));
    r.handle_filter = true;
    r.object = find_handle(r.handle);
    if (!r.object) {
      *error = os::ERROR_INVALID_HANDLE;
      return nullptr;
    }
  } else {
    *error = os::ERROR_INVALID_DATA;
    return nullptr;
  }
  // Held from the recipient check to the insertion, so remove_recipient cannot run in between and
  // leave a registration without its recipient.
  std::lock_guard lock(mutex_);
  auto it = recipients_.find(recipient);
  // The flag has to agree with how the recipient was added: a window entry has no service handler,
  // and the reverse.
  if (it == recipients_.end() || (service ? !it->second.service : !it->second.window)) {
    *error = os::ERROR_INVALID_HANDLE;
    return nullptr;
  }
  uint64_t id = g_next_registration++;
  registrations_.emplace(id, std::move(r));
  return notify_handle(id);
}

uint32_t NotificationHub::unregister_notification(os::HDevNotify notification) {
  // Declared before the lock, so it is destroyed after the lock is released: this may be the
  // object's last reference, and its destructor may do work.
  std::shared_ptr<Object> object;
  std::unique_lock lock(mutex_);
  auto it = registrations_.find(registration_id(notification));
  if (it == registrations_.end()) return os::ERROR_INVALID_HANDLE;
  uint64_t id = it->first;
  object = std::move(it->second.object);
  registrations_.erase(it);
  wait_not_delivering(lock, nullptr, id);
  lock.unlock();
  return os::ERROR_SUCCESS;
}

void NotificationHub::wait_not_delivering(std::unique_lock<std::mutex>& lock, os::Handle recipient, uint64_t id) {
  if (thread_.get_id() == std::this_thread::get_id()) return;  // from inside the delivery itself
  cv_.wait(lock, [&] {
    return !(id && delivering_id_ == id) && !(recipient && delivering_to_ == recipient);
  });
}

void NotificationHub::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same hold of the lock as the pop, so drain cannot see an empty queue while an
    // event is still in hand.
    busy_ = true;
    lock.unlock();
    deliver(e);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  queue_.clear();
}

// Works in two passes: the first collects the matching ids, the second looks each one up again
// before using it. The lock is released during each call, so a recipient may erase entries that an
// iterator over the map would still point to.
void NotificationHub::deliver(const Event& e) {
  std::unique_lock lock(mutex_);
  std::vector<uint64_t> ids;
  for (auto& [id, r] : registrations_) {
    if (id > e.last_registration || r.handle_filter != e.handle_event) continue;
    // A handle event matches on the device's text, ignoring case. Its GUID is not compared here
    // and only travels in the record.
    if (e.handle_event ? iequal(r.object->describe(), e.path) : (r.all_classes || r.interface_class == e.guid))
      ids.push_back(id);
  }
  for (uint64_t id : ids) {
    if (stopping_) return;
    auto reg = registrations_.find(id);
    if (reg == registrations_.end()) continue;  // unregistered by an earlier delivery
    auto rec = recipients_.find(reg->second.recipient);
    if (rec == recipients_.end()) continue;
    // Copied, because the entry may be erased while the call runs without the lock.
    Recipient recipient = rec->second;
    os::Handle to = reg->second.recipient;
    Record record = e.handle_event ? handle_record(reg->second.handle, notify_handle(id), e.guid, e.data)
                                   : interface_record(e.guid, e.path);
    // Marked before the lock is released, so an unregistration that gets the lock next sees this
    // delivery and waits for it.
    delivering_to_ = to;
    delivering_id_ = id;
    lock.unlock();
    if (recipient.service)
      recipient.service(os::SERVICE_CONTROL_DEVICEEVENT, e.event_type, record.data());
    else
      recipient.window(to, os::WM_DEVICECHANGE, e.event_type, reinterpret_cast<intptr_t>(record.data()));
    lock.lock();
    delivering_to_ = nullptr;
    delivering_id_ = 0;
    cv_.notify_all();
  }
}

NotificationHub& notification_hub() { return Machine::get().module<NotificationHub>(); }

}  // namespace sim

namespace os {

HDevNotify RegisterDeviceNotificationW(Handle recipient, const void* filter, uint32_t flags) {
  uint32_t error = 0;
  HDevNotify h = sim::notification_hub().register_notification(recipient, filter, flags, &error);
  // When the returned handle is null, this code is what the caller reads with GetLastError.
  sim::finish(error);
  return h;
}

bool UnregisterDeviceNotification(HDevNotify notification) {
  return sim::finish(sim::notification_hub().unregister_notification(notification));
}

}  // namespace os

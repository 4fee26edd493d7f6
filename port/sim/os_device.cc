// Device controls with overlapped completion, and events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "port/os/device.h"
#include "port/sim/system_error.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/overlapped.h"

namespace sim {
namespace {

// Failed completions keep the Windows error in the status word, marked so that no error number
// can be mistaken for STATUS_PENDING.
constexpr uintptr_t kErrorMark = 0xC0000000u;

class EventObject : public Object {
 public:
  EventObject(bool manual, bool signaled) : manual_(manual), signaled_(signaled) {}
  std::string describe() const override { return "event"; }
  void set() {
    {
      std::lock_guard lock(mutex_);
      signaled_ = true;
    }
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    signaled_ = false;
  }
  uint32_t wait(uint32_t ms, bool* signalled) override {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return signaled_; };
    *signalled = false;
    if (ms == os::INFINITE) cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), ready)) return os::ERROR_SUCCESS;
    if (!manual_) signaled_ = false;
    *signalled = true;
    return os::ERROR_SUCCESS;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool manual_;
  bool signaled_;
};

}  // namespace

void begin_overlapped(os::Overlapped* ov) {
  ov->Internal = os::STATUS_PENDING;
  ov->InternalHigh = 0;
}

// The status word is written by the completing thread and polled by the waiting one.
static uintptr_t overlapped_status(os::Overlapped* ov) {
  return std::atomic_ref<uintptr_t>(ov->Internal).load(std::memory_order_acquire);
}

void complete_overlapped(os::Overlapped* ov, uint32_t error, uint32_t bytes) {
  // Once the status is stored the waiter may return and free *ov: take the event first.
  auto event = find_handle_as<EventObject>(ov->hEvent);
  ov->InternalHigh = bytes;
  std::atomic_ref<uintptr_t>(ov->Internal).store(error == 0 ? 0 : (kErrorMark | error), std::memory_order_release);
  if (event) event->set();
}

static uint32_t overlapped_error(os::Overlapped* ov) {
  uintptr_t status = overlapped_status(ov);
  return status == 0 ? 0 : static_cast<uint32_t>(status & ~kErrorMark);
}

}  // namespace sim

namespace os {
bool DeviceIoControl(Handle device, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                     uint32_t* returned, Overlapped* overlapped) {
  if (returned) *returned = 0;
  auto object = sim::find_handle(device);
  if (!object) return sim::finish(ERROR_INVALID_HANDLE);
  if (auto e = sim::injected_about("DeviceIoControl", [&] { return object->describe(); }, code,
                             {static_cast<const uint8_t*>(in), in ? in_size : 0}))
    return sim::finish(*e);
  if (overlapped) sim::begin_overlapped(overlapped);
  uint32_t done = 0;
  uint32_t error = object->control(code, in, in_size, out, out_size, &done, overlapped);
  if (error == ERROR_IO_PENDING) return sim::finish(error);
  if (returned) *returned = done;
  // A request on an overlapped handle that completes at once still signals its event.
  if (overlapped) sim::complete_overlapped(overlapped, error, done);
  return sim::finish(error);
}

bool GetOverlappedResult(Handle device, Overlapped* overlapped, uint32_t* transferred, bool wait) {
  if (!sim::find_handle(device) || !overlapped) return sim::finish(ERROR_INVALID_HANDLE);
  if (sim::overlapped_status(overlapped) == STATUS_PENDING) {
    if (!wait) return sim::finish(ERROR_IO_INCOMPLETE);
    // Without an event the platform waits on the file handle; our objects always signal one.
    while (sim::overlapped_status(overlapped) == STATUS_PENDING) {
      if (!overlapped->hEvent) return sim::finish(ERROR_INVALID_PARAMETER);
      if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) return false;
    }
  }
  if (transferred) *transferred = static_cast<uint32_t>(overlapped->InternalHigh);
  return sim::finish(sim::overlapped_error(overlapped));
}

Handle CreateEventW(bool manual_reset, bool initial_state) {
  if (auto e = sim::injected("CreateEventW")) {
    SetLastError(*e);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return sim::add_handle(std::make_shared<sim::EventObject>(manual_reset, initial_state));
}

bool SetEvent(Handle event) {
  auto e = sim::find_handle_as<sim::EventObject>(event);
  if (!e) return sim::finish(ERROR_INVALID_HANDLE);
  e->set();
  return sim::finish(ERROR_SUCCESS);
}

bool ResetEvent(Handle event) {
  auto e = sim::find_handle_as<sim::EventObject>(event);
  if (!e) return sim::finish(ERROR_INVALID_HANDLE);
  e->reset();
  return sim::finish(ERROR_SUCCESS);
}

uint32_t WaitForSingleObject(Handle object, uint32_t milliseconds) {
  auto o = sim::find_handle(object);
  bool signalled = false;
  uint32_t error = o ? o->wait(milliseconds, &signalled) : ERROR_INVALID_HANDLE;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return WAIT_FAILED;
  }
  return signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace os

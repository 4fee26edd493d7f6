// Windows of the simulated machine: classes, windows owned by the thread that made them, and one
// message queue per thread. A window takes device notifications (WM_DEVICECHANGE) from the
// notification hub; its procedure is called for them on the hub's thread, not the window's, so
// that a window thread that unregisters while an event is being delivered cannot deadlock.
// Failures: sim::faults() with fn "RegisterClassW", "CreateWindowExW" (path: the class name).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "port/os/text.h"
#include "port/os/window.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/machine.h"
#include "port/sim/notification_hub.h"
#include "port/sim/system_error.h"

namespace sim {
namespace {

// Messages of one thread in the order they were posted. GetMessageW may take one from the middle
// when its filter passes over earlier ones.
struct Queue {
  std::deque<os::Msg> messages;
};

// Guards g_classes and g_queues. It is not held while a window procedure is called, since a
// procedure may itself post a message or destroy its window, and this mutex cannot be locked twice
// by one thread.
std::mutex g_mutex;
// Shared by the queues of all threads: a post wakes every waiting thread, and each looks through
// its own queue again.
std::condition_variable g_cv;
std::map<std::string, os::WndProc> g_classes;
// GetMessageW keeps a reference to its thread's entry while it waits. That holds because inserting
// another thread's entry in a std::map does not move the existing ones.
std::map<std::thread::id, Queue> g_queues;

class WindowObject : public Object {
 public:
  WindowObject(std::string class_name, os::WndProc proc, std::thread::id owner)
      : class_name(std::move(class_name)), proc(proc), owner(owner) {}
  std::string describe() const override { return "window " + class_name; }
  std::string class_name;
  os::WndProc proc;
  std::thread::id owner;
};

// Wakes with notify_all, because notify_one could pick a thread whose queue got nothing and leave
// the addressed one asleep.
void post_to(std::thread::id thread, const os::Msg& msg) {
  {
    std::lock_guard lock(g_mutex);
    g_queues[thread].messages.push_back(msg);
  }
  g_cv.notify_all();
}

}  // namespace
}  // namespace sim

namespace os {

uint16_t RegisterClassW(const WndClass* window_class) {
  if (!window_class || !window_class->window_proc || window_class->class_name.empty())
    return sim::finish(ERROR_INVALID_PARAMETER), 0;
  std::string name = utf16_to_utf8(window_class->class_name);
  if (auto e = sim::injected("RegisterClassW", name)) return sim::finish(*e), 0;
  std::lock_guard lock(sim::g_mutex);
  // emplace leaves an existing entry alone, so a second registration fails and the first procedure
  // stays in force.
  if (!sim::g_classes.emplace(name, window_class->window_proc).second)
    return sim::finish(ERROR_CLASS_ALREADY_EXISTS), 0;
  sim::finish(0);
  // The size is taken after the insertion, so the first class gets 0xC001 and the result differs
  // from the 0 that means failure.
  return static_cast<uint16_t>(0xC000 + sim::g_classes.size());
}

// Only the class name and the parent matter here: the parent must be a live window but is not
// remembered. No creation message is sent to the procedure.
HWnd CreateWindowExW(uint32_t, std::u16string_view class_name, std::u16string_view, uint32_t, int, int, int, int,
                     HWnd parent, Handle, Handle, void*) {
  std::string name = utf16_to_utf8(class_name);
  if (parent && !sim::find_handle_as<sim::WindowObject>(parent)) return sim::finish(ERROR_INVALID_WINDOW_HANDLE), nullptr;
  if (auto e = sim::injected("CreateWindowExW", name)) return sim::finish(*e), nullptr;
  WndProc proc;
  {
    std::lock_guard lock(sim::g_mutex);
    auto it = sim::g_classes.find(name);
    if (it == sim::g_classes.end()) return sim::finish(ERROR_CANNOT_FIND_WND_CLASS), nullptr;
    proc = it->second;
  }
  // The calling thread becomes the owner, and PostMessageW puts the window's messages in that
  // thread's queue.
  auto window = std::make_shared<sim::WindowObject>(name, proc, std::this_thread::get_id());
  Handle h = sim::add_handle(window);
  sim::notification_hub().add_window(h, [proc](Handle w, uint32_t message, uintptr_t wparam, intptr_t lparam) {
    return proc(w, message, wparam, lparam);
  });
  sim::finish(0);
  return h;
}

// The hub forgets the window first, then the procedure gets WM_DESTROY on the calling thread while
// the handle still resolves, and only then is the handle closed.
bool DestroyWindow(HWnd window) {
  auto w = sim::find_handle_as<sim::WindowObject>(window);
  if (!w) return sim::finish(ERROR_INVALID_WINDOW_HANDLE);
  sim::notification_hub().remove_recipient(window);
  w->proc(window, WM_DESTROY, 0, 0);
  sim::close_handle(window);
  return sim::finish(0);
}

bool PostMessageW(HWnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (!window) {  // a message of the calling thread itself
    sim::post_to(std::this_thread::get_id(), Msg{nullptr, message, wparam, lparam});
    return sim::finish(0);
  }
  auto w = sim::find_handle_as<sim::WindowObject>(window);
  if (!w) return sim::finish(ERROR_INVALID_WINDOW_HANDLE);
  sim::post_to(w->owner, Msg{window, message, wparam, lparam});
  return sim::finish(0);
}

void PostQuitMessage(int exit_code) {
  sim::post_to(std::this_thread::get_id(), Msg{nullptr, WM_QUIT, static_cast<uintptr_t>(exit_code), 0});
}

int GetMessageW(Msg* msg, HWnd window, uint32_t filter_min, uint32_t filter_max) {
  if (!msg) return sim::finish(ERROR_INVALID_PARAMETER), -1;
  if (window && !sim::find_handle_as<sim::WindowObject>(window)) return sim::finish(ERROR_INVALID_WINDOW_HANDLE), -1;
  // With a window given, messages of the thread itself (null window) stay queued. A range of 0 to
  // 0 lets every message number through.
  auto wanted = [&](const Msg& m) {
    if (m.message == WM_QUIT) return true;  // the quit message passes every filter
    if (window && m.window != window) return false;
    return (filter_min == 0 && filter_max == 0) || (m.message >= filter_min && m.message <= filter_max);
  };
  std::unique_lock lock(sim::g_mutex);
  auto& queue = sim::g_queues[std::this_thread::get_id()].messages;
  for (;;) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!wanted(*it)) continue;
      *msg = *it;
      queue.erase(it);
      sim::finish(0);
      return msg->message == WM_QUIT ? 0 : 1;
    }
    // Waiting releases the mutex so that others can post. A wake-up meant for another thread just
    // leads to one more scan.
    sim::g_cv.wait(lock);
  }
}

bool TranslateMessage(const Msg*) { return false; }  // no keyboard here

// Calls the procedure on the thread that dispatches, with its result handed back. A thread message
// has no window and gives 0.
intptr_t DispatchMessageW(const Msg* msg) {
  if (!msg || !msg->window) return 0;
  auto w = sim::find_handle_as<sim::WindowObject>(msg->window);
  if (!w) return sim::finish(ERROR_INVALID_WINDOW_HANDLE), 0;
  return w->proc(msg->window, msg->message, msg->wparam, msg->lparam);
}

intptr_t DefWindowProcW(HWnd window, uint32_t message, uintptr_t, intptr_t) {
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

}  // namespace os

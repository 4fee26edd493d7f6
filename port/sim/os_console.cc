// Console control of the simulated machine: control handlers, the standard handles of the process
// (its own file descriptors 0, 1, 2 until changed) and the signal thread. Journal "console":
// "handler add" / "handler remove", "event <n>", "signal <n>".
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "port/os/console.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/journal.h"
#include "port/sim/process_control.h"
#include "port/sim/system_error.h"

namespace sim {
namespace {

// A standard stream of the process: writes go straight to its descriptor.
class StdStream : public Object {
 public:
  explicit StdStream(int fd) : fd(fd) {}
  std::string describe() const override { return "standard stream " + std::to_string(fd); }
  // A descriptor may take only part of the data, so the loop goes on with the rest. On an error,
  // done still tells how much went out: if 4 of 10 bytes were written before it, done is 4.
  uint32_t write(const void* buffer, uint32_t size, uint32_t* done, os::Overlapped*) override {
    auto* p = static_cast<const char*>(buffer);
    uint32_t left = size;
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (done) *done = size - left;
        return errno_to_windows(errno);
      }
      p += n;
      left -= static_cast<uint32_t>(n);
    }
    if (done) *done = size;
    return 0;
  }
  // One read only, so fewer bytes than asked for may come back. End of file is a success with 0
  // bytes, and after an error done is left as it was.
  uint32_t read(void* buffer, uint32_t size, uint32_t* done, os::Overlapped*) override {
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno_to_windows(errno);
    if (done) *done = static_cast<uint32_t>(n);
    return 0;
  }
  uint32_t flush() override { return 0; }
  int fd;
};

// Guards the handler list, the ignore flag and the standard handles. The route and the prepared
// flag are atomics and need no lock.
std::mutex g_mutex;
std::vector<os::HandlerRoutine> g_handlers;  // oldest first
bool g_ignore_ctrl_c = false;
// Null means no handle yet; GetStdHandle makes the stream at the first request.
os::Handle g_std[3] = {nullptr, nullptr, nullptr};
std::atomic<ServiceSignalRoute> g_service_route{nullptr};
std::atomic<bool> g_prepared{false};

// The same set is blocked by PrepareProcessControl and awaited by signal_thread. A signal that is
// awaited but not blocked could take its default action instead.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// The index is also the descriptor number, which GetStdHandle relies on when it makes a StdStream
// from it.
int std_index(uint32_t which) {
  switch (which) {
    case os::STD_INPUT_HANDLE: return 0;
    case os::STD_OUTPUT_HANDLE: return 1;
    case os::STD_ERROR_HANDLE: return 2;
  }
  return -1;
}

// Used when an event has no signal behind it. It can't tell SIGINT from SIGTERM, as both become
// CTRL_C_EVENT, so signal_thread passes the real signal along.
int signal_of_event(uint32_t event) {
  switch (event) {
    case os::CTRL_C_EVENT: return SIGINT;
    case os::CTRL_BREAK_EVENT: return SIGQUIT;
    case os::CTRL_CLOSE_EVENT: return SIGHUP;
  }
  return SIGTERM;
}

// Nothing took the event: the process ends by the signal itself.
[[noreturn]] void end_by_signal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // The calling thread may have the signal blocked, and a blocked signal would stay pending after
  // raise. The exit below is the fallback, with 130 for SIGINT, for example.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

void signal_thread() {
  sigset_t set = control_signals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    journal("console").add("signal " + std::to_string(signal));
    // The service route is asked first; when it returns true, the console handlers never see the
    // signal.
    if (auto route = g_service_route.load(); route && route(signal)) continue;
    int event = console_event_of_signal(signal);
    if (event >= 0) deliver_console_event(static_cast<uint32_t>(event), signal);
  }
}

}  // namespace

int console_event_of_signal(int signal) {
  switch (signal) {
    case SIGINT:
    case SIGTERM: return static_cast<int>(os::CTRL_C_EVENT);
    case SIGQUIT: return static_cast<int>(os::CTRL_BREAK_EVENT);
    case SIGHUP: return static_cast<int>(os::CTRL_CLOSE_EVENT);
  }
  return -1;
}

bool process_control_prepared() { return g_prepared; }

// Handlers are asked newest first until one returns nonzero. They run on a copy of the list with
// the lock released, so a handler may itself call SetConsoleCtrlHandler without a deadlock. A
// signal of 0 means that none caused the event.
void deliver_console_event(uint32_t event, int signal) {
  journal("console").add("event " + std::to_string(event));
  std::vector<os::HandlerRoutine> handlers;
  bool ignore;
  {
    std::lock_guard lock(g_mutex);
    handlers = g_handlers;
    ignore = g_ignore_ctrl_c && event == os::CTRL_C_EVENT;
  }
  if (ignore) return;
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    if ((*it)(event)) return;
  end_by_signal(signal ? signal : signal_of_event(event));
}

void set_service_signal_route(ServiceSignalRoute route) { g_service_route = route; }

}  // namespace sim

namespace os {

// Call this before other threads start: a thread inherits the mask of its creator, and one made
// earlier would still receive the signals directly. Later calls do nothing.
void PrepareProcessControl() {
  bool expected = false;
  if (!sim::g_prepared.compare_exchange_strong(expected, true)) return;
  sigset_t set = sim::control_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Made after the mask, so it keeps the signals blocked too, and lives as long as the process.
  std::thread(sim::signal_thread).detach();
}

bool SetConsoleCtrlHandler(HandlerRoutine handler, bool add) {
  if (auto e = sim::injected("SetConsoleCtrlHandler")) return sim::finish(*e);
  std::lock_guard lock(sim::g_mutex);
  // A null handler doesn't touch the list; it switches the ignoring of CTRL_C_EVENT on or off.
  if (!handler) {
    sim::g_ignore_ctrl_c = add;
    return sim::finish(0);
  }
  if (add) {
    sim::g_handlers.push_back(handler);
  } else {
    // Searched from the back, so with A, B, A in the list a removal of A takes the last one. A
    // handler added twice must be removed twice.
    auto it = std::find(sim::g_handlers.rbegin(), sim::g_handlers.rend(), handler);
    if (it == sim::g_handlers.rend()) return sim::finish(ERROR_INVALID_PARAMETER);
    // A reverse iterator's base is one element past the one it refers to, hence the step before
    // the conversion.
    sim::g_handlers.erase(std::next(it).base());
  }
  sim::journal("console").add(add ? "handler add" : "handler remove");
  return sim::finish(0);
}

Handle GetStdHandle(uint32_t std_handle) {
  int i = sim::std_index(std_handle);
  if (i < 0) return sim::finish(ERROR_INVALID_HANDLE), INVALID_HANDLE_VALUE;
  std::lock_guard lock(sim::g_mutex);
  if (!sim::g_std[i]) sim::g_std[i] = sim::add_handle(std::make_shared<sim::StdStream>(i));
  sim::finish(0);
  return sim::g_std[i];
}

bool SetStdHandle(uint32_t std_handle, Handle handle) {
  int i = sim::std_index(std_handle);
  if (i < 0) return sim::finish(ERROR_INVALID_HANDLE);
  std::lock_guard lock(sim::g_mutex);
  // The old handle is not closed and stays with the caller. Setting null makes the next
  // GetStdHandle create a new stream.
  sim::g_std[i] = handle;
  return sim::finish(0);
}

bool GetConsoleMode(Handle console, uint32_t* mode) {
  auto stream = sim::find_handle_as<sim::StdStream>(console);
  // Both tests are needed: a handle of another kind is no StdStream, and a StdStream may be piped
  // or sent to a file.
  if (!stream || !::isatty(stream->fd)) return sim::finish(ERROR_INVALID_HANDLE);
  if (mode) *mode = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  return sim::finish(0);
}

}  // namespace os

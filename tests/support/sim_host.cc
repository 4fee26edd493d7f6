// jolvo_sim_host: serves a simulated machine the way the server does, for tests of everything
// that reaches a running server's machine. It prints "serving <folder>" once it holds the machine,
// then every device-tree event ("device arrival <path>") and driver event ("driver event <code>
// <nqn>") as it comes, and answers commands on its input, one per line:
//   open PATH               opens PATH and keeps the handle       -> "opened PATH"
//   read PATH OFFSET SIZE   reads from PATH                        -> "read rc=N bytes=N"
//   smart PATH              reads the NVMe SMART log through PATH  -> "smart rc=N"
//   exit                    lets go of the machine and ends
// SIGTERM and SIGINT end it as "exit" does.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "port/os/device.h"
#include "port/os/file.h"
#include "port/sim/device_tree.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/machine.h"

namespace {

int g_stop[2];
std::mutex g_print_mutex;

void on_signal(int) {
  char c = 1;
  (void)!::write(g_stop[1], &c, 1);
}

void say(const std::string& line) {
  std::lock_guard lock(g_print_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

os::Handle open_path(const std::string& path) {
  return os::CreateFileA(path, os::GENERIC_READ | os::GENERIC_WRITE, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                         os::OPEN_EXISTING, 0);
}

uint32_t read_at(const std::string& path, int64_t offset, uint32_t size, uint32_t* got) {
  os::Handle h = open_path(path);
  if (h == os::INVALID_HANDLE_VALUE) return os::GetLastError();
  std::vector<uint8_t> buffer(size);
  uint32_t rc = 0;
  if (!os::SetFilePointerEx(h, offset, nullptr, os::FILE_BEGIN) || !os::ReadFile(h, buffer.data(), size, got))
    rc = os::GetLastError();
  os::CloseHandle(h);
  return rc;
}

// IOCTL_STORAGE_QUERY_PROPERTY of the device's NVMe protocol data: log page 2.
uint32_t read_smart(const std::string& path) {
  os::Handle h = open_path(path);
  if (h == os::INVALID_HANDLE_VALUE) return os::GetLastError();
  std::vector<uint8_t> query(8 + 40 + 512, 0);
  uint32_t head[2] = {50, 0};
  uint32_t protocol[6] = {3, 2, 2, 0, 40, 512};
  std::memcpy(query.data(), head, sizeof head);
  std::memcpy(query.data() + 8, protocol, sizeof protocol);
  uint32_t returned = 0;
  uint32_t rc = os::DeviceIoControl(h, 0x2D1400, query.data(), static_cast<uint32_t>(query.size()), query.data(),
                                    static_cast<uint32_t>(query.size()), &returned, nullptr)
                    ? 0
                    : os::GetLastError();
  os::CloseHandle(h);
  return rc;
}

}  // namespace

int main() {
  if (::pipe(g_stop) != 0) return 1;
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  sim::Machine& machine = sim::Machine::get();
  try {
    machine.serve();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jolvo_sim_host: %s\n", e.what());
    sim::Machine::release();
    return 1;
  }
  int tree_events = machine.module<sim::DeviceTree>().subscribe([](const sim::DeviceEvent& e) {
    say(std::string("device ") + (e.kind == sim::DeviceEvent::arrival ? "arrival " : "removal ") + e.path);
  });
  int driver_events = machine.module<sim::KernelDriver>().subscribe_events(
      [](uint32_t code, const std::string& nqn) { say("driver event " + std::to_string(code) + " " + nqn); });
  say("serving " + machine.folder());

  std::vector<os::Handle> kept;
  std::string pending;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{0, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    char buf[1024];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      // No more commands: serve until signalled.
      fds[0].fd = -1;
      ::poll(&fds[1], 1, -1);
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    for (size_t eol; running && (eol = pending.find('\n')) != std::string::npos;) {
      std::istringstream line(pending.substr(0, eol));
      pending.erase(0, eol + 1);
      std::string verb, path;
      line >> verb >> path;
      if (verb == "exit") {
        running = false;
      } else if (verb == "open") {
        os::Handle h = open_path(path);
        if (h == os::INVALID_HANDLE_VALUE) say("open failed rc=" + std::to_string(os::GetLastError()));
        else {
          kept.push_back(h);
          say("opened " + path);
        }
      } else if (verb == "read") {
        int64_t offset = 0;
        uint32_t size = 0, got = 0;
        line >> offset >> size;
        uint32_t rc = read_at(path, offset, size, &got);
        say("read rc=" + std::to_string(rc) + " bytes=" + std::to_string(got));
      } else if (verb == "smart") {
        say("smart rc=" + std::to_string(read_smart(path)));
      } else {
        say("unknown command " + verb);
      }
    }
  }
  machine.module<sim::DeviceTree>().unsubscribe(tree_events);
  machine.module<sim::KernelDriver>().unsubscribe_events(driver_events);
  sim::Machine::release();
  say("released");
  return 0;
}

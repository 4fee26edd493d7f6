#include "port/sim/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "port/sim/builder.h"
#include "port/sim/control.h"
#include "port/sim/handles.h"
#include "port/sim/notification_hub.h"
#include "port/sim/process.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

// flock on <folder>/machine.lock: machine.json is only read and replaced while holding it.
class FileLock {
 public:
  FileLock(const std::string& folder, bool exclusive) {
    std::string path = folder + "/machine.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A reader that may not write the folder (another user's client) still takes the shared lock.
    if (fd_ < 0 && !exclusive) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open lock of simulated machine " + folder);
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The server lock is an open-file-description write lock on <folder>/server.lock: a probe can
// test it (F_OFD_GETLK) without taking anything a starting server would find taken, from a
// descriptor opened only for reading, and no other descriptor of the server's own process
// closing the file lets it go.
constexpr const char* kServerLock = "/server.lock";

struct flock whole_file(short type) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// The server lock of `folder`, held; throws std::runtime_error naming the folder when another
// process holds it.
int take_server_lock(const std::string& folder) {
  fs::create_directories(folder);
  int fd = ::open((folder + kServerLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open the server lock of the simulated machine in " + folder);
  struct flock l = whole_file(F_WRLCK);
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_SETLK, &l)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd);
    throw std::runtime_error("another process already serves the simulated machine in " + folder);
  }
  return fd;
}

// The folder of the process's machine (under g_slot's mutex); an empty one gets the default.
std::string slot_folder(const MachineSlot& slot) {
  return slot.folder_override.empty() ? Machine::default_folder() : slot.folder_override;
}

// `keep` may leave parts out of the parse (nlohmann's parser callback).
json read_unlocked(const std::string& folder, const json::parser_callback_t& keep = nullptr) {
  std::ifstream in(folder + "/machine.json");
  if (!in) throw std::runtime_error("simulated machine " + folder + " has no machine.json");
  try {
    return json::parse(in, keep);
  } catch (const json::exception& e) {
    throw std::runtime_error("machine.json of " + folder + " is not valid: " + e.what());
  }
}

void write_unlocked(const std::string& folder, const json& state) {
  std::string tmp = folder + "/machine.json.tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << state.dump(2) << '\n';
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, folder + "/machine.json");
}

MachineSlot& g_slot = process().machine;

}  // namespace

bool machine_exists(const std::string& folder) { return fs::exists(folder + "/machine.json"); }

json read_machine_file(const std::string& folder) {
  FileLock lock(folder, false);
  return read_unlocked(folder);
}

json read_machine_section(const std::string& folder, const std::string& name) {
  FileLock lock(folder, false);
  json state = read_unlocked(folder, [&](int depth, json::parse_event_t event, json& parsed) {
    return depth != 1 || event != json::parse_event_t::key || parsed == name;
  });
  // What was kept is checked as a whole file is: the section's own rules, and an object at the top.
  check_machine_state(folder, state);
  auto it = state.find(name);
  return it == state.end() ? json::object() : *it;
}

void write_machine_file(const std::string& folder, const json& state) {
  fs::create_directories(folder);
  FileLock lock(folder, true);
  write_unlocked(folder, state);
}

json update_stopped_machine_file(const std::string& folder, const std::function<void(json&)>& change) {
  return update_machine_file(folder, [&](json& state) {
    if (machine_served(folder)) throw MachineServed("a running server serves the machine in " + folder);
    change(state);
  });
}

json update_machine_file(const std::string& folder, const std::function<void(json&)>& change) {
  FileLock lock(folder, true);
  json state = read_unlocked(folder);
  check_machine_state(folder, state);
  change(state);
  check_machine_state(folder, state);
  write_unlocked(folder, state);
  return state;
}

bool machine_served(const std::string& folder) {
  int fd = ::open((folder + kServerLock).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // no server ever served it
  struct flock l = whole_file(F_WRLCK);
  int rc;
  while ((rc = ::fcntl(fd, F_OFD_GETLK, &l)) != 0 && errno == EINTR) {
  }
  ::close(fd);
  return rc == 0 && l.l_type != F_UNLCK;
}

std::string Machine::default_folder() {
  if (const char* m = std::getenv("JOLVO_MACHINE"); m && *m) return m;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/jolvo/machine";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/jolvo/machine";
}

Machine& Machine::get() {
  std::lock_guard lock(g_slot.mutex);
  if (!g_slot.machine) {
    std::string folder = slot_folder(g_slot);
    if (!machine_exists(folder)) MachineBuilder::default_machine().write(folder);
    g_slot.machine = std::make_unique<Machine>(folder);
  }
  return *g_slot.machine;
}

Machine& Machine::get_serving() {
  {
    std::lock_guard lock(g_slot.mutex);
    if (!g_slot.machine) {
      // The lock before the load: a stopped-machine change that passed its check is then in the
      // file this process reads.
      std::string folder = slot_folder(g_slot);
      int fd = take_server_lock(folder);
      try {
        if (!machine_exists(folder)) MachineBuilder::default_machine().write(folder);
        g_slot.machine = std::make_unique<Machine>(folder);
      } catch (...) {
        ::close(fd);
        throw;
      }
      g_slot.machine->serve_fd_ = fd;
    }
  }
  g_slot.machine->serve();
  return *g_slot.machine;
}

void Machine::use(const std::string& folder) {
  std::unique_lock lock(g_slot.mutex);
  retire_machine(lock, g_slot);
  {
    // Another machine is another host: this process's changes to the old one's environment go.
    auto& env = process().environment;
    std::lock_guard env_lock(env.mutex);
    env.values.clear();
  }
  g_slot.folder_override = folder;
  g_slot.machine = std::make_unique<Machine>(folder);
}

void Machine::release() {
  std::unique_lock lock(g_slot.mutex);
  retire_machine(lock, g_slot);
  g_slot.folder_override.clear();
}

void Machine::release_if(const std::string& folder) {
  std::unique_lock lock(g_slot.mutex);
  if (g_slot.machine && g_slot.machine->folder() != folder) return;
  retire_machine(lock, g_slot);
  g_slot.folder_override.clear();
}

json Module::control(const std::string& verb, const json&) {
  throw std::invalid_argument(std::string("module ") + name() + " has no verb " + verb);
}

size_t detail::next_module_slot() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Module* Machine::find_module(std::string_view name) {
  for (auto& m : modules_)
    if (name == m->name()) return m.get();
  return nullptr;
}

Machine::Machine(std::string folder) : folder_(std::move(folder)) { load(); }

// Newest module first: the control channel, listed last, stops before the modules it calls.
std::vector<std::string> Machine::open_resources() const {
  std::vector<std::string> out = open_handle_descriptions();
  for (auto& m : modules_) {
    m->report_open(out);
    if (auto* hub = dynamic_cast<const NotificationHub*>(m.get()))
      for (auto& r : hub->open_registrations()) out.push_back(r);
  }
  return out;
}

std::vector<std::string> open_resources() { return Machine::get().open_resources(); }

Machine::~Machine() {
  if (auto open = open_resources(); !open.empty()) {
    std::string line = "open at exit:";
    for (size_t i = 0; i < open.size(); ++i) line += (i ? ", " : " ") + open[i];
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  unload_modules();
  // The lock goes last: no other server may start while this one's channel still runs.
  if (serve_fd_ >= 0) ::close(serve_fd_);
}

void Machine::serve() {
  if (serve_fd_ >= 0 && control_channel_started_) return;
  if (serve_fd_ < 0) serve_fd_ = take_server_lock(folder_);
  control_channel_started_ = start_control_channel(*this);
  if (!control_channel_started_) {
    ::close(serve_fd_);
    serve_fd_ = -1;
    throw std::runtime_error("cannot start the control channel of the simulated machine in " + folder_);
  }
}

void Machine::shutdown() {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->shutdown();
}

// Newest module first, each told first: later modules hold on to earlier ones (the hub to the
// device tree).
void Machine::unload_modules() {
  unloading_.store(true, std::memory_order_release);
  for (auto& slot : module_slots_) slot.store(nullptr, std::memory_order_release);
  shutdown();
  while (!modules_.empty()) modules_.pop_back();
}

void Machine::load() {
  json state = read_machine_file(folder_);
  check_machine_state(folder_, state);
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  set_machine_sleep_scale(state.value("host", json::object()).value("sleep_scale", 1.0));
  modules_ = make_modules();
  try {
    for (auto& m : modules_) m->load(*this, state);
  } catch (...) {
    // A machine refused at load goes as a whole one does.
    unload_modules();
    throw;
  }
}

json Machine::state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

json Machine::section(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = state_.find(name);
  return it == state_.end() ? json::object() : *it;
}

void Machine::read_section(const std::string& name, const std::function<void(const json&)>& read) const {
  static const json empty = json::object();
  std::shared_lock lock(mutex_);
  auto it = state_.find(name);
  read(it == state_.end() ? empty : *it);
}

void Machine::update(const std::function<void(json&)>& change) {
  std::lock_guard lock(mutex_);
  update_machine_file(folder_, change);
  change(state_);
  // Counted under the lock: a reader that sees the new count reads the changed state.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace sim

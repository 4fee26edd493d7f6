#include "port/sim/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "port/sim/builder.h"
#include "port/sim/process.h"

namespace sim {
namespace fs = std::filesystem;

namespace {

// flock on <folder>/machine.lock: machine.json is only read and replaced while holding it.
class FileLock {
 public:
  FileLock(const std::string& folder, bool exclusive) {
    fd_ = ::open((folder + "/machine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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

json read_unlocked(const std::string& folder) {
  std::ifstream in(folder + "/machine.json");
  if (!in) throw std::runtime_error("simulated machine " + folder + " has no machine.json");
  try {
    return json::parse(in);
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

void write_machine_file(const std::string& folder, const json& state) {
  fs::create_directories(folder);
  FileLock lock(folder, true);
  write_unlocked(folder, state);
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
    std::string folder = g_slot.folder_override.empty() ? default_folder() : g_slot.folder_override;
    if (!machine_exists(folder)) MachineBuilder::default_machine().write(folder);
    g_slot.machine = std::make_unique<Machine>(folder);
  }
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

Module* Machine::find_module(std::string_view name) {
  for (auto& m : modules_)
    if (name == m->name()) return m.get();
  return nullptr;
}

Machine::Machine(std::string folder) : folder_(std::move(folder)) { load(); }

// Newest module first: the control channel, listed last, stops before the modules it calls.
Machine::~Machine() {
  shutdown();
  while (!modules_.empty()) modules_.pop_back();
}

void Machine::shutdown() {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->shutdown();
}

void Machine::load() {
  json state = read_machine_file(folder_);
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  modules_ = make_modules();
  for (auto& m : modules_) m->load(*this, state);
}

json Machine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

json Machine::section(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = state_.find(name);
  return it == state_.end() ? json::object() : *it;
}

void Machine::update(const std::function<void(json&)>& change) {
  std::lock_guard lock(mutex_);
  {
    FileLock file_lock(folder_, true);
    json on_file = read_unlocked(folder_);
    change(on_file);
    write_unlocked(folder_, on_file);
  }
  change(state_);
}

}  // namespace sim

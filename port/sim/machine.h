// The simulated machine of this process: its folder, its state (machine.json) and the modules
// that answer the platform calls from that state.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;

class Machine;

// How a process may use a machine folder. A folder that fails check_machine_folder for this
// process (another user owns it or may write to it), or one this process's user does not own
// (root's machine to another user), is a foreign machine: the platform's own calls only read
// there, and every change is refused with `refusal`.
struct FolderTrust {
  // Empty for the process's own machine; else one line naming the folder, its owner and why.
  std::string refusal;
  // The folder's owner, whose processes alone may answer on its control socket.
  uid_t owner = 0;
  bool foreign() const { return !refusal.empty(); }
};
// Judges `folder` for this process (a folder not made yet is its own to make).
FolderTrust judge_folder_trust(const std::string& folder);
// What a change of a foreign machine throws: one line, the refusal and what was refused.
struct ForeignMachine : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
// A number for each module type that is asked for, in order of first asking.
size_t next_module_slot();
template <class M>
size_t module_slot() {
  static const size_t slot = next_module_slot();
  return slot;
}
}  // namespace detail

// One part of the machine (device tree, kernel driver, GPU, ...). Each keeps its live state in
// C++ and its persistent state in its own section of machine.json.
class Module {
 public:
  virtual ~Module() = default;
  virtual const char* name() const = 0;
  // The machine was (re)loaded: take the persistent state from `state`.
  virtual void load(Machine& machine, const json& state) {}
  // A request of `jolvo-sim` on the live machine (control.sock). Throws std::invalid_argument
  // for an unknown verb or bad arguments.
  virtual json control(const std::string& verb, const json& args);
  // Adds a description of each thing a process still holds open in this module (leak report).
  virtual void report_open(std::vector<std::string>& out) const {}
  // The machine is going: stop the module's threads. Every module is told (newest first) before
  // any is destroyed, and the machine can still be reached meanwhile. May be called twice.
  virtual void shutdown() {}
};

class Machine {
 public:
  // The machine folder: $JOLVO_MACHINE, else $XDG_DATA_HOME/jolvo/machine, else
  // $HOME/.local/share/jolvo/machine. Throws MachineFolderUnset when none of them is set: no
  // folder is guessed (one under /tmp would be anyone's to make first).
  static std::string default_folder();

  // The process-wide machine, loaded on first use (an empty folder gets the default machine,
  // unless never_make_default() was called: then it throws MachineMissing). While the machine is
  // being destroyed it throws MachineRetired instead of loading one.
  static Machine& get();
  // For processes that only use machines others made (the client): a mistyped folder must not
  // become a fresh machine.
  static void never_make_default();
  // get() for the process that serves the machine (a server): takes the server lock before the
  // machine is loaded, then serve(). Throws as serve() does.
  static Machine& get_serving();
  // Makes `folder` the process's machine from now on (tests); modules start afresh.
  static void use(const std::string& folder);
  // Forgets the process's machine; the next get() loads anew.
  static void release();
  // release(), but only while `folder` is the process's machine.
  static void release_if(const std::string& folder);

  const std::string& folder() const { return folder_; }
  // How this process may use the folder, judged once as the machine is opened: a foreign
  // machine is read-only to it (see FolderTrust).
  const FolderTrust& trust() const { return trust_; }
  std::string path(const std::string& relative) const { return folder_ + "/" + relative; }

  // A copy of the state as loaded and updated by this process.
  json state() const;
  json section(const std::string& name) const;
  // Runs `read` on the section in place, under the machine's lock: for frequent reads of a large
  // section. `read` must not call back into the machine or its modules.
  void read_section(const std::string& name, const std::function<void(const json&)>& read) const;
  // Counts the changes of the state: what a reader found stays true while this is unchanged.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Every module's shutdown(), newest first.
  void shutdown();

  // Changes the machine for this process and in machine.json: `change` runs on the file's current
  // state under the file lock (so other processes' changes are kept) and then on ours. On a
  // foreign machine it throws ForeignMachine, naming `what` was refused.
  void update(const std::function<void(json&)>& change, const std::string& what = "change machine.json");

  template <class M>
  M& module() {
    // Platform calls ask for modules all the time: each type's is looked for once per machine.
    const size_t slot = detail::module_slot<M>();
    if (slot < kModuleSlots)
      if (Module* m = module_slots_[slot].load(std::memory_order_acquire)) return static_cast<M&>(*m);
    for (auto& m : modules_)
      if (auto* p = dynamic_cast<M*>(m.get())) {
        if (slot < kModuleSlots && !unloading_.load(std::memory_order_acquire))
          module_slots_[slot].store(p, std::memory_order_release);
        return *p;
      }
    throw std::logic_error("simulated machine has no such module");
  }

  // The module of that name, or nullptr.
  Module* find_module(std::string_view name);

  // Makes this process the one that serves the machine (a running server): takes the exclusive
  // lock <folder>/server.lock for the machine's lifetime and starts the control channel at once.
  // Throws std::runtime_error naming the folder when another process serves it or the channel
  // cannot be started. Calling it again is a no-op.
  void serve();
  bool serving() const { return serve_fd_ >= 0; }

  // Open handles, then what each module reports (see open_resources()).
  std::vector<std::string> open_resources() const;

  explicit Machine(std::string folder);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

 private:
  void load();
  void unload_modules();

  std::string folder_;
  FolderTrust trust_;
  // Shared for reads: requests of every drive read the machine at once.
  mutable std::shared_mutex mutex_;
  json state_;
  std::atomic<uint64_t> generation_{0};
  std::vector<std::unique_ptr<Module>> modules_;
  static constexpr size_t kModuleSlots = 32;
  std::array<std::atomic<Module*>, kModuleSlots> module_slots_{};  // what module<M>() found
  std::atomic<bool> unloading_{false};  // no more finds are kept
  int serve_fd_ = -1;
  bool control_channel_started_ = false;
};

// Throws std::runtime_error with one line "machine.json of FOLDER: ENTRY.FIELD must be ..." when a
// field that a module reads has the wrong type or lies outside its range, or two controllers or
// disks share an id (machine_check.cc).
void check_machine_state(const std::string& folder, const json& state);

// Reads and writes machine.json of a folder under its file lock.
json read_machine_file(const std::string& folder);
// One top-level section of machine.json (an empty object when absent); the rest is not built.
json read_machine_section(const std::string& folder, const std::string& name);
void write_machine_file(const std::string& folder, const json& state);
// One read-modify-write of machine.json under one hold of the file lock, so that no other
// process's change made in between is lost. `change` may throw to leave the file as it was; a
// file that does not pass check_machine_state, before or after the change, is not rewritten.
json update_machine_file(const std::string& folder, const std::function<void(json&)>& change);
// What get() throws, after never_make_default(), for a folder without a machine.
struct MachineMissing : std::runtime_error {
  explicit MachineMissing(const std::string& folder)
      : std::runtime_error("no simulated machine in " + folder + "; make one with \"jolvo-sim init\"") {}

 protected:
  struct Text {};
  MachineMissing(Text, const std::string& what) : std::runtime_error(what) {}
};
// No setting names the machine folder: a process without one has no machine.
struct MachineFolderUnset : MachineMissing {
  MachineFolderUnset()
      : MachineMissing(Text{},
                       "no folder for the simulated machine: JOLVO_MACHINE, XDG_DATA_HOME and HOME are unset") {}
};
// Throws std::runtime_error, one line naming `folder` and the folder at fault, when `folder` or a
// folder above it (up to "/") belongs to a user other than this process's and root, or when
// others may write to one: by its mode (a sticky folder above it, as /tmp, aside; group write by
// the owner's own private group, one no other user is in, is the owner's) or by its access list.
// A process that serves, makes or changes a machine checks its folder so: whoever may replace the
// folder's files owns the machine. The folder judged is the one `folder` really names (links read
// before a ".." after them, as the kernel does; the line then says which folder that is), and
// every link on the way is judged too. Folders not made yet are passed over.
void check_machine_folder(const std::string& folder);
// check_machine_folder, giving the folder judged: an absolute path without links, which a process
// then works in, so that no link on the way is read again.
std::string judge_machine_folder(const std::string& folder);
// What update_stopped_machine_file throws when a server serves the machine.
struct MachineServed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// update_machine_file for a machine that only stopped-machine tools change: whether a process
// serves it is asked under the same hold of the file lock as the write, so a server that starts
// meanwhile loads the changed file. Throws MachineServed, leaving the file as it was.
json update_stopped_machine_file(const std::string& folder, const std::function<void(json&)>& change);
bool machine_exists(const std::string& folder);
// The machine's folders and files have these modes whatever the process's umask: folders 0755,
// files `mode` (0644 unless the caller means less). Both throw std::runtime_error naming the path.
void make_machine_folders(const std::string& path);
void write_machine_text(const std::string& path, const std::string& content, mode_t mode = 0644);
// Whether a process serves the machine in `folder` (holds its server lock). The control socket
// is no evidence: a killed server leaves it behind. Only tests the lock, takes nothing, and needs
// no write access to the folder.
// Another user may not open the lock: throws std::runtime_error saying so.
bool machine_served(const std::string& folder);
// How long a change or read of machine.json waits for its file lock before it throws (5 s).
void set_machine_lock_wait(std::chrono::milliseconds wait);

// What is still open when a process lets go of its machine: handles, driver mappings and event
// registrations, one description each. Machine teardown prints them as one line
// "open at exit: a, b, ..." on stderr.
std::vector<std::string> open_resources();  // of the process's machine

// Every module of the machine, in load order (modules.cc).
std::vector<std::unique_ptr<Module>> make_modules();

}  // namespace sim

// The process-wide objects of the simulated machine, held by one owner so that they go in one
// defined order when the program ends (a return from main, or exit()) with the machine loaded:
// first the machine (its modules stop their threads while it can still be reached, then go),
// then the handles still open, then the tables that both of them use.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/paths.h"

namespace sim {

class Machine;
class Object;

// A mutex that spins briefly before it sleeps, for a few instructions' hold that many threads
// take at once (each driver request's journal entry): a sleep and wake would cost far more.
class BriefMutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~BriefMutex() { pthread_mutex_destroy(&mutex_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

struct OpenerTable {
  std::mutex mutex;
  std::map<int, DeviceOpener> openers;
  // What every open tries, in id order: replaced as openers come and go, so that an open takes it
  // without copying the openers.
  std::shared_ptr<const std::vector<DeviceOpener>> in_order = std::make_shared<const std::vector<DeviceOpener>>();
  int next = 1;
};

struct HandleTable {
  // Every request through a handle looks its object up, and a driver request opens and closes
  // an event handle: the table is split by handle value, so that threads working on handles of
  // their own do not wait for each other.
  static constexpr size_t kShards = 32;
  struct Shard {
    std::shared_mutex mutex;
    std::map<std::uintptr_t, std::shared_ptr<Object>> handles;
  };
  Shard shards[kShards];
  Shard& shard_of(std::uintptr_t value) { return shards[(value >> 2) % kShards]; }
  // Handle values look like the platform's: small multiples of four, never 0 or -1.
  std::atomic<std::uintptr_t> next{0x100};
  // The handles a child started with inheritance gets (new handles are not inheritable).
  std::mutex inheritable_mutex;
  std::set<std::uintptr_t> inheritable;
  std::atomic<size_t> inheritable_count{0};  // lets a close skip the lock while none is marked
};

struct JournalStore {
  BriefMutex mutex;
  std::map<std::string, std::unique_ptr<Journal>, std::less<>> journals;
  std::map<const Journal*, std::deque<JournalEntry>> entries;  // newest at the back, oldest dropped first
};

struct ActiveFault {
  FaultRule rule;
  uint32_t seen = 0;
  int fired = 0;
};

struct FaultTable {
  std::mutex mutex;
  std::map<int, ActiveFault> rules;
  int next_id = 1;
};

// The process's own changes to its environment (upper-case names; nullopt: removed).
struct EnvironmentChanges {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> values;
};

struct MachineSlot {
  std::mutex mutex;
  std::unique_ptr<Machine> machine;
  std::string folder_override;
  // The loaded machine, for lookups without the mutex: modules look their machine up while
  // holding locks of their own, which loading takes under the mutex. Cleared before the machine
  // is destroyed, so that no lookup hands out a machine that is going.
  std::atomic<Machine*> current{nullptr};
  // The folder of the machine being destroyed, with the mutex released (under the mutex);
  // `retired` is signalled once it is gone.
  std::optional<std::string> retiring;
  std::condition_variable retired;
};

// What Machine::get() throws while the process's machine is being destroyed: a thread still at
// work in it (a module's own) must not load another one then. Afterwards get() loads anew.
struct MachineRetired : std::runtime_error {
  explicit MachineRetired(const std::string& folder)
      : std::runtime_error("the simulated machine in " + folder + " is being retired") {}
};
// Throws MachineRetired while the slot's machine is being destroyed; `slot.mutex` is held.
void refuse_while_retiring(const MachineSlot& slot);

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  OpenerTable openers;
  JournalStore journals;
  FaultTable faults;
  HandleTable handles;
  EnvironmentChanges environment;
  MachineSlot machine;
};

// Made on first use, before anything it holds is used.
Process& process();

// The folder of the process's machine without loading it, for lookups that need only the folder
// or machine.json (a client finding its log folder): loading builds every module. A folder that
// holds no machine yet gets one by loading, as Machine::get() does. `loaded` tells whether the
// machine is loaded; its state then stands for the file's.
std::string machine_folder(bool* loaded = nullptr);

// Lets go of the slot's machine: its modules stop their threads with the slot's lock released
// (a thread may be waiting for the machine); then it is unpublished under the lock and destroyed
// with the lock released, as its modules take locks of their own that their threads may hold
// while they look the machine up (which then fails: see MachineRetired). It returns once the
// machine is gone, and waits for a retirement another thread began. `lock` holds slot.mutex on
// entry and on return.
void retire_machine(std::unique_lock<std::mutex>& lock, MachineSlot& slot);

}  // namespace sim

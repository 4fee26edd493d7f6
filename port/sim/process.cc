/*
 * Makes the one Process, finds the machine's folder, and takes down the machine and then the open
 * handles. Retirement drops and retakes the slot's lock between its stages, with `retiring`
 * telling other threads that destruction is under way.
 */
#include "port/sim/process.h"

#include "port/sim/handles.h"
#include "port/sim/machine.h"

#include <utility>

namespace sim {

Process& process() {
  static Process p;
  return p;
}

std::string machine_folder(bool* loaded) {
  MachineSlot& slot = process().machine;
  std::string folder;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.machine) folder = slot.machine->folder();
    else folder = slot.folder_override.empty() ? Machine::default_folder() : slot.folder_override;
    if (loaded) *loaded = slot.machine != nullptr;
    // A folder without a machine falls through, releasing the lock before Machine::get(), which
    // loads under the same mutex.
    if (slot.machine || machine_exists(folder)) return folder;
  }
  if (loaded) *loaded = true;
  return Machine::get().folder();
}

void refuse_while_retiring(const MachineSlot& slot) {
  if (slot.retiring) throw MachineRetired(*slot.retiring);
}

void retire_machine(std::unique_lock<std::mutex>& lock, MachineSlot& slot) {
  auto gone = [&] { return !slot.retiring; };
  slot.retired.wait(lock, gone);
  Machine* m = slot.machine.get();
  if (!m) return;
  lock.unlock();
  m->shutdown();
  lock.lock();
  // The lock was free during shutdown, so another thread may have retired this machine already;
  // then only the wait below remains.
  if (slot.machine.get() == m) {
    // Unpublished before it dies: the lock-free path of Machine::get() must not hand it out.
    auto dying = std::move(slot.machine);
    slot.current.store(nullptr, std::memory_order_release);
    slot.retiring = m->folder();
    lock.unlock();
    dying.reset();
    lock.lock();
    slot.retiring.reset();
    slot.retired.notify_all();
  }
  slot.retired.wait(lock, gone);
}

Process::~Process() {
  {
    std::unique_lock lock(machine.mutex);
    retire_machine(lock, machine);
  }
  // Handles left open: their objects go while the tables they may use are still here.
  for (auto& shard : handles.shards) {
    std::map<std::uintptr_t, std::shared_ptr<Object>> left;
    {
      // Handles are swapped out under the lock and destroyed after it, so an object's destructor
      // can take this shard's lock without deadlock.
      std::lock_guard lock(shard.mutex);
      left.swap(shard.handles);
    }
    left.clear();
  }
}

}  // namespace sim

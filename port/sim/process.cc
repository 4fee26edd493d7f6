#include "port/sim/process.h"

#include "port/sim/handles.h"
#include "port/sim/machine.h"

namespace sim {

Process& process() {
  static Process p;
  return p;
}

void retire_machine(std::unique_lock<std::mutex>& lock, MachineSlot& slot) {
  Machine* m = slot.machine.get();
  if (!m) return;
  lock.unlock();
  m->shutdown();
  lock.lock();
  if (slot.machine.get() == m) slot.machine.reset();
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
      std::lock_guard lock(shard.mutex);
      left.swap(shard.handles);
    }
    left.clear();
  }
}

}  // namespace sim

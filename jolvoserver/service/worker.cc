#include <chrono>
#include <ctime>
#include <thread>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/service/service.h"

void JolvoService::worker_thread() {
  auto log = jolvo_log();
  log->info("worker thread: started");
  gpu->select();
  std::time_t last = std::time(nullptr);
  while (running) {
    std::unique_lock lock(service_mutex, std::try_to_lock);
    if (!lock.owns_lock() && std::time(nullptr) - last > 3) lock.lock();
    if (lock.owns_lock()) {
      last = std::time(nullptr);
      lock.unlock();
    }
    handle_gpu_assertion();
    // One second, looked at in slices so that a stop does not wait for a whole one.
    for (int i = 0; i < 10 && running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    worker_round++;
  }
}

void JolvoService::stop_worker() {
  running = false;
  if (worker_handle.joinable()) worker_handle.join();
}

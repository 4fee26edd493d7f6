#include "jolvoserver/host/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jolvoserver/host/testing/api_fixture.h"

// The program's server main lives beside its entry; service_main, which no test here runs, is
// its only caller.
int run_server() { return -1; }

namespace {

using namespace std::chrono_literals;

class ServiceHostTest : public ApiServerTest {};

// The stop waits for running calls up to its deadline; device events, which take the host mutex,
// must not wait behind it.
TEST_F(ServiceHostTest, AShutdownWaitingForACallLeavesTheHostMutexFree) {
  settings("[global]\nadaptive_gpu_kernel = false\n");
  ASSERT_EQ(service->Initialize(), 0);
  start();
  {
    std::lock_guard lock(g_host_mutex);
    g_server = server.get();
    g_async_service = async_api.get();
  }
  std::unique_lock held(service->mutex());
  std::thread call([&] {
    jvapi::DriveGroupListRequest request;
    jvapi::DriveGroupListReply reply;
    auto ctx = context();
    EXPECT_TRUE(public_stub->DriveGroupList(ctx.get(), request, &reply).ok());
  });
  std::this_thread::sleep_for(300ms);  // the call waits for the service mutex in its handler
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    shutdown_grpc_server();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);  // the shutdown has begun
  bool free = false;
  for (auto end = std::chrono::steady_clock::now() + 1s; !free && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    if (g_host_mutex.try_lock()) {
      free = !stopped;
      g_host_mutex.unlock();
    }
  }
  EXPECT_TRUE(free);
  EXPECT_FALSE(stopped.load());
  held.unlock();
  call.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  clear_api_server();
  std::lock_guard lock(g_host_mutex);
  EXPECT_EQ(g_server, nullptr);
  g_async_service = nullptr;
}

}  // namespace

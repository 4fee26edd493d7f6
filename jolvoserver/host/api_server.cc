#include "jolvoserver/host/api_server.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include "jolvoserver/host/api_async.h"
#include "jolvoserver/host/connection_gate.h"
#include "jolvoserver/host/peer_rights.h"

namespace {

// Counts the calls the server runs: one interceptor lives for each call, from its start until
// the library has finished with it. The library makes it on one thread and may free it on
// another, ordered by code built without ThreadSanitizer; the counter is handed over through an
// atomic, so that order is seen. The factory, which the server owns, keeps the counter alive.
class CallCount final : public grpc::experimental::Interceptor {
 public:
  explicit CallCount(std::atomic<int>* calls) {
    ++*calls;
    calls_.store(calls, std::memory_order_release);
  }
  ~CallCount() override { --*calls_.load(std::memory_order_acquire); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override { methods->Proceed(); }

 private:
  std::atomic<std::atomic<int>*> calls_{nullptr};
};

class CallCountFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallCountFactory(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CallCount(calls_.get());
  }

 private:
  const std::shared_ptr<std::atomic<int>> calls_;
};

struct Listener {
  std::unique_ptr<ConnectionGate> gate;
  std::shared_ptr<std::atomic<int>> calls;
};

// The listener of each running server and the count of its calls, until stop_api_server.
std::mutex g_gates_mutex;
std::map<const grpc::Server*, Listener> g_gates;

// How long a stop sees no call before it closes the connections left.
constexpr std::chrono::milliseconds kQuietBeforeClosing(200);

// What one connection may hold: streams opened and never ended would otherwise each keep a call
// and its buffers. A peer that opens more than the limit it has acknowledged loses the connection.
// Above the bound of resource-change streams, so that a connection holding all of those still has
// room for its calls and the stream past that bound is refused with a status, not queued.
// The quota bounds the buffers the library counts, over all connections; past it the library
// cancels streams to free them.
constexpr int kMaxStreamsPerConnection = static_cast<int>(JolvoAsyncAPIService::kMaxStreamsPerConnection) + 28;
constexpr size_t kMemoryQuotaBytes = size_t{128} << 20;

}  // namespace

std::unique_ptr<grpc::Server> start_api_server(const std::string& address,
                                               std::initializer_list<grpc::Service*> services,
                                               int* selected_port) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  if (selected_port) *selected_port = 0;
  const ConnectionLimits limits = ConnectionLimits::from_environment();
  // Our own listener, not the library's: it bounds what it hands on and survives running out of
  // descriptors. Binding it first keeps a port in use from being shared.
  auto gate = std::make_unique<ConnectionGate>();
  if (!gate->listen(address, limits)) return nullptr;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, limits.idle_ms);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, std::min(limits.idle_ms, 20000));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  grpc::ResourceQuota quota("jolvo_api");
  quota.Resize(kMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  for (grpc::Service* service : services) builder.RegisterService(service);
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(std::make_unique<CallCountFactory>(calls));
  builder.experimental().SetInterceptorCreators(std::move(counters));
  auto server = builder.BuildAndStart();
  if (!server) return nullptr;
  const int port = gate->port();
  gate->start(std::move(acceptor));
  {
    std::lock_guard lock(g_gates_mutex);
    g_gates[server.get()] = {std::move(gate), std::move(calls)};
  }
  if (selected_port) *selected_port = port;
  set_api_listener(address, port);
  return server;
}

int api_calls_running(const grpc::Server& server) {
  std::lock_guard lock(g_gates_mutex);
  auto it = g_gates.find(&server);
  return it != g_gates.end() && it->second.calls ? it->second.calls->load() : 0;
}

void stop_api_server(grpc::Server& server, JolvoAsyncAPIService* async_service,
                     std::chrono::milliseconds deadline) {
  Listener listener;
  {
    std::lock_guard lock(g_gates_mutex);
    if (auto it = g_gates.find(&server); it != g_gates.end()) {
      listener = std::move(it->second);
      g_gates.erase(it);
    }
  }
  if (listener.gate) listener.gate->stop();  // no new connections from here on
  // A stream lasts until its client goes away, so the shutdown would wait on it for ever.
  if (async_service) async_service->CancelStreams();
  std::atomic<bool> shut{false};
  std::thread shutdown([&] {
    server.Shutdown(std::chrono::system_clock::now() + deadline);
    shut = true;
  });
  // The shutdown also waits for every connection to close, which a connection does once its
  // client has answered the shutdown's ping; a client that never reads (a stream whose window it
  // never opens) would hold the stop to the deadline. So once no call has run for a moment, the
  // connections left are closed; calls still running keep the deadline.
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + deadline;
  auto quiet_since = Clock::now();
  while (listener.calls && !shut && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (*listener.calls > 0) {
      quiet_since = Clock::now();
      // A stream opened between the cancel and the shutdown.
      if (async_service) async_service->CancelStreams();
    } else if (Clock::now() - quiet_since >= kQuietBeforeClosing) {
      grpc_server_cancel_all_calls(server.c_server());
      break;
    }
  }
  shutdown.join();
  if (async_service) async_service->CancelStreams();
}

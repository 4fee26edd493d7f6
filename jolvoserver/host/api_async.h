// The asynchronous gRPC service in the library's callback form: the managed-resources snapshot and
// the resource-change streams, fed by a push thread that hands the notifier's pending kinds to
// every open stream once a second.
//
// Lock order: this service's mutex, then the notifier's, then the streams' registry, then one
// stream's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "jolvoapi_async_service.grpc.pb.h"

class JolvoService;
class ResourceUpdateNotifier;

namespace jolvo_host_detail {
struct StreamRegistry;
}

class JolvoAsyncAPIService final : public jvapi::JolvoAsyncAPI::CallbackService {
 public:
  JolvoAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier, std::shared_ptr<JolvoService> service);
  // Must follow Shutdown: the push thread is never left running.
  ~JolvoAsyncAPIService() override;

  // Starts the push thread and opens the service to streams; 0. A second call ends the process.
  int Initialize();
  // Stops and joins the push thread (within about a second); streams still open get no more pushes.
  void Shutdown();
  // Asks every open stream's call to end (status 1); run before the gRPC server shuts down, since
  // a stream otherwise lasts until its client goes away.
  void CancelStreams();
  // Streams whose call is not yet done.
  size_t OpenStreams() const;
  // Messages the open streams hold, written or waiting.
  size_t QueuedMessages() const;
  // A connection may hold this many streams; more are refused with RESOURCE_EXHAUSTED.
  static constexpr size_t kMaxStreamsPerConnection = 100;

  grpc::ServerUnaryReactor* ManagedResources(grpc::CallbackServerContext* context, const jvapi::Void* request,
                                             jvapi::ManagedResourcesInfo* reply) override;
  grpc::ServerWriteReactor<jvapi::ResourceChangeInfo>* ListenResourceChange(grpc::CallbackServerContext* context,
                                                                           const jvapi::Void* request) override;

 private:
  void push_loop();

  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<JolvoService> service_;
  std::thread push_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> accepting_{false};
  // Serialises Initialize, Shutdown and the opening of streams; the push thread never takes it.
  std::mutex mutex_;
  // Wakes the push thread from its wait when Shutdown clears running_.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::shared_ptr<jolvo_host_detail::StreamRegistry> streams_;
};

#include "jolvoserver/host/api_async.h"

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <set>
#include <utility>

#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/service/service.h"
#include "jolvoserver/storage/resource_notifier.h"

namespace jolvo_host_detail {

class ResourceUpdateReactor;

// The streams not yet done, so a stop can end them, and how many each connection holds. Outlives
// the service: each stream holds it.
struct StreamRegistry {
  std::mutex mutex;
  std::set<ResourceUpdateReactor*> live;
  std::map<std::string, size_t> per_connection;  // by the peer's address and port
};

// Adds `info`'s kinds to `into`'s, each once and ascending.
void merge_kinds(jvapi::ResourceChangeInfo& into, const jvapi::ResourceChangeInfo& info) {
  std::set<int> kinds(into.types().begin(), into.types().end());
  kinds.insert(info.types().begin(), info.types().end());
  into.clear_types();
  for (int k : kinds) into.add_types(static_cast<jvapi::ResourceType>(k));
}

// One resource-change stream: writes the pushes it receives to its client one message at a time.
// Behind the message in flight at most one waits, holding every kind pushed since, so a client
// that does not read costs no more than that. Deletes itself once the library reports the call
// done.
class ResourceUpdateReactor final : public grpc::ServerWriteReactor<jvapi::ResourceChangeInfo>,
                                    public ResourceUpdateListener {
 public:
  ResourceUpdateReactor(grpc::CallbackServerContext* context, std::shared_ptr<StreamRegistry> registry)
      : context_(context), registry_(std::move(registry)), connection_(context->peer()) {}

  const std::string& connection() const { return connection_; }
  // Messages held, the one in flight included (at most 2).
  size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void bind_notifier(std::shared_ptr<ResourceUpdateNotifier> notifier) {
    std::shared_ptr<ResourceUpdateNotifier> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(notifier_, notifier);
    }
    // The notifier's mutex comes before ours, so neither call is made while holding ours.
    if (old) old->remove_listener(this);
    if (notifier) notifier->add_listener(this);
  }

  void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    if (queue_.size() >= 2) merge_kinds(queue_.back(), info);
    else queue_.push_back(info);
    if (!writing_) start_write();
  }

  // The context stays valid until OnDone has returned, and OnDone leaves the registry first. The
  // library never runs this reactor's reactions inline from TryCancel, so a caller may hold the
  // registry's lock.
  void cancel_call() override { context_->TryCancel(); }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (ok) {
      queue_.pop_front();
      if (active_ && !queue_.empty()) start_write();
    } else if (active_) {
      active_ = false;
      Finish(grpc::Status(grpc::StatusCode::ABORTED, "client cancelled"));
    }
  }

  void OnCancel() override {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    active_ = false;
    Finish(grpc::Status(grpc::StatusCode::CANCELLED, ""));
  }

  void OnDone() override {
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      active_ = false;
      notifier = std::move(notifier_);
    }
    // Once remove_listener returns no push is delivering to this stream.
    if (notifier) notifier->remove_listener(this);
    {
      std::lock_guard lock(registry_->mutex);
      registry_->live.erase(this);
      if (auto it = registry_->per_connection.find(connection_); it != registry_->per_connection.end() && --it->second == 0)
        registry_->per_connection.erase(it);
    }
    delete this;
  }

 private:
  // Called with mutex_ held; the message stays at the front until its write completed.
  void start_write() {
    writing_ = true;
    StartWrite(&queue_.front());
  }

  grpc::CallbackServerContext* const context_;
  const std::shared_ptr<StreamRegistry> registry_;
  const std::string connection_;
  std::mutex mutex_;
  bool writing_ = false;
  bool active_ = true;
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::deque<jvapi::ResourceChangeInfo> queue_;
};

// A stream refused at once: before the service accepts streams, or beyond a connection's share.
class ResourceUpdateAbortReactor final : public grpc::ServerWriteReactor<jvapi::ResourceChangeInfo> {
 public:
  explicit ResourceUpdateAbortReactor(grpc::Status status = grpc::Status(grpc::StatusCode::ABORTED, "service is closing")) {
    Finish(status);
  }
  void OnDone() override { delete this; }
};

}  // namespace jolvo_host_detail

using jolvo_host_detail::ResourceUpdateAbortReactor;
using jolvo_host_detail::ResourceUpdateReactor;
using jolvo_host_detail::StreamRegistry;

JolvoAsyncAPIService::JolvoAsyncAPIService(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                           std::shared_ptr<JolvoService> service)
    : notifier_(std::move(notifier)),
      service_(std::move(service)),
      streams_(std::make_shared<StreamRegistry>()) {}

JolvoAsyncAPIService::~JolvoAsyncAPIService() { Shutdown(); }

int JolvoAsyncAPIService::Initialize() {
  if (running_) bugcheck_failed("JolvoAsyncAPIService::Initialize", 16);
  std::lock_guard lock(mutex_);
  running_ = true;
  accepting_ = true;
  push_thread_ = std::thread([this] { push_loop(); });
  return 0;
}

void JolvoAsyncAPIService::Shutdown() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  {
    std::lock_guard wake(wake_mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (push_thread_.joinable()) push_thread_.join();
}

void JolvoAsyncAPIService::CancelStreams() {
  std::lock_guard lock(streams_->mutex);
  for (ResourceUpdateReactor* stream : streams_->live) stream->cancel_call();
}

size_t JolvoAsyncAPIService::OpenStreams() const {
  std::lock_guard lock(streams_->mutex);
  return streams_->live.size();
}

size_t JolvoAsyncAPIService::QueuedMessages() const {
  std::lock_guard lock(streams_->mutex);
  size_t n = 0;
  for (ResourceUpdateReactor* stream : streams_->live) n += stream->queued();
  return n;
}

void JolvoAsyncAPIService::push_loop() {
  while (running_) {
    notifier_->push();
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return !running_; });
  }
}

grpc::ServerUnaryReactor* JolvoAsyncAPIService::ManagedResources(grpc::CallbackServerContext* context,
                                                                 const jvapi::Void* /*request*/,
                                                                 jvapi::ManagedResourcesInfo* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  service_->ManagedResources(reply);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<jvapi::ResourceChangeInfo>* JolvoAsyncAPIService::ListenResourceChange(
    grpc::CallbackServerContext* context, const jvapi::Void* /*request*/) {
  std::lock_guard lock(mutex_);
  if (!accepting_) return new ResourceUpdateAbortReactor();
  {
    std::lock_guard registry(streams_->mutex);
    if (streams_->per_connection[context->peer()] >= kMaxStreamsPerConnection)
      return new ResourceUpdateAbortReactor(
          grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many resource-change streams on this connection"));
  }
  auto* stream = new ResourceUpdateReactor(context, streams_);
  stream->bind_notifier(notifier_);
  std::lock_guard registry(streams_->mutex);
  streams_->live.insert(stream);
  ++streams_->per_connection[stream->connection()];
  return stream;
}

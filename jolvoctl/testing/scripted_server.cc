#include "jolvoctl/testing/scripted_server.h"

#include <google/protobuf/descriptor.h>

#include "jolvoapi_public.pb.h"
#include "jvapi_constants.h"

namespace jolvoctl::testing {
namespace {

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Calls answered at once: a handler may sleep (a slow server) while the client makes other calls.
constexpr int kWorkers = 4;

// One call from its request to its answer, made, driven and freed by one worker on its own queue:
// no call passes between threads inside gRPC, whose hand-overs ThreadSanitizer cannot see.
struct Call {
  enum class Step { kRequested, kRead, kAnswered };
  Call(grpc::AsyncGenericService* service, grpc::ServerCompletionQueue* queue) : stream(&context) {
    service->RequestCall(&context, &stream, queue, queue, this);
  }
  grpc::GenericServerContext context;
  grpc::GenericServerAsyncReaderWriter stream;
  grpc::ByteBuffer request, reply;
  Step step = Step::kRequested;
};

}  // namespace

ScriptedServer::ScriptedServer() {
  on(Public("Ping"), [](const std::string& request, std::string* reply) {
    ::jvapi::PingRequest in;
    in.ParseFromString(request);
    ::jvapi::PingReply out;
    out.set_seed(in.seed() ^ ::jvapi::kPingConstant);
    *reply = out.SerializeAsString();
    return grpc::Status::OK;
  });
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterAsyncGenericService(&service_);
  for (int i = 0; i < kWorkers; ++i) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->queue = builder.AddCompletionQueue();
  }
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("scripted server did not start");
  // Each queue's first call is asked for here, as the destructor may shut the queues down before
  // a worker has run. The workers start last: what this thread wrote, that call included, is seen
  // ordered before everything a worker does. A worker runs gRPC's own work (of any call in the
  // process) while it waits on its queue; started on serve itself, that work shows no frame of
  // ours above gRPC's.
  for (auto& lane : lanes_) {
    new Call(&service_, lane->queue.get());
    workers_.emplace_back(&ScriptedServer::serve, this, lane.get());
  }
}

ScriptedServer::~ScriptedServer() {
  // The shutdown cancels the calls left at its deadline and returns, though a handler may still
  // hold one; the queues are then closed to what that handler would start, and drained.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mutex);
    lane->closed = true;
    lane->queue->Shutdown();
  }
  for (auto& worker : workers_) worker.join();
}

void ScriptedServer::serve(Lane* lane) {
  grpc::ServerCompletionQueue* queue = lane->queue.get();
  // Starts the call's next step unless the queue is closed; a call with nothing outstanding on a
  // closed queue is freed.
  auto next = [lane](Call* call, auto&& start) {
    std::lock_guard lock(lane->mutex);
    if (lane->closed) {
      delete call;
      return;
    }
    start();
  };
  void* tag;
  bool ok;
  while (queue->Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    switch (call->step) {
      case Call::Step::kRequested:
        if (!ok) {  // the server shuts down
          delete call;
          break;
        }
        call->step = Call::Step::kRead;
        next(call, [&] { call->stream.Read(&call->request, call); });
        break;
      case Call::Step::kRead: {
        call->step = Call::Step::kAnswered;
        if (!ok) {
          next(call, [&] { call->stream.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"), call); });
          break;
        }
        std::string reply;
        grpc::Status status = handle(call->context.method(), to_string(call->request), &reply);
        if (!status.ok()) {
          next(call, [&] { call->stream.Finish(status, call); });
          break;
        }
        grpc::Slice slice(reply);
        call->reply = grpc::ByteBuffer(&slice, 1);
        next(call, [&] { call->stream.WriteAndFinish(call->reply, grpc::WriteOptions(), grpc::Status::OK, call); });
        break;
      }
      case Call::Step::kAnswered: {
        // Asking for the next call only when idle leaves new calls to the other workers while a
        // handler runs.
        std::lock_guard lock(lane->mutex);
        if (!lane->closed) new Call(&service_, queue);
        delete call;
        break;
      }
    }
  }
}

void ScriptedServer::on(const std::string& method, Handler handler) {
  size_t slash = method.find('/');
  const auto* service = slash == std::string::npos
                            ? nullptr
                            : google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
                                  "jvapi." + method.substr(0, slash));
  if (!service || !service->FindMethodByName(method.substr(slash + 1)))
    throw std::invalid_argument("no such RPC: " + method);
  std::lock_guard lock(mutex_);
  handlers_.insert(handlers_.begin(), {method, std::move(handler)});
}

grpc::Status ScriptedServer::handle(const std::string& full_method, const std::string& request, std::string* reply) {
  // "/jvapi.JolvoAPIPublic/Ping" is scripted as "JolvoAPIPublic/Ping".
  std::string method = full_method;
  if (method.rfind("/jvapi.", 0) == 0) method = method.substr(7);
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({method, request});
    for (auto& [m, h] : handlers_)
      if (m == method) {
        handler = h;
        break;
      }
  }
  if (!handler) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not scripted: " + method);
  grpc::Status status = handler(request, reply);
  handler = nullptr;
  // What the handler did (to what its test gave it) is then seen ordered before a later look at
  // the requests, not only through the reply's way back to the client.
  std::lock_guard lock(mutex_);
  return status;
}

std::vector<ScriptedServer::Request> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> ScriptedServer::methods() const {
  std::vector<std::string> out;
  for (auto& r : requests()) out.push_back(r.method);
  return out;
}

}  // namespace jolvoctl::testing

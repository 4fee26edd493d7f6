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

class UnaryReactor : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(grpc::GenericCallbackServerContext* ctx, ScriptedServer* server) : ctx_(ctx), server_(server) {
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    std::string reply;
    grpc::Status status = server_->handle(ctx_->method(), to_string(request_), &reply);
    if (!status.ok()) {
      Finish(status);
      return;
    }
    grpc::Slice slice(reply);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  grpc::GenericCallbackServerContext* ctx_;
  ScriptedServer* server_;
  grpc::ByteBuffer request_, reply_;
};

}  // namespace

class ScriptedServer::Service : public grpc::CallbackGenericService {
 public:
  explicit Service(ScriptedServer* server) : server_(server) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new UnaryReactor(ctx, server_);
  }

 private:
  ScriptedServer* server_;
};

ScriptedServer::ScriptedServer() : service_(std::make_unique<Service>(this)) {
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
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("scripted server did not start");
}

ScriptedServer::~ScriptedServer() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  std::lock_guard lock(mutex_);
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
  // The destructor takes the mutex once gRPC has ended every call: what a call did is then seen
  // ordered before it, not only through gRPC's own (unseen) hand-over.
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

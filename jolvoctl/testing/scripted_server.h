// A jvapi server for the client's tests: it answers every RPC by service and method from a script
// (a canned reply or status per RPC) and records every request. Ping answers correctly by default.
// An RPC is named "<service>/<method>", as Public("Ping") or Private("Test") give it, so a call on
// the wrong service finds no script. Calls are answered on threads of its own, a few at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/async_generic_service.h>

namespace jolvoctl::testing {

class ScriptedServer {
 public:
  // The request's bytes in, the reply's bytes out.
  using Handler = std::function<grpc::Status(const std::string& request, std::string* reply)>;
  struct Request {
    std::string method;  // "JolvoAPIPublic/Ping", ...
    std::string bytes;
  };

  ScriptedServer();  // listens on a free loopback port
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // Throws for an RPC that the services do not have (a typo would otherwise script nothing).
  void on(const std::string& method, Handler handler);
  template <class Reply>
  void reply(const std::string& method, const Reply& message) {
    std::string bytes = message.SerializeAsString();
    on(method, [bytes](const std::string&, std::string* out) {
      *out = bytes;
      return grpc::Status::OK;
    });
  }
  void fail(const std::string& method, grpc::Status status) {
    on(method, [status](const std::string&, std::string*) { return status; });
  }

  std::vector<Request> requests() const;
  std::vector<std::string> methods() const;  // the RPC of every request, in order
  template <class Message>
  std::vector<Message> requests_of(const std::string& method) const {
    std::vector<Message> out;
    for (auto& r : requests())
      if (r.method == method) out.emplace_back().ParseFromString(r.bytes);
    return out;
  }

 private:
  // A worker's queue. Once the server's shutdown has returned, a call a handler still holds must
  // not start anything on a queue that is shut down: `closed` under `mutex` says so.
  struct Lane {
    std::unique_ptr<grpc::ServerCompletionQueue> queue;
    std::mutex mutex;
    bool closed = false;
  };
  void serve(Lane* lane);
  grpc::Status handle(const std::string& full_method, const std::string& request, std::string* reply);

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::vector<Request> requests_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // one per worker
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> workers_;
  int port_ = 0;
};

// The names of the RPCs of the two management services.
inline std::string Public(const std::string& method) { return "JolvoAPIPublic/" + method; }
inline std::string Private(const std::string& method) { return "JolvoAPIPrivate/" + method; }

}  // namespace jolvoctl::testing

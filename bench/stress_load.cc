// Load on a real jolvo_server: 64 clients of their own connection, 1000 PD lists each, while 100
// resource-change streams stay open; then a stop, which must end the server within 5 s.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/server_rig.h"
#include "bench/stress.h"
#include "jolvoapi_async_service.grpc.pb.h"

namespace stress {

namespace {

constexpr int kDrives = 32;
constexpr int kClients = 64;
constexpr int kCallsPerClient = 1000;
constexpr int kStreams = 100;

// One open ListenResourceChange call, read on a thread of its own until the server ends it.
struct Stream {
  grpc::ClientContext context;
  std::atomic<int> notices{0};
  grpc::Status end;
  std::thread reader;
};

}  // namespace

Tally load(const Options&) {
  Tally t;
  bench::ServerRig rig(kDrives);
  if (!rig.start()) {
    std::fprintf(stderr, "load: %s\n", rig.error().c_str());
    t.failed = 1;
    return t;
  }
  auto channel = grpc::CreateChannel("127.0.0.1:" + rig.port_arg(), grpc::InsecureChannelCredentials());
  auto async_api = jvapi::JolvoAsyncAPI::NewStub(channel);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<Stream>();
    Stream* raw = s.get();
    raw->reader = std::thread([raw, &async_api] {
      jvapi::Void request;
      auto reader = async_api->ListenResourceChange(&raw->context, request);
      jvapi::ResourceChangeInfo info;
      while (reader->Read(&info)) raw->notices++;
      raw->end = reader->Finish();
    });
    streams.push_back(std::move(s));
  }
  // Creating the PDs is a change every open stream is told of: that shows them all open.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!rig.populate(kDrives, 0, 0)) {
    std::fprintf(stderr, "load: %s\n", rig.error().c_str());
    t.failed = 1;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto told = [&] {
    int n = 0;
    for (auto& s : streams) n += s->notices > 0;
    return n;
  };
  while (told() < kStreams && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int open = told();

  std::atomic<int> errors{0}, short_lists{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      auto api = rig.stub(/*own_channel=*/true);
      for (int i = 0; i < kCallsPerClient; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        jvapi::PhysicalDriveListRequest request;
        request.set_all(true);
        jvapi::PhysicalDriveListReply reply;
        grpc::Status s = api->PhysicalDriveList(&context, request, &reply);
        if (!s.ok()) {
          if (errors++ == 0) std::fprintf(stderr, "load: PhysicalDriveList: %s\n", s.error_message().c_str());
        } else if (reply.physical_drives_size() != kDrives) {
          short_lists++;
        }
      }
    });
  for (auto& c : clients) c.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // A client whose streams have ended goes away. An idle channel of this process would answer the
  // server's closing ping only at its next background poll (seconds), which the stop would wait for.
  std::thread closer([&] {
    for (auto& s : streams) s->reader.join();
    async_api.reset();
    channel.reset();
  });
  auto stop_start = std::chrono::steady_clock::now();
  std::optional<int> status = rig.stop(5000);
  double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_start).count();
  // Streams the server did not end are cancelled here, so that the readers can be joined.
  if (!status)
    for (auto& s : streams) s->context.TryCancel();
  closer.join();
  const int calls = kClients * kCallsPerClient;
  std::printf("load: %d calls by %d clients in %.1f s (%.0f a second), %d errors, %d short lists; "
              "%d of %d streams open; stop in %.2f s, exit %s\n",
              calls, kClients, seconds, calls / seconds, errors.load(), short_lists.load(), open, kStreams,
              stop_seconds, status ? std::to_string(*status).c_str() : "none within 5 s");
  bool ok = errors == 0 && short_lists == 0 && open == kStreams && status && *status == 0;
  if (!ok) {
    std::string log = rig.server_log();
    std::fprintf(stderr, "load: failed; the server log ends:\n%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  }
  (ok ? t.passed : t.failed)++;
  return t;
}

}  // namespace stress

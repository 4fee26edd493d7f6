#include "jolvoserver/host/api_async.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jolvoserver/host/testing/api_fixture.h"
#include "jolvoserver/storage/resource_notifier.h"

namespace {

using Clock = std::chrono::steady_clock;
using Reader = grpc::ClientReader<jvapi::ResourceChangeInfo>;

class ApiAsyncTest : public ApiServerTest {
 protected:
  struct Stream {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<Reader> reader;
  };
  Stream open_stream(int seconds = 30) {
    Stream s{context(seconds), nullptr};
    s.reader = async_stub->ListenResourceChange(s.context.get(), jvapi::Void());
    return s;
  }
  // True once `n` streams are registered on the server side.
  bool wait_streams(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (async_api->OpenStreams() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return async_api->OpenStreams() == n;
  }
};

TEST_F(ApiAsyncTest, KindsChangedTogetherArriveAsOneMessageInAscendingOrder) {
  start();
  Stream s = open_stream();
  ASSERT_TRUE(wait_streams(1));
  notifier->notify({jvapi::JOLVO_VD, jvapi::JOLVO_DG});
  jvapi::ResourceChangeInfo info;
  ASSERT_TRUE(s.reader->Read(&info));
  ASSERT_EQ(info.types_size(), 2);
  EXPECT_EQ(info.types(0), jvapi::JOLVO_DG);
  EXPECT_EQ(info.types(1), jvapi::JOLVO_VD);
  // Later changes keep coming on the same stream.
  notifier->notify({jvapi::JOLVO_PD});
  ASSERT_TRUE(s.reader->Read(&info));
  ASSERT_EQ(info.types_size(), 1);
  EXPECT_EQ(info.types(0), jvapi::JOLVO_PD);
}

TEST_F(ApiAsyncTest, AnIdleStreamReceivesNothing) {
  start();
  Stream s = open_stream(/*seconds=*/3);
  ASSERT_TRUE(wait_streams(1));
  jvapi::ResourceChangeInfo info;
  EXPECT_FALSE(s.reader->Read(&info));  // ends at the client's deadline, after several pushes
  EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(wait_streams(0));
}

TEST_F(ApiAsyncTest, AStreamOpenedBeforeInitializeIsAborted) {
  start(/*initialize=*/false);
  Stream s = open_stream();
  jvapi::ResourceChangeInfo info;
  EXPECT_FALSE(s.reader->Read(&info));
  grpc::Status status = s.reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "service is closing");
  EXPECT_EQ(async_api->OpenStreams(), 0u);
}

TEST_F(ApiAsyncTest, AClientThatCancelsLeavesTheNotifierAndLaterPushesGoOn) {
  start();
  Stream gone = open_stream();
  Stream stays = open_stream();
  ASSERT_TRUE(wait_streams(2));
  gone.context->TryCancel();
  EXPECT_EQ(gone.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(wait_streams(1));
  notifier->notify({jvapi::JOLVO_CC});
  jvapi::ResourceChangeInfo info;
  ASSERT_TRUE(stays.reader->Read(&info));
  ASSERT_EQ(info.types_size(), 1);
  EXPECT_EQ(info.types(0), jvapi::JOLVO_CC);
}

TEST_F(ApiAsyncTest, ShutdownStopsThePushesPromptly) {
  start();
  Stream s = open_stream(/*seconds=*/3);
  ASSERT_TRUE(wait_streams(1));
  auto begin = Clock::now();
  async_api->Shutdown();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1500));
  notifier->notify({jvapi::JOLVO_PD});
  jvapi::ResourceChangeInfo info;
  EXPECT_FALSE(s.reader->Read(&info));
  EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(ApiAsyncTest, StopWithAHundredOpenStreamsEndsThemAndCompletesInSeconds) {
  start();
  std::vector<Stream> streams;
  for (int i = 0; i < 100; ++i) streams.push_back(open_stream(/*seconds=*/120));
  ASSERT_TRUE(wait_streams(100, std::chrono::milliseconds(20000)));
  auto begin = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
  EXPECT_EQ(async_api->OpenStreams(), 0u);
  for (auto& s : streams) {
    jvapi::ResourceChangeInfo info;
    EXPECT_FALSE(s.reader->Read(&info));
    EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

// A client that opens a stream and never reads: the server holds at most the message in flight and
// one more with every kind pushed since, and its stop stays prompt.
TEST_F(ApiAsyncTest, AStreamThatIsNeverReadHoldsABoundedQueue) {
  start();
  Stream idle = open_stream(/*seconds=*/120);
  ASSERT_TRUE(wait_streams(1));
  const jvapi::ResourceType kinds[] = {jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD};
  size_t most = 0;
  for (int i = 0; i < 30000; ++i) {
    notifier->notify({kinds[i % 3]});
    notifier->push();
    if (i % 500 == 0) most = std::max(most, async_api->QueuedMessages());
  }
  most = std::max(most, async_api->QueuedMessages());
  EXPECT_LE(most, 2u);
  auto begin = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(async_api->OpenStreams(), 0u);
}

// An HTTP/2 client of its own that opens one resource-change stream with a flow-control window of
// 0 and never reads or widens it, so no message the server writes to the stream can leave.
class ClosedWindowStream {
 public:
  explicit ClosedWindowStream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // SETTINGS_INITIAL_WINDOW_SIZE (4) = 0; the server's own settings are acknowledged unread.
    frame(out, 0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
    frame(out, 0x4, 0x1, 0, "");
    std::string headers;
    for (auto [name, value] : {std::pair<std::string, std::string>{":method", "POST"},
                               {":scheme", "http"},
                               {":path", "/jvapi.JolvoAsyncAPI/ListenResourceChange"},
                               {":authority", "127.0.0.1"},
                               {"content-type", "application/grpc"},
                               {"te", "trailers"}}) {
      // A literal header field without indexing, with a new name; every length is below 127.
      headers += '\0';
      headers += static_cast<char>(name.size());
      headers += name;
      headers += static_cast<char>(value.size());
      headers += value;
    }
    frame(out, 0x1, 0x4, 1, headers);                                  // HEADERS, END_HEADERS
    frame(out, 0x0, 0x1, 1, std::string("\x00\x00\x00\x00\x00", 5));  // an empty request, END_STREAM
    sent_ = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  ~ClosedWindowStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool sent() const { return sent_; }

 private:
  static void frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
    const size_t n = payload.size();
    const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                          static_cast<char>(type),    static_cast<char>(flags), static_cast<char>(stream >> 24),
                          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    out.append(head, sizeof head);
    out += payload;
  }
  int fd_ = -1;
  bool sent_ = false;
};

// A client that never reads holds its connection open through the shutdown; the stop closes such a
// connection once no call runs instead of waiting out its deadline, while a stream that reads gets
// every push until the stop and a running call is answered.
TEST_F(ApiAsyncTest, AStreamWhoseWindowStaysClosedDoesNotHoldTheStop) {
  settings("[global]\nadaptive_gpu_kernel = false\n");
  ASSERT_EQ(service->Initialize(), 0);
  start();
  ClosedWindowStream stalled(port);
  ASSERT_TRUE(stalled.sent());
  ASSERT_TRUE(wait_streams(1));
  Stream reading = open_stream(/*seconds=*/60);
  ASSERT_TRUE(wait_streams(2));
  jvapi::ResourceChangeInfo info;
  for (auto kind : {jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD}) {
    notifier->notify({kind});
    notifier->push();
    ASSERT_TRUE(reading.reader->Read(&info));
    ASSERT_EQ(info.types_size(), 1);
    EXPECT_EQ(info.types(0), kind);
  }
  // The stalled stream holds its first message in flight and the later kinds behind it.
  EXPECT_GE(async_api->QueuedMessages(), 2u);
  // A call still running keeps the stop waiting, and is answered.
  std::unique_lock held(service->mutex());
  std::thread call([&] {
    jvapi::DriveGroupListReply reply;
    grpc::Status status = public_stub->DriveGroupList(context().get(), jvapi::DriveGroupListRequest(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the call waits in its handler
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(stopped.load());
  auto begin = Clock::now();
  held.unlock();
  call.join();
  stopper.join();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_EQ(async_api->OpenStreams(), 0u);
  EXPECT_FALSE(reading.reader->Read(&info));
  EXPECT_EQ(reading.reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

// The kinds pushed while a write waits arrive together, none lost.
TEST_F(ApiAsyncTest, KindsPushedWhileAWriteWaitsArriveMerged) {
  start();
  Stream s = open_stream();
  ASSERT_TRUE(wait_streams(1));
  for (auto kind : {jvapi::JOLVO_VD, jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_PD, jvapi::JOLVO_CC}) {
    notifier->notify({kind});
    notifier->push();
  }
  std::set<int> seen;
  jvapi::ResourceChangeInfo info;
  while (seen.size() < 4 && s.reader->Read(&info)) {
    for (int i = 1; i < info.types_size(); ++i) EXPECT_LT(info.types(i - 1), info.types(i));
    seen.insert(info.types().begin(), info.types().end());
  }
  EXPECT_EQ(seen, (std::set<int>{jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC}));
}

TEST_F(ApiAsyncTest, AConnectionHoldsABoundedNumberOfStreams) {
  start();
  const size_t bound = JolvoAsyncAPIService::kMaxStreamsPerConnection;
  std::vector<Stream> streams;
  for (size_t i = 0; i < bound; ++i) streams.push_back(open_stream(/*seconds=*/60));
  ASSERT_TRUE(wait_streams(bound, std::chrono::milliseconds(20000)));
  Stream refused = open_stream();
  jvapi::ResourceChangeInfo info;
  EXPECT_FALSE(refused.reader->Read(&info));
  EXPECT_EQ(refused.reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Another connection has a share of its own.
  grpc::ChannelArguments own;
  own.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto other = jvapi::JolvoAsyncAPI::NewStub(grpc::CreateCustomChannel(address(), grpc::InsecureChannelCredentials(), own));
  auto other_context = context(30);
  auto other_reader = other->ListenResourceChange(other_context.get(), jvapi::Void());
  ASSERT_TRUE(wait_streams(bound + 1));
  // A stream that ends gives its place back.
  streams.front().context->TryCancel();
  EXPECT_EQ(streams.front().reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(wait_streams(bound));
  Stream again = open_stream();
  ASSERT_TRUE(wait_streams(bound + 1));
  notifier->notify({jvapi::JOLVO_CC});
  ASSERT_TRUE(again.reader->Read(&info));
  EXPECT_EQ(info.types(0), jvapi::JOLVO_CC);
}

TEST_F(ApiAsyncTest, ManagedResourcesAnswersOk) {
  start();
  jvapi::ManagedResourcesInfo reply;
  grpc::Status status = async_stub->ManagedResources(context().get(), jvapi::Void(), &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST(ApiAsyncDeathTest, ASecondInitializeIsABugcheck) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  EXPECT_EXIT(
      {
        JolvoAsyncAPIService async_api(notifier, nullptr);
        async_api.Initialize();
        async_api.Initialize();
      },
      ::testing::ExitedWithCode(999 & 0xFF), "BUGCHECK FAILED: JolvoAsyncAPIService::Initialize : 16");
}

}  // namespace

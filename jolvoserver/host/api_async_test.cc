#include "jolvoserver/host/api_async.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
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

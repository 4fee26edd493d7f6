/*
 * Calls the public and private gRPC stubs against a running server and checks which status comes
 * back, then checks the request conversions alone, without a server. Tables pair a call's name
 * with a lambda that sends an empty request, so one loop holds many calls to the same expectation.
 * The ApiSyncTest cases begin with start() from the fixture and differ in whether the service
 * behind the server is still alive. The ApiConversions cases build a request, run one conversion
 * into RecordingHandler and read back what it stored.
 */
#include "jolvoserver/host/api_sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "jolvoserver/host/api_conversions.h"
#include "jolvoserver/host/testing/api_fixture.h"

namespace {

// The outcome of one call, free of its reply type, so that calls with different replies fit one
// table. A reply with nothing set serializes to 0 bytes, so reply_bytes tells whether anything was
// filled in.
struct Answer {
  grpc::Status status;
  size_t reply_bytes = 0;
};

using PublicCall = std::function<Answer(jvapi::JolvoAPIPublic::Stub&, grpc::ClientContext*)>;
using PrivateCall = std::function<Answer(jvapi::JolvoAPIPrivate::Stub&, grpc::ClientContext*)>;

// Expands to one table row: CALL(Ping, PingRequest, PingReply) gives the string "Ping" and a
// lambda that calls stub.Ping with a default request. The stub parameter is auto, so the same
// macro serves both tables; the std::function type of the table decides which stub it is. Request
// and reply types are spelled out because some calls take or return Void.
#define CALL(Rpc, Req, Rep)                                        \
  {                                                                \
    #Rpc, [](auto& stub, grpc::ClientContext* c) {                 \
      jvapi::Req q;                                                \
      jvapi::Rep r;                                                \
      grpc::Status st = stub.Rpc(c, q, &r);                        \
      return Answer{st, r.ByteSizeLong()};                         \
    }                                                              \
  }

// Calls whose answer depends on the service: once it is gone they must say so. A forwarded call is
// covered by the closing test only when it has a row here.
const std::vector<std::pair<const char*, PublicCall>> kForwardedPublic = {
    CALL(Version, VersionRequest, VersionReply),
    CALL(Ping, PingRequest, PingReply),
    CALL(ServiceStatus, ServiceStatusRequest, ServiceStatusReply),
    CALL(ConfigEdit, ConfigEditRequest, ConfigEditReply),
    CALL(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply),
    CALL(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply),
    CALL(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply),
    CALL(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply),
    CALL(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply),
    CALL(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply),
    CALL(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply),
    CALL(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply),
    CALL(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply),
    CALL(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply),
    CALL(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply),
    CALL(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply),
    CALL(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply),
    CALL(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply),
    CALL(DriveGroupList, DriveGroupListRequest, DriveGroupListReply),
    CALL(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply),
    CALL(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply),
    CALL(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply),
    CALL(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply),
    CALL(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply),
    CALL(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply),
    CALL(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply),
    CALL(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply),
    CALL(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply),
    CALL(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply),
    CALL(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply),
    CALL(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply),
    CALL(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply),
    CALL(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply),
    CALL(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply),
    CALL(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply),
    CALL(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply),
    CALL(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply),
    CALL(EventList, EventListRequest, EventListReply),
    CALL(EventDelete, EventDeleteRequest, Void),
    CALL(EventJson, EventJsonRequest, EventJsonReply),
    CALL(CCSetScheduleMode, CCSetScheduleModeRequest, Void),
    CALL(CCSetPolicy, CCSetPolicyRequest, Void),
    CALL(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void),
    CALL(CCDescribe, Void, CCDescribeReply),
    CALL(CCStartManualTask, CCStartManualTaskRequest, Void),
    CALL(CCStopCurrentTask, Void, Void),
};

// Calls that give a fixed answer whether or not the service lives, which is why two tests walk
// this table. A call that starts being forwarded has to move to kForwardedPublic, or the closing
// test fails on its row.
const std::vector<std::pair<const char*, PublicCall>> kNotImplemented = {
    CALL(DGStartCopyback, DGCopybackRequest, DGCopybackReply),
    CALL(DGStopCopyback, DGCopybackRequest, DGCopybackReply),
    CALL(ControllerList, ControllerListRequest, ControllerListReply),
    CALL(ControllerEnable, ControllerEnableRequest, ControllerEnableReply),
    CALL(ControllerDisable, ControllerDisableRequest, ControllerDisableReply),
    CALL(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply),
    CALL(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply),
    CALL(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply),
    CALL(ControllerScan, ControllerScanRequest, ControllerScanReply),
    CALL(MDDriveImport, MDDriveImportRequest, MDDriveImportReply),
};

// Kept apart from the public tables because these lambdas need the other stub class.
const std::vector<std::pair<const char*, PrivateCall>> kPrivate = {
    CALL(Test, TestRequest, TestReply),
    CALL(ExtendedVersion, ExtendedVersionRequest, ExtendedVersionReply),
    CALL(ExtendedVirtualDriveCreate, ExtendedVirtualDriveCreateRequest, ExtendedVirtualDriveCreateReply),
};

#undef CALL

// Adds nothing to the fixture; it only gives these tests their own suite name.
class ApiSyncTest : public ApiServerTest {};

TEST_F(ApiSyncTest, OnceTheServiceIsGoneForwardedCallsAnswerClosingAndTheRestStayUnimplemented) {
  start(/*initialize=*/false, /*with_async=*/false);
  // Only the service goes away here. The gRPC server keeps running, so the calls below still
  // arrive and are answered.
  shared.reset();  // the front ends held the last reference
  for (const auto& [name, call] : kForwardedPublic) {
    // A ClientContext may serve only one RPC, so each row asks for its own.
    Answer a = call(*public_stub, context().get());
    EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNAVAILABLE) << name;
    // A gRPC client also reports UNAVAILABLE by itself when it cannot connect. The text proves
    // that the answer came from the running server.
    EXPECT_EQ(a.status.error_message(), "server is closing") << name;
    EXPECT_EQ(a.reply_bytes, 0u) << name;
  }
  // The private API follows the same rule, with the same code and text.
  for (const auto& [name, call] : kPrivate) {
    Answer a = call(*private_stub, context().get());
    EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNAVAILABLE) << name;
    EXPECT_EQ(a.status.error_message(), "server is closing") << name;
  }
  // These must not turn into UNAVAILABLE although the service is gone: their answer does not
  // depend on it.
  for (const auto& [name, call] : kNotImplemented) {
    Answer a = call(*public_stub, context().get());
    EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    // gRPC itself answers UNIMPLEMENTED for a method the server does not know, so the text is
    // needed to show that the server's own code replied.
    EXPECT_EQ(a.status.error_message(), "This method is not implemented yet") << name;
    EXPECT_EQ(a.reply_bytes, 0u) << name;
  }
}

// The counterpart of the last loop above: here the service is kept, and the answer must not
// change.
TEST_F(ApiSyncTest, NotImplementedCallsAnswerTheSameWhileTheServiceLives) {
  start(false, false);
  for (const auto& [name, call] : kNotImplemented) {
    Answer a = call(*public_stub, context().get());
    EXPECT_EQ(a.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(a.status.error_message(), "This method is not implemented yet") << name;
  }
}

// The handler's status reaches the client as it is: the same code and text as a direct call.
TEST_F(ApiSyncTest, HandlerStatusPassesThroughUnchanged) {
  start(false, false);
  // One request made in two ways: through a stub, and straight on the service object. No expected
  // status is written down; the direct call supplies it.
  struct Row {
    const char* name;
    std::function<grpc::Status()> over_grpc;
    std::function<grpc::Status()> direct;
  };
  // The first two rows compare the RPC with a service method of another name, the last two with
  // the method of the same name. The lambdas capture by reference, so they are valid only inside
  // this test.
  std::vector<Row> rows = {
      {"NVMeoFTargetList",
       [&] {
         jvapi::NVMeoFTargetListReply r;
         return public_stub->NVMeoFTargetList(context().get(), {}, &r);
       },
       [&] { return service->NVMeoFTargetNoop(nullptr); }},
      {"RemoteTargetList",
       [&] {
         jvapi::RemoteTargetListReply r;
         return public_stub->RemoteTargetList(context().get(), {}, &r);
       },
       [&] { return service->RemoteTargetUnsupported(nullptr); }},
      {"DriveGroupList",
       [&] {
         jvapi::DriveGroupListReply r;
         return public_stub->DriveGroupList(context().get(), {}, &r);
       },
       [&] {
         jvapi::DriveGroupListRequest q;
         jvapi::DriveGroupListReply r;
         return service->DriveGroupList(nullptr, &q, &r);
       }},
      {"ExtendedVersion",
       [&] {
         jvapi::ExtendedVersionReply r;
         return private_stub->ExtendedVersion(context().get(), {}, &r);
       },
       [&] {
         jvapi::ExtendedVersionRequest q;
         jvapi::ExtendedVersionReply r;
         return service->ExtendedVersion(nullptr, &q, &r);
       }},
  };
  for (const auto& row : rows) {
    grpc::Status got = row.over_grpc();
    grpc::Status want = row.direct();
    EXPECT_EQ(got.error_code(), want.error_code()) << row.name;
    EXPECT_EQ(got.error_message(), want.error_message()) << row.name;
    // Rules out a match in which both sides merely report a closed service.
    EXPECT_NE(got.error_message(), "server is closing") << row.name;
  }
}

// Records what a handler was given, and answers as a handler that refused after filling ids.
struct RecordingHandler {
  // Copies of what each method was passed, so a test can look at them after the conversion has
  // returned. The struct has no base class, so the conversions accept it by its methods alone:
  // names and parameters here must fit the calls they make.
  jvapi::PhysicalDriveCreateParameter created;
  jvapi::PhysicalDriveDeleteParameter deleted;
  jvapi::VirtualDriveCreateRequest vd_request;
  bool force_clean = false;
  grpc::Status PhysicalDriveCreate(grpc::ServerContext*, const jvapi::PhysicalDriveCreateParameter* p,
                                   jvapi::PhysicalDriveCreateReply*) {
    created = *p;
    return grpc::Status::OK;
  }
  grpc::Status PhysicalDriveDelete(grpc::ServerContext*, const jvapi::PhysicalDriveDeleteParameter* p,
                                   jvapi::PhysicalDriveDeleteReply*) {
    deleted = *p;
    return grpc::Status::OK;
  }
  // The clean flag arrives as an argument of its own, beside the request.
  grpc::Status VirtualDriveCreate(grpc::ServerContext*, const jvapi::VirtualDriveCreateRequest* q,
                                  jvapi::VirtualDriveCreateReply* r, bool clean) {
    vd_request = *q;
    force_clean = clean;
    // The ids are set before the failure is returned, so a test can tell whether a conversion
    // drops the reply when the status is an error.
    r->set_vd_id(3);
    r->set_vd_uuid(0xABCDEF);
    return {grpc::StatusCode::INTERNAL, "refused late"};
  }
};

TEST(ApiConversions, PhysicalDriveCreateAsksForNoPdNumbersAndDropsSedSettings) {
  jvapi::PhysicalDriveCreateRequest request;
  for (const char* dev : {"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"}) request.add_nvme_devs(dev);
  request.set_restricted_size(1 << 20);
  request.set_door_bell_forward(true);
  request.set_disable_write_uncor(true);
  request.set_sed_init_type(static_cast<jvapi::PhysicalDriveSedInitType>(1));
  // A recognizable text, searched for at the end of the test.
  request.mutable_sed_key()->set_new_key("secret");
  request.set_blkfwd_discard_zero(true);
  request.set_disable_lazy_dbl(true);
  RecordingHandler h;
  jvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(api_conversions::physical_drive_create(h, nullptr, request, &reply).ok());
  // One -1 for each device: three device paths give three entries.
  EXPECT_EQ(std::vector<int>(h.created.pd_ids().begin(), h.created.pd_ids().end()), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(std::vector<std::string>(h.created.nvme_devs().begin(), h.created.nvme_devs().end()),
            (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"}));
  EXPECT_EQ(h.created.restricted_size(), 1u << 20);
  EXPECT_TRUE(h.created.door_bell_forward());
  // The request sets none of these three, so they must stay at their defaults.
  EXPECT_FALSE(h.created.replace());
  EXPECT_EQ(h.created.uuid(), 0u);
  EXPECT_FALSE(h.created.no_metadata());
  // The parameter record has no SED field at all: nothing of the key can travel on.
  EXPECT_EQ(h.created.SerializeAsString().find("secret"), std::string::npos);
}

TEST(ApiConversions, PhysicalDriveDeleteIsNeverAReplacement) {
  jvapi::PhysicalDriveDeleteRequest request;
  // Out of numeric order on purpose: the expected {4, 1} fails if the ids are sorted on the way.
  request.add_pd_ids(4);
  request.add_pd_ids(1);
  // Set to true so that the false expected below cannot be just a default passed through.
  request.set_replace(true);
  request.set_secure_erase(true);
  RecordingHandler h;
  jvapi::PhysicalDriveDeleteReply reply;
  ASSERT_TRUE(api_conversions::physical_drive_delete(h, nullptr, request, &reply).ok());
  EXPECT_EQ(std::vector<uint32_t>(h.deleted.pd_ids().begin(), h.deleted.pd_ids().end()),
            (std::vector<uint32_t>{4, 1}));
  EXPECT_FALSE(h.deleted.replace());
}

TEST(ApiConversions, ExtendedVdCreatePassesForceCleanAndCopiesIdsEvenOnRefusal) {
  jvapi::ExtendedVirtualDriveCreateRequest request;
  request.set_name("vd");
  request.set_dg_id(2);
  request.set_size(4096 * 10);
  request.set_all_size(true);
  request.set_description("d");
  request.set_force_clean(true);
  RecordingHandler h;
  jvapi::ExtendedVirtualDriveCreateReply reply;
  // The status is kept rather than asserted to be OK, because this handler method always refuses.
  grpc::Status status = api_conversions::extended_vd_create(h, nullptr, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "refused late");
  EXPECT_TRUE(h.force_clean);
  EXPECT_EQ(h.vd_request.name(), "vd");
  EXPECT_EQ(h.vd_request.dg_id(), 2);
  EXPECT_EQ(h.vd_request.size(), 4096u * 10);
  EXPECT_TRUE(h.vd_request.all_size());
  EXPECT_EQ(h.vd_request.description(), "d");
  // Fields that the test's request does not set must reach the handler unset.
  EXPECT_TRUE(h.vd_request.serial().empty());
  EXPECT_FALSE(h.vd_request.has_stripe_group_ranges());
  EXPECT_FALSE(h.vd_request.legacy());
  // The handler filled in 3 and 0xABCDEF and then returned INTERNAL; both ids must still be in the
  // caller's reply.
  EXPECT_EQ(reply.vd_id(), 3);
  EXPECT_EQ(reply.vd_uuid(), 0xABCDEFu);

  // The same handler still holds true from the first call, so reading false proves that the flag
  // was passed again and follows the request.
  request.set_force_clean(false);
  api_conversions::extended_vd_create(h, nullptr, request, &reply);
  EXPECT_FALSE(h.force_clean);
}

}  // namespace

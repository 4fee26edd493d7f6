// The synchronous public and private gRPC services. They keep only a weak reference to the
// service: each call takes a strong one for its run, so the service outlives every running
// handler, and once the service is gone a call answers 14 "server is closing".
#pragma once

#include <memory>

#include "jolvoapi_private_service.grpc.pb.h"
#include "jolvoapi_public_service.grpc.pb.h"

// A declaration is enough here, since the classes below hold only smart pointers to the service;
// code that includes this header does not pull in service.h.
class JolvoService;

// The gRPC library calls these methods on its own threads, and several may run at once. The
// object's one field is set in the constructor and only read afterwards, so this layer needs no
// lock of its own; guarding shared state is up to the handlers. The server does not own a
// registered service, so this object must outlive the server it is registered with.
class JolvoPublicService final : public jvapi::JolvoAPIPublic::Service {
 public:
  // Keeps no ownership: the caller has to hold the service for as long as calls should be
  // answered.
  explicit JolvoPublicService(std::shared_ptr<JolvoService> service);
  ~JolvoPublicService() override;

  using Ctx = grpc::ServerContext;
  // As in the other methods, the context, request and reply belong to the library and are valid
  // only until the method returns, so a handler must not keep pointers to them. The outcome is the
  // returned status, and the reply is filled in place.
  grpc::Status Version(Ctx* c, const jvapi::VersionRequest* q, jvapi::VersionReply* r) override;
  grpc::Status Ping(Ctx* c, const jvapi::PingRequest* q, jvapi::PingReply* r) override;
  grpc::Status ServiceStatus(Ctx* c, const jvapi::ServiceStatusRequest* q, jvapi::ServiceStatusReply* r) override;
  grpc::Status ConfigEdit(Ctx* c, const jvapi::ConfigEditRequest* q, jvapi::ConfigEditReply* r) override;
  grpc::Status ConfigDescribe(Ctx* c, const jvapi::ConfigDescribeRequest* q, jvapi::ConfigDescribeReply* r) override;
  grpc::Status ConfigDelete(Ctx* c, const jvapi::ConfigDeleteRequest* q, jvapi::ConfigDeleteReply* r) override;
  grpc::Status NVMeDriveList(Ctx* c, const jvapi::NVMeDriveListRequest* q, jvapi::NVMeDriveListReply* r) override;
  grpc::Status NVMeDriveListPath(Ctx* c, const jvapi::NVMeDriveListPathRequest* q,
                                 jvapi::NVMeDriveListPathReply* r) override;
  grpc::Status SCSIDriveList(Ctx* c, const jvapi::SCSIDriveListRequest* q, jvapi::SCSIDriveListReply* r) override;
  // Handled by api_conversions, which receives the service, not by a direct call of a service
  // method with this name.
  grpc::Status PhysicalDriveCreate(Ctx* c, const jvapi::PhysicalDriveCreateRequest* q,
                                   jvapi::PhysicalDriveCreateReply* r) override;
  grpc::Status PhysicalDriveList(Ctx* c, const jvapi::PhysicalDriveListRequest* q,
                                 jvapi::PhysicalDriveListReply* r) override;
  grpc::Status PhysicalDriveListID(Ctx* c, const jvapi::PhysicalDriveListIDRequest* q,
                                   jvapi::PhysicalDriveListIDReply* r) override;
  grpc::Status PhysicalDriveDescribe(Ctx* c, const jvapi::PhysicalDriveDescribeRequest* q,
                                     jvapi::PhysicalDriveDescribeReply* r) override;
  // Handled by api_conversions too, whereas the list, describe, replace and edit calls for
  // physical drives go straight to the service.
  grpc::Status PhysicalDriveDelete(Ctx* c, const jvapi::PhysicalDriveDeleteRequest* q,
                                   jvapi::PhysicalDriveDeleteReply* r) override;
  grpc::Status PhysicalDriveReplace(Ctx* c, const jvapi::PhysicalDriveReplaceRequest* q,
                                    jvapi::PhysicalDriveReplaceReply* r) override;
  grpc::Status PhysicalDriveEdit(Ctx* c, const jvapi::PhysicalDriveEditRequest* q,
                                 jvapi::PhysicalDriveEditReply* r) override;
  grpc::Status DriveGroupCreate(Ctx* c, const jvapi::DriveGroupCreateRequest* q,
                                jvapi::DriveGroupCreateReply* r) override;
  grpc::Status DriveGroupEdit(Ctx* c, const jvapi::DriveGroupEditRequest* q, jvapi::DriveGroupEditReply* r) override;
  grpc::Status DriveGroupList(Ctx* c, const jvapi::DriveGroupListRequest* q, jvapi::DriveGroupListReply* r) override;
  grpc::Status DriveGroupListID(Ctx* c, const jvapi::DriveGroupListIDRequest* q,
                                jvapi::DriveGroupListIDReply* r) override;
  grpc::Status DriveGroupDescribe(Ctx* c, const jvapi::DriveGroupDescribeRequest* q,
                                  jvapi::DriveGroupDescribeReply* r) override;
  grpc::Status DriveGroupDelete(Ctx* c, const jvapi::DriveGroupDeleteRequest* q,
                                jvapi::DriveGroupDeleteReply* r) override;
  // Starting and stopping share one request type and one reply type. Both answer UNIMPLEMENTED
  // without looking at the request.
  grpc::Status DGStartCopyback(Ctx* c, const jvapi::DGCopybackRequest* q, jvapi::DGCopybackReply* r) override;
  grpc::Status DGStopCopyback(Ctx* c, const jvapi::DGCopybackRequest* q, jvapi::DGCopybackReply* r) override;
  // Passes the service one argument more than the request and reply, fixed at false, so a client
  // of this API has no way to change it.
  grpc::Status VirtualDriveCreate(Ctx* c, const jvapi::VirtualDriveCreateRequest* q,
                                  jvapi::VirtualDriveCreateReply* r) override;
  grpc::Status VirtualDriveEdit(Ctx* c, const jvapi::VirtualDriveEditRequest* q,
                                jvapi::VirtualDriveEditReply* r) override;
  grpc::Status VirtualDriveList(Ctx* c, const jvapi::VirtualDriveListRequest* q,
                                jvapi::VirtualDriveListReply* r) override;
  grpc::Status VirtualDriveListID(Ctx* c, const jvapi::VirtualDriveListIDRequest* q,
                                  jvapi::VirtualDriveListIDReply* r) override;
  grpc::Status VirtualDriveDescribe(Ctx* c, const jvapi::VirtualDriveDescribeRequest* q,
                                    jvapi::VirtualDriveDescribeReply* r) override;
  grpc::Status VirtualDriveDelete(Ctx* c, const jvapi::VirtualDriveDeleteRequest* q,
                                  jvapi::VirtualDriveDeleteReply* r) override;
  // All the NVMeoFTarget methods in this class run the same service method, which gets the context
  // but neither request nor reply. The fields a client sends therefore have no effect, and the
  // reply stays as the library made it, even for the list and describe calls.
  grpc::Status NVMeoFTargetCreate(Ctx* c, const jvapi::NVMeoFTargetCreateRequest* q,
                                  jvapi::NVMeoFTargetCreateReply* r) override;
  grpc::Status NVMeoFTargetDelete(Ctx* c, const jvapi::NVMeoFTargetDeleteRequest* q,
                                  jvapi::NVMeoFTargetDeleteReply* r) override;
  // The three RemoteTarget methods likewise share one service method that sees only the context,
  // so connecting, disconnecting and listing cannot be told apart by their arguments.
  grpc::Status RemoteTargetConnect(Ctx* c, const jvapi::RemoteTargetConnectRequest* q,
                                   jvapi::RemoteTargetConnectReply* r) override;
  grpc::Status RemoteTargetDisconnect(Ctx* c, const jvapi::RemoteTargetDisconnectRequest* q,
                                      jvapi::RemoteTargetDisconnectReply* r) override;
  grpc::Status RemoteTargetList(Ctx* c, const jvapi::RemoteTargetListRequest* q,
                                jvapi::RemoteTargetListReply* r) override;
  grpc::Status NVMeoFTargetExport(Ctx* c, const jvapi::NVMeoFTargetExportRequest* q,
                                  jvapi::NVMeoFTargetExportReply* r) override;
  grpc::Status NVMeoFTargetUnexport(Ctx* c, const jvapi::NVMeoFTargetUnexportRequest* q,
                                    jvapi::NVMeoFTargetUnexportReply* r) override;
  grpc::Status NVMeoFTargetList(Ctx* c, const jvapi::NVMeoFTargetListRequest* q,
                                jvapi::NVMeoFTargetListReply* r) override;
  grpc::Status NVMeoFTargetDescribe(Ctx* c, const jvapi::NVMeoFTargetDescribeRequest* q,
                                    jvapi::NVMeoFTargetDescribeReply* r) override;
  // The Controller methods and MDDriveImport answer UNIMPLEMENTED before anything else is looked
  // at, so they give that answer even when the service is gone. They are declared so that the
  // reply carries this server's own message.
  grpc::Status ControllerList(Ctx* c, const jvapi::ControllerListRequest* q, jvapi::ControllerListReply* r) override;
  grpc::Status ControllerEnable(Ctx* c, const jvapi::ControllerEnableRequest* q,
                                jvapi::ControllerEnableReply* r) override;
  grpc::Status ControllerDisable(Ctx* c, const jvapi::ControllerDisableRequest* q,
                                 jvapi::ControllerDisableReply* r) override;
  grpc::Status ControllerReplace(Ctx* c, const jvapi::ControllerReplaceRequest* q,
                                 jvapi::ControllerReplaceReply* r) override;
  grpc::Status ControllerDelete(Ctx* c, const jvapi::ControllerDeleteRequest* q,
                                jvapi::ControllerDeleteReply* r) override;
  grpc::Status ControllerDescribe(Ctx* c, const jvapi::ControllerDescribeRequest* q,
                                  jvapi::ControllerDescribeReply* r) override;
  grpc::Status ControllerScan(Ctx* c, const jvapi::ControllerScanRequest* q, jvapi::ControllerScanReply* r) override;
  grpc::Status MDDriveImport(Ctx* c, const jvapi::MDDriveImportRequest* q, jvapi::MDDriveImportReply* r) override;
  grpc::Status EventList(Ctx* c, const jvapi::EventListRequest* q, jvapi::EventListReply* r) override;
  // The reply type has no content to report, so success or failure shows only in the status. The
  // same goes for the CC calls below that return Void.
  grpc::Status EventDelete(Ctx* c, const jvapi::EventDeleteRequest* q, jvapi::Void* r) override;
  grpc::Status EventJson(Ctx* c, const jvapi::EventJsonRequest* q, jvapi::EventJsonReply* r) override;
  grpc::Status CCSetScheduleMode(Ctx* c, const jvapi::CCSetScheduleModeRequest* q, jvapi::Void* r) override;
  grpc::Status CCSetPolicy(Ctx* c, const jvapi::CCSetPolicyRequest* q, jvapi::Void* r) override;
  grpc::Status CCSetExcludedDGs(Ctx* c, const jvapi::CCSetExcludedDGsRequest* q, jvapi::Void* r) override;
  // Takes no input but still has a request type, because a gRPC method always has exactly one
  // request message.
  grpc::Status CCDescribe(Ctx* c, const jvapi::Void* q, jvapi::CCDescribeReply* r) override;
  grpc::Status CCStartManualTask(Ctx* c, const jvapi::CCStartManualTaskRequest* q, jvapi::Void* r) override;
  // Void on both sides: the call itself is the whole instruction, and the status is the whole
  // result.
  grpc::Status CCStopCurrentTask(Ctx* c, const jvapi::Void* q, jvapi::Void* r) override;

 private:
  // Weak, so that a gRPC service still registered with a server does not keep JolvoService alive.
  // Each forwarded call locks it afresh; a strong reference stored here would keep the "server is
  // closing" answer from ever being given.
  std::weak_ptr<JolvoService> service_;
};

// Runs its calls through the same steps as the public class, but under its own path prefix, so the
// rights check sees "/jvapi.JolvoAPIPrivate/Test" for Test. It is a separate gRPC service and has
// to be registered on its own.
class JolvoPrivateAPIService final : public jvapi::JolvoAPIPrivate::Service {
 public:
  // The same service may be given to this class and to the public one, as neither takes ownership.
  explicit JolvoPrivateAPIService(std::shared_ptr<JolvoService> service);
  ~JolvoPrivateAPIService() override;

  using Ctx = grpc::ServerContext;
  grpc::Status Test(Ctx* c, const jvapi::TestRequest* q, jvapi::TestReply* r) override;
  grpc::Status ExtendedVersion(Ctx* c, const jvapi::ExtendedVersionRequest* q, jvapi::ExtendedVersionReply* r) override;
  // The request is handed to api_conversions together with the service. It has its own message
  // types, so it cannot share the handler of the public VirtualDriveCreate directly.
  grpc::Status ExtendedVirtualDriveCreate(Ctx* c, const jvapi::ExtendedVirtualDriveCreateRequest* q,
                                          jvapi::ExtendedVirtualDriveCreateReply* r) override;

 private:
  // Held under the same rule as in the public class: weak between calls, strong only while a
  // handler runs.
  std::weak_ptr<JolvoService> service_;
};

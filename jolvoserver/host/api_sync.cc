/*
 * Implements the public and private gRPC services as a thin layer over JolvoService. Most public
 * methods are stamped out by four macros, and those that need a conversion or an extra argument
 * are written by hand. Calls that reach the service pass through common_body, which checks rights,
 * cancellation and the service's lifetime before it runs the handler; the unimplemented ones
 * answer at once without it. The name given for each RPC also becomes part of the method path that
 * the rights check sees.
 */
#include "jolvoserver/host/api_sync.h"

#include <string>
#include <string_view>

#include "jolvoserver/host/api_conversions.h"
#include "jolvoserver/host/peer_rights.h"
#include "jolvoserver/service/service.h"

namespace {

// A prefix and the RPC's name form the full gRPC method path: "/jvapi.JolvoAPIPublic/" and "Ping"
// give "/jvapi.JolvoAPIPublic/Ping". The prefixes must follow the package and service names of the
// proto files, slashes included.
constexpr std::string_view kPublicPrefix = "/jvapi.JolvoAPIPublic/";
constexpr std::string_view kPrivatePrefix = "/jvapi.JolvoAPIPrivate/";

// Every forwarded call: the rights check, then a strong reference to the service for the run of
// its handler, or 14 once the service is gone. A call its client has already given up is not
// carried out: nobody would learn its outcome.
template <class Fn>
grpc::Status common_body(const std::weak_ptr<JolvoService>& weak, grpc::ServerContext* context,
                         std::string_view prefix, std::string_view rpc, Fn&& handler) {
  std::string method(prefix);
  method += rpc;
  // An empty result means the caller may go on. As this check comes first, a caller without the
  // right gets the refusal even if the call is cancelled or the service is gone.
  if (auto refused = refuse_unless_administrator(*context, method)) return *refused;
  // Looked at once, before the handler starts; a cancellation that comes later does not stop the
  // call here.
  if (context->IsCancelled()) return {grpc::StatusCode::CANCELLED, ""};
  // The lock either yields a reference that holds until this function returns or yields none, so
  // the service cannot vanish halfway through a handler. If the other owners let go meanwhile,
  // this is the last reference and the service is destroyed on this thread as the function
  // returns.
  std::shared_ptr<JolvoService> service = weak.lock();
  if (!service) return {grpc::StatusCode::UNAVAILABLE, "server is closing"};
  // The handler runs to its end before common_body returns, which is why the lambdas below may
  // capture their method's parameters by reference.
  return handler(*service);
}

// Needs neither the context nor the service, so the answer is the same whatever state the service
// is in.
grpc::Status not_implemented() {
  return {grpc::StatusCode::UNIMPLEMENTED, "This method is not implemented yet"};
}

}  // namespace

// Rpc is used three times: as the method defined here, as text for the method path, and as the
// service's method to call. JolvoService must therefore have a method of the same name that takes
// the context, request and reply. For Ping, the path ends in "Ping" and the handler calls
// s.Ping(c, q, r). Req and Rep are written without the jvapi namespace, which the macro adds.
#define JOLVO_PUBLIC_FORWARD(Rpc, Req, Rep)                                                                \
  grpc::Status JolvoPublicService::Rpc(Ctx* c, const jvapi::Req* q, jvapi::Rep* r) {                       \
    return common_body(service_, c, kPublicPrefix, #Rpc, [&](JolvoService& s) { return s.Rpc(c, q, r); }); \
  }
// The parameters stay unnamed because nothing reads them, but their types must still match the
// declaration in the header. The reply is left as the library passed it in.
#define JOLVO_PUBLIC_NOT_IMPLEMENTED(Rpc, Req, Rep) \
  grpc::Status JolvoPublicService::Rpc(Ctx*, const jvapi::Req*, jvapi::Rep*) { return not_implemented(); }
// The RPCs defined with this share one service method that receives only the context, so the
// request is not read, the reply is not filled in and the status is the whole answer. The rights
// check still sees each RPC under its own name.
#define JOLVO_PUBLIC_NVMEOF(Rpc, Req, Rep)                                                          \
  grpc::Status JolvoPublicService::Rpc(Ctx* c, const jvapi::Req*, jvapi::Rep*) {                    \
    return common_body(service_, c, kPublicPrefix, #Rpc,                                            \
                       [&](JolvoService& s) { return s.NVMeoFTargetNoop(c); });                     \
  }
// Works like the macro above, but the shared answer comes from RemoteTargetUnsupported.
#define JOLVO_PUBLIC_REMOTE(Rpc, Req, Rep)                                                          \
  grpc::Status JolvoPublicService::Rpc(Ctx* c, const jvapi::Req*, jvapi::Rep*) {                    \
    return common_body(service_, c, kPublicPrefix, #Rpc,                                            \
                       [&](JolvoService& s) { return s.RemoteTargetUnsupported(c); });              \
  }

// The strong reference passed in ends with the constructor and only the weak one stays, so
// somebody else must own the service. Given a null pointer, the weak reference never locks and
// forwarded calls that pass the earlier checks answer UNAVAILABLE.
JolvoPublicService::JolvoPublicService(std::shared_ptr<JolvoService> service) : service_(service) {}
JolvoPublicService::~JolvoPublicService() = default;

// The arguments are the RPC, its request type and its reply type, in that order. A line expands to
// a whole function definition, so it takes no semicolon, and a new RPC also needs its declaration
// in the header.
JOLVO_PUBLIC_FORWARD(Version, VersionRequest, VersionReply)
JOLVO_PUBLIC_FORWARD(Ping, PingRequest, PingReply)
JOLVO_PUBLIC_FORWARD(ServiceStatus, ServiceStatusRequest, ServiceStatusReply)
JOLVO_PUBLIC_FORWARD(ConfigEdit, ConfigEditRequest, ConfigEditReply)
JOLVO_PUBLIC_FORWARD(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply)
JOLVO_PUBLIC_FORWARD(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply)
JOLVO_PUBLIC_FORWARD(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply)
JOLVO_PUBLIC_FORWARD(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply)
JOLVO_PUBLIC_FORWARD(SCSIDriveList, SCSIDriveListRequest, SCSIDriveListReply)

grpc::Status JolvoPublicService::PhysicalDriveCreate(Ctx* c, const jvapi::PhysicalDriveCreateRequest* q,
                                                     jvapi::PhysicalDriveCreateReply* r) {
  // Written out because the handler is a function of api_conversions, which takes the service as
  // an argument and the request by reference, a shape the forwarding macro cannot produce.
  return common_body(service_, c, kPublicPrefix, "PhysicalDriveCreate",
                     [&](JolvoService& s) { return api_conversions::physical_drive_create(s, c, *q, r); });
}

JOLVO_PUBLIC_FORWARD(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply)
JOLVO_PUBLIC_FORWARD(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply)
JOLVO_PUBLIC_FORWARD(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply)

grpc::Status JolvoPublicService::PhysicalDriveDelete(Ctx* c, const jvapi::PhysicalDriveDeleteRequest* q,
                                                     jvapi::PhysicalDriveDeleteReply* r) {
  // Takes the same route through api_conversions as PhysicalDriveCreate.
  return common_body(service_, c, kPublicPrefix, "PhysicalDriveDelete",
                     [&](JolvoService& s) { return api_conversions::physical_drive_delete(s, c, *q, r); });
}

JOLVO_PUBLIC_FORWARD(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply)
JOLVO_PUBLIC_FORWARD(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply)
JOLVO_PUBLIC_FORWARD(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply)
JOLVO_PUBLIC_FORWARD(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply)
JOLVO_PUBLIC_FORWARD(DriveGroupList, DriveGroupListRequest, DriveGroupListReply)
JOLVO_PUBLIC_FORWARD(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply)
JOLVO_PUBLIC_FORWARD(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply)
JOLVO_PUBLIC_FORWARD(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(DGStartCopyback, DGCopybackRequest, DGCopybackReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(DGStopCopyback, DGCopybackRequest, DGCopybackReply)

grpc::Status JolvoPublicService::VirtualDriveCreate(Ctx* c, const jvapi::VirtualDriveCreateRequest* q,
                                                    jvapi::VirtualDriveCreateReply* r) {
  // The service's method takes a fourth argument, which is fixed at false for calls from the
  // public API; the macro passes only three.
  return common_body(service_, c, kPublicPrefix, "VirtualDriveCreate",
                     [&](JolvoService& s) { return s.VirtualDriveCreate(c, q, r, false); });
}

// The macro picked on each line decides how far a call gets: FORWARD runs the service's method of
// that name, NVMEOF and REMOTE run their shared method, and NOT_IMPLEMENTED never reaches the
// service. Giving an RPC a real implementation later means changing its macro here, with the
// header left as it is.
JOLVO_PUBLIC_FORWARD(VirtualDriveEdit, VirtualDriveEditRequest, VirtualDriveEditReply)
JOLVO_PUBLIC_FORWARD(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply)
JOLVO_PUBLIC_FORWARD(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply)
JOLVO_PUBLIC_FORWARD(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply)
JOLVO_PUBLIC_FORWARD(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply)
JOLVO_PUBLIC_NVMEOF(NVMeoFTargetCreate, NVMeoFTargetCreateRequest, NVMeoFTargetCreateReply)
JOLVO_PUBLIC_NVMEOF(NVMeoFTargetDelete, NVMeoFTargetDeleteRequest, NVMeoFTargetDeleteReply)
JOLVO_PUBLIC_REMOTE(RemoteTargetConnect, RemoteTargetConnectRequest, RemoteTargetConnectReply)
JOLVO_PUBLIC_REMOTE(RemoteTargetDisconnect, RemoteTargetDisconnectRequest, RemoteTargetDisconnectReply)
JOLVO_PUBLIC_REMOTE(RemoteTargetList, RemoteTargetListRequest, RemoteTargetListReply)
JOLVO_PUBLIC_NVMEOF(NVMeoFTargetExport, NVMeoFTargetExportRequest, NVMeoFTargetExportReply)
JOLVO_PUBLIC_NVMEOF(NVMeoFTargetUnexport, NVMeoFTargetUnexportRequest, NVMeoFTargetUnexportReply)
JOLVO_PUBLIC_NVMEOF(NVMeoFTargetList, NVMeoFTargetListRequest, NVMeoFTargetListReply)
JOLVO_PUBLIC_NVMEOF(NVMeoFTargetDescribe, NVMeoFTargetDescribeRequest, NVMeoFTargetDescribeReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(ControllerList, ControllerListRequest, ControllerListReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(ControllerEnable, ControllerEnableRequest, ControllerEnableReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(ControllerDisable, ControllerDisableRequest, ControllerDisableReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(ControllerReplace, ControllerReplaceRequest, ControllerReplaceReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(ControllerDelete, ControllerDeleteRequest, ControllerDeleteReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(ControllerDescribe, ControllerDescribeRequest, ControllerDescribeReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(ControllerScan, ControllerScanRequest, ControllerScanReply)
JOLVO_PUBLIC_NOT_IMPLEMENTED(MDDriveImport, MDDriveImportRequest, MDDriveImportReply)
JOLVO_PUBLIC_FORWARD(EventList, EventListRequest, EventListReply)
JOLVO_PUBLIC_FORWARD(EventDelete, EventDeleteRequest, Void)
JOLVO_PUBLIC_FORWARD(EventJson, EventJsonRequest, EventJsonReply)
JOLVO_PUBLIC_FORWARD(CCSetScheduleMode, CCSetScheduleModeRequest, Void)
JOLVO_PUBLIC_FORWARD(CCSetPolicy, CCSetPolicyRequest, Void)
JOLVO_PUBLIC_FORWARD(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void)
JOLVO_PUBLIC_FORWARD(CCDescribe, Void, CCDescribeReply)
JOLVO_PUBLIC_FORWARD(CCStartManualTask, CCStartManualTaskRequest, Void)
JOLVO_PUBLIC_FORWARD(CCStopCurrentTask, Void, Void)

JolvoPrivateAPIService::JolvoPrivateAPIService(std::shared_ptr<JolvoService> service) : service_(service) {}
JolvoPrivateAPIService::~JolvoPrivateAPIService() = default;

// The private methods are written out because the macros are tied to JolvoPublicService and the
// public prefix.
grpc::Status JolvoPrivateAPIService::Test(Ctx* c, const jvapi::TestRequest* q, jvapi::TestReply* r) {
  return common_body(service_, c, kPrivatePrefix, "Test", [&](JolvoService& s) { return s.Test(c, q, r); });
}

grpc::Status JolvoPrivateAPIService::ExtendedVersion(Ctx* c, const jvapi::ExtendedVersionRequest* q,
                                                     jvapi::ExtendedVersionReply* r) {
  return common_body(service_, c, kPrivatePrefix, "ExtendedVersion",
                     [&](JolvoService& s) { return s.ExtendedVersion(c, q, r); });
}

grpc::Status JolvoPrivateAPIService::ExtendedVirtualDriveCreate(Ctx* c,
                                                                const jvapi::ExtendedVirtualDriveCreateRequest* q,
                                                                jvapi::ExtendedVirtualDriveCreateReply* r) {
  // Goes through api_conversions instead of calling the service directly, unlike the two private
  // methods above.
  return common_body(service_, c, kPrivatePrefix, "ExtendedVirtualDriveCreate",
                     [&](JolvoService& s) { return api_conversions::extended_vd_create(s, c, *q, r); });
}

// Temporary: definitions of the operations not built yet on this branch, so the server links.
// Never merged into main; delete a definition here when its real one arrives.
#include "jolvoserver/service/service.h"

#include <grpcpp/grpcpp.h>

// Answers calls to JolvoService operations with a fixed gRPC UNIMPLEMENTED status whose text names
// the operation. The bodies read no argument, take no lock and touch no service state, so the
// answer is the same for any input and the order of calls does not matter. The definitions do not
// depend on one another, so one can be removed without changing the rest. The last one returns
// void and has no status to give. Parameter names are commented out, which keeps the signatures
// readable without unused-parameter warnings.
grpc::Status JolvoService::PhysicalDriveCreate(Ctx* /*context*/, const jvapi::PhysicalDriveCreateParameter* /*request*/, jvapi::PhysicalDriveCreateReply* /*reply*/) {
  // The braces build the grpc::Status in place from a code and a message. The code is what a
  // caller should branch on; the message is for people and logs.
  return {grpc::StatusCode::UNIMPLEMENTED, "PhysicalDriveCreate is not built yet"};
}
// Create and Delete of physical drives take messages ending in Parameter, while Edit and Replace
// below take ones ending in Request. The type must match the declaration in the header exactly, or
// this would define no member of the class.
grpc::Status JolvoService::PhysicalDriveDelete(Ctx* /*context*/, const jvapi::PhysicalDriveDeleteParameter* /*request*/, jvapi::PhysicalDriveDeleteReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "PhysicalDriveDelete is not built yet"};
}
grpc::Status JolvoService::PhysicalDriveEdit(Ctx* /*context*/, const jvapi::PhysicalDriveEditRequest* /*request*/, jvapi::PhysicalDriveEditReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "PhysicalDriveEdit is not built yet"};
}
// The message pointers are not dereferenced, so this body needs nothing from them, not even that
// they are non-null. A body that starts to use them takes on that precondition.
grpc::Status JolvoService::PhysicalDriveReplace(Ctx* /*context*/, const jvapi::PhysicalDriveReplaceRequest* /*request*/, jvapi::PhysicalDriveReplaceReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "PhysicalDriveReplace is not built yet"};
}
// Nothing is added to the service's drive groups before the error returns, so a caller has nothing
// to undo after this answer.
grpc::Status JolvoService::DriveGroupCreate(Ctx* /*context*/, const jvapi::DriveGroupCreateRequest* /*request*/, jvapi::DriveGroupCreateReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "DriveGroupCreate is not built yet"};
}
grpc::Status JolvoService::DriveGroupDelete(Ctx* /*context*/, const jvapi::DriveGroupDeleteRequest* /*request*/, jvapi::DriveGroupDeleteReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "DriveGroupDelete is not built yet"};
}
grpc::Status JolvoService::DriveGroupEdit(Ctx* /*context*/, const jvapi::DriveGroupEditRequest* /*request*/, jvapi::DriveGroupEditReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "DriveGroupEdit is not built yet"};
}
// The answer is an error and not an empty list with OK, so a caller can tell an operation that is
// not built from a server that has no drive groups.
grpc::Status JolvoService::DriveGroupList(Ctx* /*context*/, const jvapi::DriveGroupListRequest* /*request*/, jvapi::DriveGroupListReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "DriveGroupList is not built yet"};
}
grpc::Status JolvoService::DriveGroupListID(Ctx* /*context*/, const jvapi::DriveGroupListIDRequest* /*request*/, jvapi::DriveGroupListIDReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "DriveGroupListID is not built yet"};
}
grpc::Status JolvoService::DriveGroupDescribe(Ctx* /*context*/, const jvapi::DriveGroupDescribeRequest* /*request*/, jvapi::DriveGroupDescribeReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "DriveGroupDescribe is not built yet"};
}
// The filters a caller puts in the request are not looked at, so even a malformed request gets
// UNIMPLEMENTED here and not INVALID_ARGUMENT.
grpc::Status JolvoService::PhysicalDriveList(Ctx* /*context*/, const jvapi::PhysicalDriveListRequest* /*request*/, jvapi::PhysicalDriveListReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "PhysicalDriveList is not built yet"};
}
grpc::Status JolvoService::PhysicalDriveListID(Ctx* /*context*/, const jvapi::PhysicalDriveListIDRequest* /*request*/, jvapi::PhysicalDriveListIDReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "PhysicalDriveListID is not built yet"};
}
grpc::Status JolvoService::PhysicalDriveDescribe(Ctx* /*context*/, const jvapi::PhysicalDriveDescribeRequest* /*request*/, jvapi::PhysicalDriveDescribeReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "PhysicalDriveDescribe is not built yet"};
}
grpc::Status JolvoService::VirtualDriveCreate(Ctx* /*context*/, const jvapi::VirtualDriveCreateRequest* /*request*/, jvapi::VirtualDriveCreateReply* /*reply*/, bool /*force_clean*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "VirtualDriveCreate is not built yet"};
}
grpc::Status JolvoService::VirtualDriveDelete(Ctx* /*context*/, const jvapi::VirtualDriveDeleteRequest* /*request*/, jvapi::VirtualDriveDeleteReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "VirtualDriveDelete is not built yet"};
}
grpc::Status JolvoService::VirtualDriveEdit(Ctx* /*context*/, const jvapi::VirtualDriveEditRequest* /*request*/, jvapi::VirtualDriveEditReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "VirtualDriveEdit is not built yet"};
}
grpc::Status JolvoService::VirtualDriveList(Ctx* /*context*/, const jvapi::VirtualDriveListRequest* /*request*/, jvapi::VirtualDriveListReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "VirtualDriveList is not built yet"};
}
grpc::Status JolvoService::VirtualDriveListID(Ctx* /*context*/, const jvapi::VirtualDriveListIDRequest* /*request*/, jvapi::VirtualDriveListIDReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "VirtualDriveListID is not built yet"};
}
grpc::Status JolvoService::VirtualDriveDescribe(Ctx* /*context*/, const jvapi::VirtualDriveDescribeRequest* /*request*/, jvapi::VirtualDriveDescribeReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "VirtualDriveDescribe is not built yet"};
}
// No configuration is read or written on this path, so a caller must not take the edit as stored.
grpc::Status JolvoService::ConfigEdit(Ctx* /*context*/, const jvapi::ConfigEditRequest* /*request*/, jvapi::ConfigEditReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "ConfigEdit is not built yet"};
}
grpc::Status JolvoService::ConfigDescribe(Ctx* /*context*/, const jvapi::ConfigDescribeRequest* /*request*/, jvapi::ConfigDescribeReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "ConfigDescribe is not built yet"};
}
grpc::Status JolvoService::ConfigDelete(Ctx* /*context*/, const jvapi::ConfigDeleteRequest* /*request*/, jvapi::ConfigDeleteReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "ConfigDelete is not built yet"};
}
// The reply type is Void, which leaves the returned status as the only way to tell the caller
// whether the mode was set.
grpc::Status JolvoService::CCSetScheduleMode(Ctx* /*context*/, const jvapi::CCSetScheduleModeRequest* /*request*/, jvapi::Void* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "CCSetScheduleMode is not built yet"};
}
grpc::Status JolvoService::CCSetPolicy(Ctx* /*context*/, const jvapi::CCSetPolicyRequest* /*request*/, jvapi::Void* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "CCSetPolicy is not built yet"};
}
grpc::Status JolvoService::CCSetExcludedDGs(Ctx* /*context*/, const jvapi::CCSetExcludedDGsRequest* /*request*/, jvapi::Void* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "CCSetExcludedDGs is not built yet"};
}
// Here it is the request that is Void: the call takes no input, and its result would travel in the
// reply, which stays unfilled.
grpc::Status JolvoService::CCDescribe(Ctx* /*context*/, const jvapi::Void* /*request*/, jvapi::CCDescribeReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "CCDescribe is not built yet"};
}
grpc::Status JolvoService::CCStartManualTask(Ctx* /*context*/, const jvapi::CCStartManualTaskRequest* /*request*/, jvapi::Void* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "CCStartManualTask is not built yet"};
}
// Both messages are Void, so the status carries the whole outcome. The error does not say whether
// a task is running, since none is looked for.
grpc::Status JolvoService::CCStopCurrentTask(Ctx* /*context*/, const jvapi::Void* /*request*/, jvapi::Void* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "CCStopCurrentTask is not built yet"};
}
grpc::Status JolvoService::EventList(Ctx* /*context*/, const jvapi::EventListRequest* /*request*/, jvapi::EventListReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "EventList is not built yet"};
}
// No event is removed. Because the reply is Void, a caller that ignores the status could not tell
// this from a completed delete.
grpc::Status JolvoService::EventDelete(Ctx* /*context*/, const jvapi::EventDeleteRequest* /*request*/, jvapi::Void* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "EventDelete is not built yet"};
}
grpc::Status JolvoService::EventJson(Ctx* /*context*/, const jvapi::EventJsonRequest* /*request*/, jvapi::EventJsonReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "EventJson is not built yet"};
}
grpc::Status JolvoService::Version(Ctx* /*context*/, const jvapi::VersionRequest* /*request*/, jvapi::VersionReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "Version is not built yet"};
}
// A probe that treats any status other than OK as a dead server will misread this one: the answer
// comes from the running service itself. UNIMPLEMENTED differs from UNAVAILABLE, the code gRPC
// uses when a server cannot be reached.
grpc::Status JolvoService::Ping(Ctx* /*context*/, const jvapi::PingRequest* /*request*/, jvapi::PingReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "Ping is not built yet"};
}
// The service's state is not consulted, so this status says nothing about whether the service is
// ready.
grpc::Status JolvoService::ServiceStatus(Ctx* /*context*/, const jvapi::ServiceStatusRequest* /*request*/, jvapi::ServiceStatusReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "ServiceStatus is not built yet"};
}
grpc::Status JolvoService::ExtendedVersion(Ctx* /*context*/, const jvapi::ExtendedVersionRequest* /*request*/, jvapi::ExtendedVersionReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "ExtendedVersion is not built yet"};
}
grpc::Status JolvoService::Test(Ctx* /*context*/, const jvapi::TestRequest* /*request*/, jvapi::TestReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "Test is not built yet"};
}
// Only the context is passed, with no request or reply, so the returned status is the single
// result a caller gets.
grpc::Status JolvoService::NVMeoFTargetNoop(Ctx* /*context*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "NVMeoFTargetNoop is not built yet"};
}
// Like the method above it takes just the context. The code is the same as for the other
// operations here, so only the text tells them apart.
grpc::Status JolvoService::RemoteTargetUnsupported(Ctx* /*context*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "RemoteTargetUnsupported is not built yet"};
}
grpc::Status JolvoService::NVMeDriveList(Ctx* /*context*/, const jvapi::NVMeDriveListRequest* /*request*/, jvapi::NVMeDriveListReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "NVMeDriveList is not built yet"};
}
grpc::Status JolvoService::NVMeDriveListPath(Ctx* /*context*/, const jvapi::NVMeDriveListPathRequest* /*request*/, jvapi::NVMeDriveListPathReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "NVMeDriveListPath is not built yet"};
}
grpc::Status JolvoService::SCSIDriveList(Ctx* /*context*/, const jvapi::SCSIDriveListRequest* /*request*/, jvapi::SCSIDriveListReply* /*reply*/) {
  return {grpc::StatusCode::UNIMPLEMENTED, "SCSIDriveList is not built yet"};
}
// With a void return there is no way to report that nothing was done. The reply keeps whatever the
// caller had in it, so a fresh message stays empty and a reused one keeps its old contents.
void JolvoService::ManagedResources(jvapi::ManagedResourcesInfo* /*reply*/) {}

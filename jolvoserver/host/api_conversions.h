// The three calls whose request the front end turns into the record the service's handler takes.
// Written over any handler with the service's signatures, so the conversion can be watched
// without a service behind it.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"

namespace api_conversions {

// PD numbers are the handler's to choose, and this server takes no SED settings at creation.
inline jvapi::PhysicalDriveCreateParameter pd_create_parameter(const jvapi::PhysicalDriveCreateRequest& request) {
  jvapi::PhysicalDriveCreateParameter p;
  for (const auto& dev : request.nvme_devs()) {
    p.add_pd_ids(-1);
    p.add_nvme_devs(dev);
  }
  p.set_restricted_size(request.restricted_size());
  p.set_door_bell_forward(request.door_bell_forward());
  p.set_replace(false);
  p.set_uuid(0);
  p.set_no_metadata(false);
  return p;
}

// A replacement builds its own records inside the service; from the API a delete never is one.
inline jvapi::PhysicalDriveDeleteParameter pd_delete_parameter(const jvapi::PhysicalDriveDeleteRequest& request) {
  jvapi::PhysicalDriveDeleteParameter p;
  *p.mutable_pd_ids() = request.pd_ids();
  p.set_replace(false);
  return p;
}

inline jvapi::VirtualDriveCreateRequest vd_create_request(const jvapi::ExtendedVirtualDriveCreateRequest& request) {
  jvapi::VirtualDriveCreateRequest r;
  r.set_name(request.name());
  r.set_dg_id(request.dg_id());
  r.set_size(request.size());
  r.set_all_size(request.all_size());
  r.set_description(request.description());
  return r;
}

template <class Handler>
grpc::Status physical_drive_create(Handler& handler, grpc::ServerContext* context,
                                   const jvapi::PhysicalDriveCreateRequest& request,
                                   jvapi::PhysicalDriveCreateReply* reply) {
  auto parameter = pd_create_parameter(request);
  return handler.PhysicalDriveCreate(context, &parameter, reply);
}

template <class Handler>
grpc::Status physical_drive_delete(Handler& handler, grpc::ServerContext* context,
                                   const jvapi::PhysicalDriveDeleteRequest& request,
                                   jvapi::PhysicalDriveDeleteReply* reply) {
  auto parameter = pd_delete_parameter(request);
  return handler.PhysicalDriveDelete(context, &parameter, reply);
}

// The reply's ids are copied whatever the status, as the handler left them.
template <class Handler>
grpc::Status extended_vd_create(Handler& handler, grpc::ServerContext* context,
                                const jvapi::ExtendedVirtualDriveCreateRequest& request,
                                jvapi::ExtendedVirtualDriveCreateReply* reply) {
  auto converted = vd_create_request(request);
  jvapi::VirtualDriveCreateReply created;
  grpc::Status status = handler.VirtualDriveCreate(context, &converted, &created, request.force_clean());
  reply->set_vd_id(created.vd_id());
  reply->set_vd_uuid(created.vd_uuid());
  return status;
}

}  // namespace api_conversions

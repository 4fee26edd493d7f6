// What the storage model works against: the configuration store, the event database, the kernel
// driver and the IPC page the GPU kernels read. The service makes one, fills it as it acquires
// each part, and keeps it alive for as long as the groups, spares and checks built over it live;
// nothing in the storage model reaches for the process-wide instances.
//
// Threads: the fields are set by the service under its service mutex, before anything built over
// the context reads them, and cleared only once those are gone.
#pragma once

#include <memory>

#include "jolvoserver/gpu/device_tables.h"

class JolvoConfig;
class JolvoEventDB;
class JolvoHandle;

struct StorageContext {
  // Holds the records the model keeps (the CC record and its marks, the hot spares).
  std::shared_ptr<JolvoConfig> config;
  // Null when events are not kept (a model built without a history): nothing is recorded.
  std::shared_ptr<JolvoEventDB> event_db;
  std::shared_ptr<JolvoHandle> driver;
  // The service core's, not owned; null until the GPU side is set up.
  IPCPage* ipc_page = nullptr;
};

// What the storage model works against: the configuration store, the event database, the kernel
// driver, the IPC page the GPU kernels read, the notifier, the LED manager and the reader of the
// server settings. The service makes one, fills it as it acquires each part, and keeps it alive
// for as long as the groups, spares and checks built over it live. The model reads these through
// the context only; whoever builds the context decides which objects they are.
//
// Threads: the fields are set by the service under its service mutex, before anything built over
// the context reads them, and cleared only once those are gone.
#pragma once

#include <functional>
#include <memory>

#include "jolvoserver/gpu/device_tables.h"

class JolvoConfig;
class JolvoEventDB;
class JolvoHandle;
class JolvoLedManager;
class JolvoServerConfig;
class ResourceUpdateNotifier;

struct StorageContext {
  // Holds the records the model keeps (the CC record and its marks, the hot spares).
  std::shared_ptr<JolvoConfig> config;
  // Null when events are not kept (a model built without a history): nothing is recorded.
  std::shared_ptr<JolvoEventDB> event_db;
  std::shared_ptr<JolvoHandle> driver;
  // The service core's, not owned; null until the GPU side is set up.
  IPCPage* ipc_page = nullptr;
  // Told of every change to drives and checks; null: nobody is told.
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  // The drives' bay LEDs; null: the LEDs are left as they are.
  std::shared_ptr<JolvoLedManager> led_manager;
  // A fresh read of the settings file for each use, so that a changed file is seen by the next
  // drive built or set up. Set before an NVMe PCI drive is built.
  std::function<std::unique_ptr<JolvoServerConfig>()> read_settings;
};

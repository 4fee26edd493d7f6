#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/driver_binding.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/device_tree.h"
#include "port/sim/journal.h"
#include "port/sim/nvme_identity.h"
#include "port/sim/opal_tper.h"
#include "port/sim/storage_devices.h"
#include "port/sim/testing.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

sim::MachineBuilder events_machine() {
  auto b = sim::MachineBuilder::default_machine();
  b.add_disk({.id = "sas0", .serial = "S0", .size_bytes = 256 * kMiB});
  b.add_disk({.id = "sas1", .serial = "S1", .size_bytes = 256 * kMiB});
  sim::set_sed(b.state(), "nvme1", {.key = "sed-key"});
  return b;
}

// A started service over NVMe and SCSI drives of the simulated machine. Handlers run on a thread
// of their own, as the host's device-event thread calls them.
class DeviceEventTest : public ServiceMachineTest {
 protected:
  DeviceEventTest() : ServiceMachineTest(events_machine()) {}

  static sim::json controller(int i) { return sim::Machine::get().section("nvme")[i]; }
  static std::string nqn(int i) { return sim::nvme_nqn(controller(i)); }
  static std::string disk_path(const std::string& id) { return sim::testing::disk_interface_path(id); }
  void record(int pd_id, jvapi::PhysicalDriveType type, const std::string& guid, int dg_id = -1) {
    add_pd(pd_id, dg_id, type);
    auto& r = (*msg().mutable_pd_map_v3())[pd_id];
    r.set_guid(guid);
    // Blank simulated media carry no copy of the configuration.
    r.set_flags(r.flags() | jvapi::PDF_NO_METADATA);
  }
  // DG0 over NVMe controllers 0 and 1 (1 self-encrypting) with one VD; SCSI disk sas0 outside.
  void start(bool adaptive = false) {
    add_dg(0, {1, 2}, 1);
    record(1, jvapi::PDT_NVME_PCI, nqn(0), 0);
    record(2, jvapi::PDT_NVME_PCI, nqn(1), 0);
    auto& members = *(*msg().mutable_dg_map())[0].mutable_physical_drives_map();
    members[0] = nqn(0);
    members[1] = nqn(1);
    record(3, jvapi::PDT_SCSI, wwid_of("sas0"));
    ASSERT_EQ(config->set_sed_key(nqn(1), 0, "sed-key"), 0);
    settings(std::string("[global]\nadaptive_gpu_kernel = ") + (adaptive ? "true" : "false") + "\n");
    ASSERT_EQ(service->Initialize(), 0);
    access().stop_worker();
  }
  template <class F>
  static void on_event_thread(F f) {
    std::thread t(f);
    t.join();
  }
  PhysicalDrivePtr pd(const std::string& guid) { return service->physical_drives().at(guid); }
  uint64_t kicks() const { return ipc_load(service->ipc_page()->ipc_ver_requested); }
  std::vector<int> events() const {
    std::vector<EventRecord> list;
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    std::vector<int> out;
    for (auto& e : list) out.push_back(e.event_type);
    std::sort(out.begin(), out.end());
    return out;
  }
  static size_t count(const std::vector<int>& list, int code) {
    return static_cast<size_t>(std::count(list.begin(), list.end(), code));
  }
  static void pull(const std::string& id) { sim::storage_devices().pull(id); }
  static void insert(const std::string& id) { sim::storage_devices().insert(id); }
  static bool bound(int i) { return controller(i).value("driver", "") == "jolvo"; }
  static bool opal_locked(int i) { return controller(i)["opal"].value("read_locked", false); }
};

TEST_F(DeviceEventTest, NothingChangesWhileTheServiceIsNotReady) {
  start();
  access().set_ready(false);
  const uint64_t epoch = msg().config_epoch(), version = kicks();
  const auto before = events();
  const std::string sas_path = pd(wwid_of("sas0"))->dev_path;
  pull("nvme0");
  pull("sas0");
  LogCapture log;
  on_event_thread([&] {
    service->handle_driver_event(1, nqn(0));
    service->handle_disk_removed(sas_path);
    service->handle_disk_added(disk_path("sas1"));
  });
  EXPECT_TRUE(log.has("info jolvo event 1 nqn " + nqn(0)));
  EXPECT_TRUE(log.has("debug JolvoService::handle_disk_added: " + disk_path("sas1")));
  EXPECT_FALSE(log.has("debug JolvoService::handle_disk_added exit"));
  EXPECT_EQ(pd(nqn(0))->state, jvapi::PDS_ONLINE);
  EXPECT_EQ(msg().config_epoch(), epoch);
  EXPECT_EQ(kicks(), version);
  EXPECT_EQ(events(), before);
}

// A DG member goes and comes back through the driver's events: removed once, hot-plugged once,
// each time saved and the kernels relaunched; repeated or foreign events change nothing.
TEST_F(DeviceEventTest, AMemberRemovedAndAddedByTheDriver) {
  start();
  const uint64_t epoch = msg().config_epoch(), version = kicks();
  pull("nvme0");
  LogCapture log;
  on_event_thread([&] { service->handle_driver_event(1, nqn(0)); });
  EXPECT_EQ(pd(nqn(0))->state, jvapi::PDS_MISSING);
  EXPECT_EQ(count(events(), 10010), 1u);
  EXPECT_GT(msg().config_epoch(), epoch);
  EXPECT_EQ(kicks(), version + 1);

  on_event_thread([&] { service->handle_driver_event(1, nqn(0)); });
  EXPECT_TRUE(log.has("warning PD1: already missing"));
  EXPECT_EQ(count(events(), 10010), 1u);
  EXPECT_EQ(kicks(), version + 1);

  insert("nvme0");
  // A trailing tab is part of the name: no such drive.
  on_event_thread([&] { service->handle_driver_event(0, nqn(0) + "\t"); });
  EXPECT_EQ(pd(nqn(0))->state, jvapi::PDS_MISSING);
  EXPECT_TRUE(log.has("debug Got PD added event of unknown NVMe: " + nqn(0) + "\t"));

  const uint64_t saved = msg().config_epoch();
  on_event_thread([&] {
    service->handle_nvme_subsys_added(nqn(0) + " \r\n");
    service->handle_driver_event(0, nqn(0) + "  ");
  });
  EXPECT_TRUE(bound(0));
  EXPECT_NE(pd(nqn(0))->state, jvapi::PDS_MISSING);
  EXPECT_EQ(count(events(), 10009), 1u);
  EXPECT_GT(msg().config_epoch(), saved);
  EXPECT_EQ(kicks(), version + 2);
  EXPECT_TRUE(access().attach_pending().empty());  // taken by the relaunch

  // Once more while it is there: only the debug line.
  on_event_thread([&] { service->handle_driver_event(0, nqn(0)); });
  EXPECT_TRUE(log.has("debug", "PD1: ignore hotplug event in state"));
  EXPECT_EQ(count(events(), 10009), 1u);
  EXPECT_EQ(kicks(), version + 2);
}

TEST_F(DeviceEventTest, AMemberReturningDuringAResyncRestartsIt) {
  start();
  pull("nvme0");
  on_event_thread([&] { service->handle_driver_event(1, nqn(0)); });
  insert("nvme0");
  access().locked([&] {
    auto& dg = *access().dgs().at(0);
    dg.state = jvapi::DGS_RESYNC;
    dg.sync_pos = 500;
    dg.resync_restart = false;
  });
  // The relaunch would evaluate the group again: keep the GPU thread from answering meanwhile.
  access().set_gpu_thread_enabled(false);
  on_event_thread([&] {
    service->handle_nvme_subsys_added(nqn(0));
    service->handle_driver_event(0, nqn(0));
  });
  access().locked([&] {
    EXPECT_EQ(access().dgs().at(0)->sync_pos, 0u);
    EXPECT_TRUE(access().dgs().at(0)->resync_restart);
    ASSERT_EQ(access().attach_pending().size(), 1u);
    EXPECT_EQ(access().attach_pending()[0]->guid, nqn(0));
  });
  access().set_gpu_thread_enabled(true);
}

TEST_F(DeviceEventTest, AnUnknownNqnGoesBackToTheInboxDriver) {
  start();
  ASSERT_EQ(bind_nqn(nqn(5)), 0);
  ASSERT_TRUE(bound(5));
  const uint64_t epoch = msg().config_epoch(), version = kicks();
  on_event_thread([&] { service->handle_driver_event(0, nqn(5)); });
  EXPECT_FALSE(bound(5));
  EXPECT_EQ(msg().config_epoch(), epoch);
  EXPECT_EQ(kicks(), version);
  // Not ours either: an unconfigured drive's arrival binds nothing.
  on_event_thread([&] { service->handle_nvme_subsys_added(nqn(5)); });
  EXPECT_FALSE(bound(5));
}

// The self-encrypting member locks while it is out (power lost). It must be bound before it can be
// unlocked; the unlock follows its hot plug.
TEST_F(DeviceEventTest, ASelfEncryptingMemberIsUnlockedAfterItsBinding) {
  start();
  ASSERT_FALSE(opal_locked(1));
  pull("nvme1");
  on_event_thread([&] { service->handle_driver_event(1, nqn(1)); });
  ASSERT_EQ(pd(nqn(1))->state, jvapi::PDS_MISSING);
  sim::opal_tper("nvme1")->power_cycle();
  insert("nvme1");
  ASSERT_TRUE(opal_locked(1));
  LogCapture log;
  on_event_thread([&] {
    service->handle_nvme_subsys_added(nqn(1));
    service->handle_driver_event(0, nqn(1));
  });
  EXPECT_TRUE(bound(1));
  EXPECT_FALSE(opal_locked(1));
  EXPECT_NE(pd(nqn(1))->state, jvapi::PDS_MISSING);
  EXPECT_EQ(count(events(), 10009), 1u);
}

// A drive whose doorbell forwarding is forced returns to our driver with kernel memory forced
// already: the mark goes to the driver before the controller does.
TEST_F(DeviceEventTest, KernelMemoryIsForcedBeforeTheBinding) {
  start();
  access().locked([&] { pd(nqn(0))->dblfwd_forced = true; });
  pull("nvme0");
  on_event_thread([&] { service->handle_driver_event(1, nqn(0)); });
  insert("nvme0");
  ASSERT_EQ(unbind_nqn(nqn(0)), 0);  // back on the inbox driver, as after a power loss
  ASSERT_FALSE(bound(0));
  std::vector<bool> bound_when_forced;
  const std::string name = nqn(0);
  int watch = sim::faults().add({.fn = "KernelDriver",
                                 .match =
                                     [&](const sim::CallInfo& c) {
                                       if (c.code == IOCTL_FORCEKMEM_SET &&
                                           std::string(c.input.begin(), c.input.end()).find(name) != std::string::npos)
                                         bound_when_forced.push_back(bound(0));
                                       return false;
                                     },
                                 .times = -1});
  on_event_thread([&] { service->handle_nvme_subsys_added(nqn(0)); });
  sim::faults().remove(watch);
  EXPECT_EQ(bound_when_forced, std::vector<bool>{false});
  EXPECT_TRUE(bound(0));
  EXPECT_TRUE(driver->forwarding_forced(nqn(0)));
}

TEST_F(DeviceEventTest, ASelfEncryptingMemberThatStaysLockedStaysMissing) {
  start();
  pull("nvme1");
  on_event_thread([&] { service->handle_driver_event(1, nqn(1)); });
  sim::opal_tper("nvme1")->power_cycle();
  insert("nvme1");
  access().locked([&] { pd(nqn(1))->sed_key = "not-the-key"; });
  const uint64_t version = kicks();
  LogCapture log;
  on_event_thread([&] {
    service->handle_nvme_subsys_added(nqn(1));
    service->handle_driver_event(0, nqn(1));
  });
  EXPECT_TRUE(log.has("error " + nqn(1) + ": SED unlock failed"));
  EXPECT_TRUE(opal_locked(1));
  EXPECT_EQ(pd(nqn(1))->state, jvapi::PDS_MISSING);
  EXPECT_EQ(count(events(), 10009), 0u);
  EXPECT_EQ(kicks(), version);
  EXPECT_TRUE(access().attach_pending().empty());
}

TEST_F(DeviceEventTest, DriverEventsThatOnlyLog) {
  start();
  const uint64_t epoch = msg().config_epoch(), version = kicks();
  struct Case {
    uint32_t code;
    const char* handler_line;  // nullptr: none
  } cases[] = {{2, "debug JolvoService::handle_pd_reset"}, {3, "debug JolvoService::handle_pd_error"}, {9, nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture log;
    on_event_thread([&] { service->handle_driver_event(c.code, nqn(0)); });
    EXPECT_TRUE(log.has("info jolvo event " + std::to_string(c.code) + " nqn " + nqn(0)));
    if (c.handler_line) {
      EXPECT_TRUE(log.has(c.handler_line));
    }
    EXPECT_EQ(log.count("JolvoService::handle_pd_"), c.handler_line ? 1 : 0);
  }
  EXPECT_EQ(pd(nqn(0))->state, jvapi::PDS_ONLINE);
  EXPECT_EQ(msg().config_epoch(), epoch);
  EXPECT_EQ(kicks(), version);
}

// Event 4 applies the adaptive rule: a stopped kernel with work is started, one without is left.
TEST_F(DeviceEventTest, TheAdaptiveCheckStartsAStoppedKernelThatHasWork) {
  start(true);
  auto* ipc = service->ipc_page();
  ASSERT_TRUE(access().kernel_stopped());
  ipc_store(ipc->pending_work, uint64_t{0});
  LogCapture log;
  uint64_t version = kicks();
  on_event_thread([&] { service->handle_driver_event(4, ""); });
  EXPECT_EQ(kicks(), version);
  ipc_store(ipc->pending_work, uint64_t{1});
  on_event_thread([&] { service->handle_driver_event(4, ""); });
  EXPECT_EQ(kicks(), version + 1);
  EXPECT_EQ(log.count("jolvo event"), 0);
}

// A SCSI drive outside any DG: removal by its disk path, arrival of the disk again, an arrival
// while it is still there, and the arrivals of disks that are no PD of ours.
TEST_F(DeviceEventTest, ADiskOutsideAnyGroupRemovedAndAdded) {
  start();
  const std::string guid = wwid_of("sas0"), path = pd(guid)->dev_path;
  const uint64_t version = kicks();
  pull("sas0");
  LogCapture log;
  on_event_thread([&] { service->handle_disk_removed(path); });
  EXPECT_EQ(pd(guid)->state, jvapi::PDS_MISSING);
  EXPECT_EQ(count(events(), 10010), 1u);
  EXPECT_TRUE(log.has("debug event thread: guid '" + guid + "' (" + path + ") got removed"));

  insert("sas0");
  on_event_thread([&] { service->handle_disk_added(disk_path("sas0")); });
  EXPECT_EQ(pd(guid)->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(count(events(), 10009), 1u);
  EXPECT_TRUE(log.has("debug JolvoService::handle_disk_added exit"));

  // Arrived again without a removal: taken out first, without its event, then plugged.
  on_event_thread([&] { service->handle_disk_added(disk_path("sas0")); });
  EXPECT_TRUE(log.has("warning PD3: hotplugged while not removed previously; remove it first"));
  EXPECT_TRUE(log.has("info PD3 hot-removed"));
  EXPECT_EQ(pd(guid)->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(count(events(), 10010), 1u);
  EXPECT_EQ(count(events(), 10009), 2u);
  EXPECT_EQ(kicks(), version);  // never a member: never a relaunch

  // A disk nobody configured, and an NVMe disk of the inbox driver.
  on_event_thread([&] {
    service->handle_disk_added(disk_path("sas1"));
    service->handle_disk_added(sim::StorageDevices::nvme_disk_interface(controller(5)));
  });
  EXPECT_TRUE(log.has("debug Got PD added event of unknown NVMe: " + wwid_of("sas1")));
  EXPECT_TRUE(log.has("debug ignore nvme disk"));
  EXPECT_EQ(log.count("handle_disk_added exit"), 3);
  EXPECT_EQ(count(events(), 10009), 2u);
  // A removal of a path no PD has.
  on_event_thread([&] { service->handle_disk_removed("\\\\?\\scsi#disk&ven_none#1"); });
  EXPECT_TRUE(log.has("debug JolvoService::handle_disk_removed exit"));
}

// The pending wipe and cache switch of a new VD are carried out at the first arrival of its disk
// and only for that disk; a read-only group marks its VDs' disks and keeps their pending marks.
TEST_F(DeviceEventTest, AVdDiskArrivalFinishesItsPendingSetUp) {
  add_dg(1, {7, 8}, 1);
  start();
  auto vd_disk = [&](int dg, int vd) { return driver->vd_disk_path(vd_key(dg, vd)); };
  ASSERT_FALSE(vd_disk(0, 0).empty());
  ASSERT_FALSE(vd_disk(1, 0).empty());
  access().locked([&] {
    access().vd_clean_pending() = {{0, 0}, {1, 0}};
    access().vd_cache_pending() = {{0, 0}, {1, 0}};
  });
  auto controls = [] { return sim::journal("disk_control").lines(); };
  const size_t before = controls().size();
  on_event_thread([&] { service->handle_disk_added(vd_disk(0, 0)); });
  auto lines = controls();
  std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
  std::string number;
  access().locked([&] {
    std::string dev = access().dgs().at(0)->vds.at(0).get_dev_path();
    number = dev.substr(dev.find("PHYSICALDRIVE") + 13);
  });
  EXPECT_EQ(added, (std::vector<std::string>{"delete layout " + number, "cache " + number}));
  access().locked([&] {
    EXPECT_EQ(access().vd_clean_pending(), (std::set<std::pair<int, int>>{{1, 0}}));
    EXPECT_EQ(access().vd_cache_pending(), (std::set<std::pair<int, int>>{{1, 0}}));
  });
  on_event_thread([&] { service->handle_disk_added(vd_disk(0, 0)); });
  EXPECT_EQ(controls().size(), lines.size());

  access().locked([&] { access().dgs().at(1)->flags |= jvapi::DGF_READONLY; });
  const size_t mark = controls().size();
  on_event_thread([&] { service->handle_disk_added(vd_disk(0, 0)); });
  lines = controls();
  std::string readonly_number;
  access().locked([&] {
    std::string dev = access().dgs().at(1)->vds.at(0).get_dev_path();
    readonly_number = dev.substr(dev.find("PHYSICALDRIVE") + 13);
  });
  ASSERT_EQ(lines.size(), mark + 1);
  EXPECT_EQ(lines.back().rfind("attributes " + readonly_number + " ", 0), 0u) << lines.back();
  access().locked([&] { EXPECT_EQ(access().vd_clean_pending().count({1, 0}), 1u); });
}

}  // namespace

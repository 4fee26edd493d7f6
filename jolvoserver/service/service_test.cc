#include "jolvoserver/service/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/testing/identify_count.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/dg_machine.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/journal.h"

namespace {

namespace fs = std::filesystem;

sim::FaultRule on_command(uint32_t code, uint32_t nth = 1) {
  return {.fn = "KernelDriver", .match = [code](const sim::CallInfo& c) { return c.code == code; }, .nth = nth};
}

// Gives VD `vd` of the DG record the stripe cache DG `cache_dg`/VD `cache_vd`.
void link(jvapi::DriveGroupConfig& dg, int vd, int cache_dg, int cache_vd) {
  dg.mutable_virtual_drives_map()->at(vd).set_cache_dg_vd_id(static_cast<int>(vd_key(cache_dg, cache_vd)));
}

class StartupTest : public ServiceMachineTest {
 public:
  using ServiceMachineTest::access;
  using ServiceMachineTest::machine;
  using ServiceMachineTest::msg;
  using ServiceMachineTest::add_pd;
  using ServiceMachineTest::add_dg;
  using ServiceMachineTest::make_service;

  explicit StartupTest(const sim::MachineBuilder& b = sim::MachineBuilder::default_machine())
      : ServiceMachineTest(b) {}
  int free_numbers = 0;

  // `pristine` with DG0 (PDs 1 and 2, one VD) and DG1 (PDs 3 and 4), then `arrange`.
  void two_groups(const jvapi::JolvoConfig& pristine, const std::function<void(StartupTest&)>& arrange) {
    msg() = pristine;
    add_dg(0, {1, 2}, 1);
    add_dg(1, {3, 4});
    arrange(*this);
  }

  void SetUp() override {
    ServiceMachineTest::SetUp();
    free_numbers = driver->free_drive_numbers();
    sim::clear_journals();
  }
  void expect_nothing_left(const std::string& why) {
    SCOPED_TRACE(why);
    EXPECT_FALSE(service->is_ready());
    EXPECT_EQ(access().gpu(), nullptr);
    EXPECT_EQ(access().dma(), nullptr);
    EXPECT_EQ(access().event_db(), nullptr);
    EXPECT_TRUE(service->physical_drives().empty());
    EXPECT_TRUE(access().dgs().empty());
    EXPECT_FALSE(access().gpu_thread_started());
    EXPECT_FALSE(access().worker_started());
    EXPECT_EQ(driver->live_mappings(), 0u);
    EXPECT_EQ(driver->free_drive_numbers(), free_numbers);
    for (int dg = 0; dg < kDgSlots; ++dg) EXPECT_FALSE(driver->dg_exists(dg)) << dg;
    auto c = sim::gpusim::counters();
    EXPECT_EQ(c.registrations, 0);
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.streams, 0);
    EXPECT_EQ(c.running_grids, 0);
  }
};

// One start of a table: what is arranged, the start's result and a line of its log.
struct StartCase {
  const char* name;
  std::function<void(StartupTest&)> arrange;
  int rc;
  const char* line;
};

TEST_F(StartupTest, EmptyConfigurationStartsBothThreadsWithoutAKick) {
  LogCapture log;
  // Held across the start, so the worker's first cycle (whose adaptive rule may kick) waits until
  // the start's own doings are checked.
  std::unique_lock hold(service->mutex());
  ASSERT_EQ(access().initialize_locked(), 0);
  EXPECT_TRUE(service->is_ready());
  EXPECT_TRUE(access().gpu_thread_started());
  EXPECT_TRUE(access().worker_started());
  EXPECT_EQ(ipc_load(service->ipc_page()->ipc_ver_requested), 0u);
  EXPECT_EQ(service->ipc_page()->progress_dg, -1);
  EXPECT_TRUE(access().adaptive());
  EXPECT_FALSE(log.has("debug kick gpu thread Start: restart"));
  EXPECT_FALSE(service->ServiceReadyGate().has_value());

  // A second start is refused and saves nothing (the worker, which may save, still waits).
  uint64_t epoch = msg().config_epoch();
  EXPECT_EQ(access().initialize_locked(), -103);
  EXPECT_EQ(msg().config_epoch(), epoch);
  EXPECT_TRUE(service->is_ready());
  hold.unlock();
  EXPECT_EQ(service->Initialize(), -103);
}

TEST_F(StartupTest, StoredGroupsComeUpWithTheirDrivesAndVirtualDrives) {
  add_dg(0, {1, 2}, 2);
  add_dg(2, {5, 6});
  add_pd(9);  // outside any DG
  ASSERT_EQ(config->set_sed_key(fake_guid(9), 0, "secret-key"), 0);
  LogCapture log;
  ASSERT_EQ(service->Initialize(), 0);

  ASSERT_EQ(service->physical_drives().size(), 5u);
  auto& dgs = access().dgs();
  ASSERT_EQ(dgs.size(), 2u);
  EXPECT_TRUE(driver->dg_exists(0));
  EXPECT_TRUE(driver->dg_exists(2));
  EXPECT_EQ(dgs.at(0)->state, jvapi::DGS_OPTIMAL);
  EXPECT_TRUE(log.has("debug Found disk[1] with SubNQN: " + fake_guid(2)));
  // One restart kick brought the VDs up and took the members to the GPU.
  EXPECT_EQ(ipc_load(service->ipc_page()->ipc_ver_requested), 1u);
  EXPECT_TRUE(access().attach_pending().empty());
  EXPECT_TRUE(dgs.at(0)->vds.at(0).started);
  EXPECT_TRUE(dgs.at(0)->vds.at(1).started);
  EXPECT_TRUE(driver->vd_exists(vd_key(0, 1)));
  // The stored key reaches the drive but never the stored record.
  EXPECT_EQ(service->physical_drives().at(fake_guid(9))->sed_key, "secret-key");
  EXPECT_EQ(msg().pd_map_v3().at(9).sed_key(), "");
  EXPECT_EQ(service->physical_drives().at(fake_guid(1))->state, jvapi::PDS_ONLINE);
}

TEST_F(StartupTest, ARelaunchResetsOnlyGroupsThatStartWithIt) {
  auto count = [](const std::string& what) {
    int n = 0;
    for (auto& e : sim::journal("kernel_driver").entries()) n += e.what == what;
    return n;
  };
  add_dg(1, {1, 2}, 1);
  ASSERT_EQ(service->Initialize(), 0);
  EXPECT_EQ(count("IOCTL_DG_RESET"), 1);
  EXPECT_EQ(count("IOCTL_DG_RESUME"), 1);
  EXPECT_NE(service->ipc_page()->dg_current[1][4], 0);
  access().locked([&] { service->kick_gpu_thread(false); });
  EXPECT_EQ(count("IOCTL_DG_RESET"), 1);  // already running
  EXPECT_EQ(count("IOCTL_DG_RESUME"), 2);
  EXPECT_EQ(count("IOCTL_VD_CREATE"), 1);  // started once, resumed after
}

TEST_F(StartupTest, StripeCacheLinksPointBothWays) {
  link(add_dg(0, {1, 2}, 1), 0, 1, 0);
  // A cache may have a cache of its own (the edit allows it): a chain that ends is no ring.
  link(add_dg(1, {3, 4}, 1), 0, 2, 0);
  add_dg(2, {5, 6}, 1);
  ASSERT_EQ(service->Initialize(), 0);
  auto& dgs = access().dgs();
  JolvoVirtualDrive& b = dgs.at(0)->vds.at(0);
  JolvoVirtualDrive& c = dgs.at(1)->vds.at(0);
  JolvoVirtualDrive& d = dgs.at(2)->vds.at(0);
  EXPECT_EQ(b.cache_vd, &c);
  EXPECT_EQ(c.cached_vd, &b);
  EXPECT_EQ(c.cache_vd, &d);
  EXPECT_EQ(d.cached_vd, &c);
}

// Each start has an event log of its own: one removed between two starts is made again, as the
// server's next start makes it, and the listing reads it.
TEST_F(StartupTest, ARestartMakesTheEventLogAgainAfterItWasRemoved) {
  ASSERT_EQ(service->Initialize(), 0);
  const fs::path file = machine.host_path(event_db_path());
  ASSERT_TRUE(fs::is_regular_file(file));
  service->stop();
  fs::remove(file);
  reload_service();
  ASSERT_EQ(service->Initialize(), 0);
  EXPECT_TRUE(fs::is_regular_file(file));
  jvapi::EventListRequest request;
  request.set_endtime(~uint64_t{0} >> 1);
  jvapi::EventListReply reply;
  EXPECT_TRUE(service->EventList(nullptr, &request, &reply).ok());
}

// Each start has a notifier of its own, as each start of the server does: what the second start
// announces reaches its listeners only, none of the first start's.
TEST_F(StartupTest, ARestartHasANotifierOfItsOwn) {
  struct Kinds : ResourceUpdateListener {
    void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
      pushes.emplace_back(info.types().begin(), info.types().end());
    }
    void cancel_call() override {}
    std::vector<std::vector<int>> pushes;
  } first_listener, second_listener;
  ASSERT_EQ(service->Initialize(), 0);
  const auto first = notifier;
  first->add_listener(&first_listener);
  service->stop();
  reload_service();
  ASSERT_EQ(service->Initialize(), 0);
  notifier->add_listener(&second_listener);
  int saved = -1;
  access().gpu_locked([&] { saved = service->save_config(); });
  ASSERT_EQ(saved, 0);
  notifier->push();
  EXPECT_TRUE(first_listener.pushes.empty());
  EXPECT_EQ(second_listener.pushes, (std::vector<std::vector<int>>{
                                        {jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC}}));
  notifier->remove_listener(&second_listener);
  first->remove_listener(&first_listener);
}

TEST_F(StartupTest, EachFailingStepRollsBackWhatCameBefore) {
  const StartCase cases[] = {
      {"event database",
       [](StartupTest& t) {
         // A text table that does not parse keeps the event log shut.
         const fs::path l10n = t.machine.host_path(std::string(kL10nFilePath));
         fs::create_directories(l10n.parent_path());
         std::ofstream(l10n) << "{not json";
         t.make_service();
       },
       -22, "error Failed to initialize event DB"},
      {"GPU device", [](StartupTest&) { sim::faults().add({.fn = "gpu::set_device"}); }, -22,
       "error Failed to get GPU device"},
      {"DMA space", [](StartupTest&) { sim::faults().add(on_command(IOCTL_DMA_POOL_GET)); }, -12,
       "error Failed to setup host DMA memory"},
      {"device tables", [](StartupTest&) { sim::faults().add({.fn = "gpu::memcpy_to_symbol"}); }, -12,
       "error Failed to init GPU device resources"},
      {"a PD that cannot be opened",
       [](StartupTest& t) {
         t.add_dg(0, {1, 2});
         t.add_pd(7, -1, jvapi::PDT_UNKNOWN);
       },
       -22, "error Invalid configuration: PD7 guid jolvo.fake:pd7 has PD type 0, which no drive has"},
      {"a member that is no PD",
       [](StartupTest& t) {
         t.add_dg(0, {1, 2});
         t.add_dg(1, {3, 4});
         t.msg().mutable_pd_map_v3()->erase(4);
       },
       -22, "error Invalid configuration: DG1 member jolvo.fake:pd4 has no PD record"},
      {"a DG the driver refuses",
       [](StartupTest& t) {
         t.add_dg(0, {1, 2}, 1);
         t.add_dg(1, {3, 4});
         sim::faults().add(on_command(IOCTL_DG_CREATE, 2));
       },
       // The map's order decides which DG is second; either way the first was started.
       -5, "error Failed to create DG"},
      {"a worker that cannot start",
       [](StartupTest& t) {
         t.add_dg(0, {1, 2}, 1);
         t.access().fail_thread_start("worker");
       },
       -11, "error Initialize failed: cannot start a thread: "},
      {"a GPU thread that cannot start",
       [](StartupTest& t) {
         t.add_dg(0, {1, 2});
         t.access().fail_thread_start("gpu");
       },
       -11, "error Initialize failed: cannot start a thread: "},
  };
  const jvapi::JolvoConfig pristine = msg();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    msg() = pristine;
    service.reset();
    make_service();
    c.arrange(*this);
    LogCapture log;
    EXPECT_EQ(service->Initialize(), c.rc);
    EXPECT_TRUE(log.has("error", std::string(c.line).substr(6))) << c.line;
    sim::faults().clear();
    expect_nothing_left(c.name);
    fs::remove_all(machine.host_path(event_db_path()));
    fs::remove(machine.host_path(std::string(kL10nFilePath)));
  }
  // After every failure a start on a sound machine still succeeds.
  msg() = pristine;
  service.reset();
  make_service();
  add_dg(0, {1, 2}, 1);
  EXPECT_EQ(service->Initialize(), 0);
}

TEST_F(StartupTest, RecordsThatCannotBeTrueAreRefusedByName) {
  struct Case {
    const char* name;
    std::function<void(StartupTest&)> arrange;
    const char* line;
  } const cases[] = {
      {"DG id", [](StartupTest& t) { t.add_dg(0, {1, 2}).set_dg_id(4); }, "DG record 0 has DG id 4 outside 0..3"},
      {"PD id", [](StartupTest& t) { t.add_pd(32); }, "PD record 32 has PD id 32 outside 0..31"},
      {"member twice",
       [](StartupTest& t) { (*t.add_dg(0, {1, 2}).mutable_physical_drives_map())[1] = fake_guid(1); },
       "DG0 lists member jolvo.fake:pd1 twice"},
      {"member index",
       [](StartupTest& t) {
         auto& m = *t.add_dg(0, {1, 2}).mutable_physical_drives_map();
         m[5] = m[1];
         m.erase(1);
       },
       "DG0 member index 5 outside 0..1"},
      {"VD keys",
       [](StartupTest& t) {
         auto& v = *t.add_dg(0, {1, 2}, 2).mutable_virtual_drives_map();
         v[2] = v[1];
         v.erase(1);
       },
       "DG0 VD keys are not 0..1: 1 is missing"},
      {"DG twice", [](StartupTest& t) { t.add_dg(1, {1, 2}).set_dg_id(0), t.add_dg(0, {3, 4}); },
       "DG0 is listed twice"},
      {"stripe cache link",
       [](StartupTest& t) {
         (*t.add_dg(0, {1, 2}, 1).mutable_virtual_drives_map())[0].set_cache_dg_vd_id(
             static_cast<int>(vd_key(3, 0)));
       },
       "DG0/VD0 names stripe cache DG3/VD0, which does not exist"},
      // The mirror pairs of a RAID10 leave an odd member out of every state evaluation.
      {"odd RAID10", [](StartupTest& t) { t.add_dg(0, {1, 2, 3}).set_mode(jvapi::DGM_RAID10); },
       "DG0: Invalid number of PDs for RAID10: 3"},
      {"RAID5 of 2", [](StartupTest& t) { t.add_dg(0, {1, 2}).set_mode(jvapi::DGM_RAID5); },
       "DG0: Invalid number of PDs for RAID5: 2"},
      {"PD key", [](StartupTest& t) { t.add_pd(3), t.msg().mutable_pd_map_v3()->at(3).set_pd_id(4); },
       "PD record 3 has PD id 4"},
      {"DG key", [](StartupTest& t) { t.add_dg(1, {1, 2}).set_dg_id(2); }, "DG record 1 has DG id 2"},
      {"VD key", [](StartupTest& t) { t.add_dg(0, {1, 2}, 2).mutable_virtual_drives_map()->at(1).set_vd_id(5); },
       "DG0 VD record 1 has VD id 5"},
      {"own stripe cache", [](StartupTest& t) { link(t.add_dg(0, {1, 2}, 1), 0, 0, 0); },
       "DG0/VD0 names itself as its stripe cache"},
      {"two VDs caching each other",
       [](StartupTest& t) {
         link(t.add_dg(0, {1, 2}, 1), 0, 1, 0);
         link(t.add_dg(1, {3, 4}, 1), 0, 0, 0);
       },
       "stripe cache links of DG0/VD0 lead back to it"},
      {"three VDs in a ring",
       [](StartupTest& t) {
         auto& dg = t.add_dg(0, {1, 2}, 3);
         link(dg, 0, 0, 1), link(dg, 1, 0, 2), link(dg, 2, 0, 0);
       },
       "stripe cache links of DG0/VD0 lead back to it"},
      {"one cache for two VDs",
       [](StartupTest& t) {
         auto& dg = t.add_dg(0, {1, 2}, 2);
         t.add_dg(1, {3, 4}, 1);
         link(dg, 0, 1, 0), link(dg, 1, 1, 0);
       },
       "DG1/VD0 is the stripe cache of both DG0/VD0 and DG0/VD1"},
      {"DG size beyond 64-bit bytes", [](StartupTest& t) { t.add_dg(0, {1, 2}).set_block_num(uint64_t{1} << 63); },
       "DG0 size of 9223372036854775808 blocks exceeds 4503599627370495 blocks"},
      {"DG larger than a member",
       [](StartupTest& t) {
         t.add_dg(0, {1, 2}, 1);  // RAID1 of 3000 blocks: 24000 sectors on each
         t.msg().mutable_pd_map_v3()->at(2).set_restricted_nr_sects(16000);
       },
       "DG0 of 3000 blocks needs 24000 sectors of each member; PD2 has 16000"},
      {"PD in two DGs",
       [](StartupTest& t) {
         t.add_dg(0, {1, 2});
         (*t.add_dg(2, {3, 4}).mutable_physical_drives_map())[1] = fake_guid(2);
       },
       "PD guid jolvo.fake:pd2 is a member of both DG0 and DG2"},
      {"VD of 0 blocks", [](StartupTest& t) { t.add_dg(0, {1, 2}, 2).mutable_virtual_drives_map()->at(1).set_block_num(0); },
       "DG0/VD1 has 0 blocks"},
      {"VD at another VD's offset",
       [](StartupTest& t) { t.add_dg(0, {1, 2}, 2).mutable_virtual_drives_map()->at(1).set_block_offset(0); },
       "DG0/VD1 at block 0 overlaps DG0/VD0, which ends at block 1000"},
      {"VD past the DG's end",
       [](StartupTest& t) { t.add_dg(0, {1, 2}, 2).mutable_virtual_drives_map()->at(1).set_block_num(2001); },
       "DG0/VD1 of 2001 blocks at block 1000 ends past the 3000 blocks of DG0"},
      {"epoch that cannot grow", [](StartupTest& t) { t.add_dg(0, {1, 2}, 1), t.msg().set_config_epoch(UINT64_MAX); },
       "config_epoch 18446744073709551615 cannot grow: the next save would wrap it to 0"},
  };
  const jvapi::JolvoConfig pristine = msg();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    msg() = pristine;
    c.arrange(*this);
    LogCapture log;
    EXPECT_EQ(service->Initialize(), -22);
    EXPECT_TRUE(log.has(std::string("error Invalid configuration: ") + c.line));
    expect_nothing_left(c.name);
  }
}

// Records a hand edit or an old backup may hold, in the file the start reads: a PD of no drive
// type and a DG member without a PD record are refused by name before anything is acquired; a
// spare of a DG that is not there is dropped with a line, as a spare naming no PD is.
TEST_F(StartupTest, StoredRecordsNamingNoDriveTypePdOrDgAreCheckedFirst) {
  const StartCase cases[] = {
      {"PD type 77",
       [](StartupTest& t) {
         t.add_pd(7);
         t.msg().mutable_pd_map_v3()->at(7).set_pd_type(static_cast<jvapi::PhysicalDriveType>(77));
       },
       -22, "error Invalid configuration: PD7 guid jolvo.fake:pd7 has PD type 77, which no drive has"},
      {"member without a PD record", [](StartupTest& t) { t.msg().mutable_pd_map_v3()->erase(4); }, -22,
       "error Invalid configuration: DG1 member jolvo.fake:pd4 has no PD record"},
      {"spare of DG 9",
       [](StartupTest& t) {
         t.add_pd(7);
         (*t.msg().mutable_hotspares())[9].add_pd_guids(fake_guid(7));
       },
       0, "warning Hotspare jolvo.fake:pd7 of dg 9 names no DG, dropped"},
  };
  const jvapi::JolvoConfig pristine = msg();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    two_groups(pristine, c.arrange);
    ASSERT_EQ(write_file_content(config_file_path(), msg().SerializeAsString()), 0);
    reload_service();
    LogCapture log;
    EXPECT_EQ(service->Initialize(), c.rc);
    EXPECT_TRUE(log.has(c.line)) << c.line;
    if (c.rc < 0) {
      expect_nothing_left(c.name);
      continue;
    }
    std::set<int> spare_of;
    EXPECT_NE(access().hotspares().get_spare_dgs(fake_guid(7), spare_of), 0);
    EXPECT_EQ(service->physical_drives().at(fake_guid(7))->flags & jvapi::PDF_HOTSPARE, 0u);
    EXPECT_EQ(access().dgs().at(1)->state, jvapi::DGS_OPTIMAL);
    service->stop();
    jvapi::JolvoConfig file;
    ASSERT_TRUE(file.ParseFromString(read_host_file(config_file_path())));
    EXPECT_FALSE(file.hotspares().contains(9));
  }
}

TEST_F(StartupTest, RecordsThatDisagreeWithTheMemberMapsAreRepaired) {
  auto spares = [](StartupTest& t, int dg, std::vector<int> pds) {
    auto& list = (*t.msg().mutable_hotspares())[dg];
    for (int pd : pds) list.add_pd_guids(fake_guid(pd));
  };
  struct Case {
    const char* name;
    std::function<void(StartupTest&)> arrange;
    const char* line;
    int pd;      // the PD whose record was wrong
    int dg;           // its DG after the start
    bool kept_spare;  // PD7, a spare that is no member, stays one
  } const cases[] = {
      {"member naming another DG", [](StartupTest& t) { t.msg().mutable_pd_map_v3()->at(2).set_dg_id(1); },
       "PD2 record names DG1, but DG0 lists it; set to DG0", 2, 0, false},
      {"free PD naming a DG", [](StartupTest& t) { t.add_pd(7, 0); }, "PD7 record names DG0, but no DG lists it; set to DG-1",
       7, -1, false},
      {"global spare that is a member", [=](StartupTest& t) { t.add_pd(7), spares(t, -1, {7, 3}); },
       "Hotspare jolvo.fake:pd3 of dg -1 is a member of DG1, dropped", 3, 1, true},
      {"dedicated spare that is a member", [=](StartupTest& t) { t.add_pd(7), spares(t, 1, {1, 7}); },
       "Hotspare jolvo.fake:pd1 of dg 1 is a member of DG0, dropped", 1, 0, true},
  };
  const jvapi::JolvoConfig pristine = msg();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    two_groups(pristine, c.arrange);
    LogCapture log;
    ASSERT_EQ(service->Initialize(), 0);
    EXPECT_TRUE(log.has(std::string("warning ") + c.line));
    auto& pd = service->physical_drives().at(fake_guid(c.pd));
    EXPECT_EQ(pd->dg_id, c.dg);
    EXPECT_EQ(msg().pd_map_v3().at(c.pd).dg_id(), c.dg);
    EXPECT_EQ(pd->flags & jvapi::PDF_HOTSPARE, 0u);
    for (auto& [dg, list] : msg().hotspares())
      for (auto& guid : list.pd_guids()) {
        EXPECT_NE(guid, fake_guid(c.pd)) << "spare of dg " << dg;
      }
    if (c.kept_spare) {
      EXPECT_NE(service->physical_drives().at(fake_guid(7))->flags & jvapi::PDF_HOTSPARE, 0u);
    }
    EXPECT_EQ(access().dgs().at(0)->state, jvapi::DGS_OPTIMAL);
    service->stop();
    service.reset();
    make_service();
  }
}

sim::MachineBuilder scheduling_off() {
  auto b = sim::MachineBuilder::default_machine();
  b.state()["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = {
      {"type", 4}, {"data", 0}};
  return b;
}

class SchedulingStartupTest : public StartupTest {
 protected:
  SchedulingStartupTest() : StartupTest(scheduling_off()) {}
};

TEST_F(SchedulingStartupTest, ServerSettingsDecideGpuSchedulingAndTheAdaptiveKernel) {
  // A start that had to switch scheduling on stops before the GPU and asks for a reboot.
  settings("[global]\nhags = true\nadaptive_gpu_kernel = false\n");
  EXPECT_EQ(service->Initialize(), -22);
  EXPECT_TRUE(service->reboot_pending());
  ASSERT_TRUE(service->ServiceReadyGate().has_value());
  EXPECT_EQ(service->ServiceReadyGate()->error_message(), kRebootText);
  expect_nothing_left("reboot");

  // Now on (the value stays written): no reboot, and the setting turns the adaptive kernel off.
  service.reset();
  make_service();
  EXPECT_EQ(service->Initialize(), 0);
  EXPECT_FALSE(service->reboot_pending());
  EXPECT_FALSE(access().adaptive());
}

class NvmeStartupTest : public DgMachineTest {};

// Every drive looks its controller up by NQN several times while it starts; one reading of the
// controllers serves them all, whether the drives still have to be bound or are bound already.
TEST_F(NvmeStartupTest, DrivesShareOneReadingOfTheControllers) {
  const int n = static_cast<int>(sim::Machine::get().section("nvme").size());
  ASSERT_GE(n, 8);
  for (int i = 0; i < n; ++i) nvme_pd(i, i);
  uint32_t binding = 0, bound = 0;
  {
    IdentifyCount count;
    start();
    binding = count.total();
  }
  ASSERT_EQ(service->physical_drives().size(), static_cast<size_t>(n));
  for (auto& [guid, pd] : service->physical_drives()) EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD) << guid;
  {
    IdentifyCount count;
    restart();
    bound = count.total();
  }
  for (auto& [guid, pd] : service->physical_drives()) EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD) << guid;
  // Identify Controller and Namespace: once a controller for the reading, once more for each
  // controller bound now, and each drive's own. A lookup that identified the controllers in turn
  // up to its own would cost every drive about n commands a lookup.
  EXPECT_LE(binding, 6u * n);
  EXPECT_LE(bound, 4u * n);
}

}  // namespace

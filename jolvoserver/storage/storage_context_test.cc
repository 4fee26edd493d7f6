#include "jolvoserver/storage/storage_context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "jolvoserver/storage/cc_manager.h"
#include "jolvoserver/storage/hotspare_manager.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/testing/group_machine.h"
#include "port/sim/nvme_identity.h"

namespace {

using StorageContextTest = GroupMachineTest;

// A context with a configuration of its own and no event history: drives, groups, checks and
// spares read and write that configuration, record nothing, and leave the loaded store and the
// event database as they were.
TEST_F(StorageContextTest, TheModelKeepsToTheContextItIsGiven) {
  const std::shared_ptr<JolvoConfig> loaded = storage.config;
  storage.config = std::make_shared<JolvoConfig>();
  storage.event_db = nullptr;
  auto* task = storage.config->message().mutable_cc_conf()->mutable_cur_task();
  task->set_running(true);
  task->set_policy(jvapi::CCP_AUTO_FIX);
  task->set_cur_idx(0);
  task->add_sub_tasks()->set_dg_id(2);

  auto dg = group(jvapi::DGM_RAID1, members(2), 1000, 0, 2, 7);
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->state, jvapi::DGS_OPTIMAL);
  EXPECT_EQ(ipc->dg_staged[2][5], jvapi::CCP_AUTO_FIX) << "the check of the context's record is published";

  auto cc = cc_manager();
  EXPECT_EQ(cc->policy(), jvapi::CCP_STOP_ON_ERROR);
  ASSERT_EQ(cc->stop_current_task(), 0);
  ASSERT_EQ(cc->start_manual_task({}, jvapi::CCP_NONE, {{2, dg}}), 0);
  EXPECT_TRUE(storage.config->message().cc_conf().cur_task().running());
  cc->set_dg_cc_error(2);
  dg->delete_dg();
  EXPECT_FALSE(cc->has_cc_error(2)) << "the group clears the mark where the manager keeps it";

  HotspareManager spares(storage);
  auto pd = member(9);
  pd->flags = 0;
  HotspareManager::set_spare(spares, pd, {-1});
  spares.save_hotspares();
  EXPECT_EQ(storage.config->message().hotspares().at(-1).pd_guids_size(), 1);

  EXPECT_TRUE(events().empty()) << "no history in the context: nothing recorded";
  EXPECT_FALSE(loaded->message().has_cc_conf());
  EXPECT_TRUE(loaded->message().hotspares().empty());
}

struct Kinds : ResourceUpdateListener {
  void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
    for (int t : info.types()) seen.push_back(t);
  }
  void cancel_call() override {}
  std::vector<int> seen;
};

// A context with a notifier, an LED manager and settings of its own: the drives tell that
// notifier, register their bays with that manager and read those settings, while the fixture's
// notifier, LED manager and settings file are left as they were.
TEST_F(StorageContextTest, DrivesKeepToTheContextsNotifierLedsAndSettings) {
  auto fixture_notifier = storage.notifier;
  storage.notifier = std::make_shared<ResourceUpdateNotifier>();
  storage.led_manager = std::make_shared<JolvoLedManager>(handle);
  const std::string own_settings = "C:\\Program Files\\Tessaradisk\\conf\\other.conf";
  std::ofstream(machine.host_path(own_settings)) << "[global]\nall_auto_dblfwd=true\n";
  storage.read_settings = [own_settings] {
    auto settings = std::make_unique<JolvoServerConfig>();
    settings->load_file(own_settings);
    return settings;
  };
  Kinds own, fixture;
  storage.notifier->add_listener(&own);
  fixture_notifier->add_listener(&fixture);

  auto r = record(jvapi::PDT_NVME_PCI, sim::nvme_nqn(sim::Machine::get().section("nvme")[0]), 3);
  auto pd = create_physical_drive(storage, dma, gpu, r);
  ASSERT_NE(pd, nullptr);
  ASSERT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(pd->dblfwd) << "the context's settings ask for doorbell forwarding";
  int32_t slot = -1;
  EXPECT_EQ(storage.led_manager->get_slot_id(pd->slot_bdf, slot), 0);
  EXPECT_EQ(leds->get_slot_id(pd->slot_bdf, slot), kErrNotFound);

  storage.notifier->push();
  fixture_notifier->push();
  EXPECT_EQ(own.seen, std::vector<int>{jvapi::JOLVO_PD});
  EXPECT_TRUE(fixture.seen.empty());
  storage.notifier->remove_listener(&own);
  fixture_notifier->remove_listener(&fixture);
  pd.reset();
}

}  // namespace

// Drive groups over the simulated machine: a member-drive kind whose device steps are scripted,
// and a fixture that also gives each test a fresh configuration store and CC manager.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/storage/cc_manager.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/testing/storage_machine.h"
#include "port/sim/journal.h"

class MemberDrive : public JolvoPhysicalDrive {
 public:
  MemberDrive(std::shared_ptr<JolvoHandle> handle, std::shared_ptr<DMASpace> dma, IPCPage* ipc,
              const jvapi::PhysicalDriveConfig& record)
      : JolvoPhysicalDrive(std::move(handle), std::move(dma), nullptr, nullptr, ipc, record) {}
  MappingRecord get_doorbell_page() override { return dma_doorbell_page(); }
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_blk_flag() override { return blk; }
  int dealloc() override {
    ++deallocs;
    return dealloc_result;
  }
  int reset_device() override {
    ++resets;
    return 0;
  }
  int get_vwc(bool& e) override {
    e = vwc;
    return 0;
  }
  int set_vwc(bool) override { return 0; }
  int internal_io(InternalIoRequest& r) override {
    if (r.type == kInternalFlush) ++flushes;
    return flush_result;
  }
  int hot_plugged() override { return 0; }
  int hot_removed() override { return 0; }

  bool blk = false, vwc = false;
  int dealloc_result = 0, flush_result = 0;
  std::atomic<int> deallocs{0}, resets{0}, flushes{0};
};

class GroupMachineTest : public StorageMachineTest {
 protected:
  void SetUp() override {
    StorageMachineTest::SetUp();
    reset_group_singletons();
    sim::clear_journals();
  }
  void TearDown() override {
    reset_group_singletons();
    StorageMachineTest::TearDown();
  }
  static void reset_group_singletons() {
    CCManager::reset_instance();
    CCManager::set_clock({});
    JolvoConfig::reset_instance();
  }

  // An online member with drive number `number` (also its PD id) and GUID "guid<number>".
  std::shared_ptr<MemberDrive> member(int number, uint64_t sects = 1 << 20) {
    auto pd = std::make_shared<MemberDrive>(handle, dma, ipc.get(),
                                            record(jvapi::PDT_SCSI, "guid" + std::to_string(number), number));
    pd->drive_number = number;
    pd->sects = sects;
    pd->qlen = 9;
    pd->lba_shift = 9;
    pd->flags = jvapi::PDF_USED;
    pd->state = jvapi::PDS_ONLINE;
    return pd;
  }
  std::vector<PhysicalDrivePtr> members(int n, int first = 0) {
    std::vector<PhysicalDrivePtr> list;
    for (int i = 0; i < n; ++i) list.push_back(member(first + i));
    return list;
  }
  DriveGroupPtr group(jvapi::DriveGroupMode mode, std::vector<PhysicalDrivePtr> list, uint64_t blocks = 3000,
                      uint32_t flags = 0, int dg_id = 0, uint64_t sync_pos = kRebuildDone,
                      jvapi::DriveGroupInitType init = jvapi::DGIT_DEFAULT, bool new_dg = false) {
    return JolvoDriveGroup::create_drive_group(dg_id, mode, blocks, std::move(list), ipc.get(), handle, flags, 77,
                                               sync_pos, init, jvapi::RBS_NORMAL, new_dg);
  }

  // Inputs of the driver requests named `what` ("IOCTL_DG_CREATE"), oldest first.
  static std::vector<std::vector<uint8_t>> requests(const std::string& what) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& e : sim::journal("kernel_driver").entries())
      if (e.what == what && e.bytes.size() >= 16) out.emplace_back(e.bytes.begin() + 12, e.bytes.end() - 4);
    return out;
  }
  static std::vector<uint8_t> bytes(const uint8_t* at, size_t n) { return {at, at + n}; }
};

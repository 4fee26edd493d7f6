// Drive groups over the simulated machine: a member-drive kind whose device steps are scripted,
// and a fixture that also gives each test a fresh configuration store in its storage context.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/storage/cc_manager.h"
#include "jolvoserver/storage/config_rules.h"
#include "jolvoserver/storage/drive_group.h"
#include "jolvoserver/storage/resource_notifier.h"
#include "jolvoserver/storage/testing/storage_machine.h"
#include "port/sim/journal.h"

// Answers the device steps from public fields instead of hardware. A test sets the results before
// the group calls in, then reads the counters to see which steps ran and how often.
class MemberDrive : public JolvoPhysicalDrive {
 public:
  MemberDrive(const StorageContext& storage, std::shared_ptr<DMASpace> dma, const jvapi::PhysicalDriveConfig& record)
      : JolvoPhysicalDrive(storage, std::move(dma), nullptr, record) {}
  MappingRecord get_doorbell_page() override { return dma_doorbell_page(); }
  uint32_t get_doorbell_stride() override { return 4; }
  bool get_blk_flag() override { return blk; }
  // Counted before the result is returned, so failed attempts are included.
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
  // Accepts the request but leaves the vwc field alone, so get_vwc goes on reporting what the test
  // set.
  int set_vwc(bool) override { return 0; }
  // Only flushes are counted, yet flush_result is returned for every type of request.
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
    // A fatal assertion in the base SetUp returns from that function only, so without this check
    // the steps below would run on a half-built machine.
    if (HasFatalFailure()) return;
    // The clock is set on the class, not on a manager, so it is reset before each test as well as
    // after it.
    reset_group_singletons();
    sim::clear_journals();
    storage.config = load_product_config();
    ASSERT_NE(storage.config, nullptr);
  }
  void TearDown() override {
    // The context's hold on the configuration is dropped while the base fixture is still set up.
    storage.config.reset();
    reset_group_singletons();
    StorageMachineTest::TearDown();
  }
  static void reset_group_singletons() {
    CCManager::set_clock({});
  }
  // A CC manager over the context, as a service start makes one.
  std::unique_ptr<CCManager> cc_manager() { return std::make_unique<CCManager>(storage); }

  // An online member with drive number `number` (also its PD id) and GUID "guid<number>".
  std::shared_ptr<MemberDrive> member(int number, uint64_t sects = 1 << 20) {
    auto pd = std::make_shared<MemberDrive>(storage, dma, record(jvapi::PDT_SCSI, "guid" + std::to_string(number), number));
    pd->drive_number = number;
    // The default of 1048576 sectors divides by 16, as the capacity test requires, and makes
    // 131072 blocks of 8 sectors.
    pd->sects = sects;
    pd->qlen = 9;
    pd->lba_shift = 9;
    pd->flags = jvapi::PDF_USED;
    pd->state = jvapi::PDS_ONLINE;
    return pd;
  }
  // Numbers run upward from first, so members(3, 4) makes guid4, guid5 and guid6. Overlapping
  // ranges give separate objects with the same GUIDs.
  std::vector<PhysicalDrivePtr> members(int n, int first = 0) {
    std::vector<PhysicalDrivePtr> list;
    for (int i = 0; i < n; ++i) list.push_back(member(first + i));
    return list;
  }
  // The trailing arguments are positional: 1000, 0, 2, 7 after the list means 1000 blocks, no
  // flags, group 2 and a sync position of 7.
  DriveGroupPtr group(jvapi::DriveGroupMode mode, std::vector<PhysicalDrivePtr> list, uint64_t blocks = 3000,
                      uint32_t flags = 0, int dg_id = 0, uint64_t sync_pos = kRebuildDone,
                      jvapi::DriveGroupInitType init = jvapi::DGIT_DEFAULT, bool new_dg = false) {
    return JolvoDriveGroup::create_drive_group(storage, dg_record(mode, blocks, flags, dg_id, sync_pos, init),
                                               std::move(list), new_dg);
  }
  static jvapi::DriveGroupConfig dg_record(jvapi::DriveGroupMode mode, uint64_t blocks, uint32_t flags, int dg_id,
                                           uint64_t sync_pos, jvapi::DriveGroupInitType init) {
    jvapi::DriveGroupConfig r;
    r.set_dg_id(dg_id);
    r.set_mode(mode);
    r.set_block_num(blocks);
    r.set_flags(flags);
    // Every record carries this same uuid, so groups made in one test differ by dg_id, not by
    // uuid.
    r.set_uuid(77);
    r.set_sync_pos(sync_pos);
    r.set_init_type(init);
    r.set_rebuild_speed(jvapi::RBS_NORMAL);
    return r;
  }


  // Inputs of the driver requests named `what` ("IOCTL_DG_CREATE"), oldest first.
  static std::vector<std::vector<uint8_t>> requests(const std::string& what) {
    std::vector<std::vector<uint8_t>> out;
    // Keeps what lies between the first 12 and the last 4 bytes of an entry: 20 bytes yield bytes
    // 12 to 15, and exactly 16 yield an empty input. Shorter entries are skipped, which keeps the
    // range from running backwards but also means the result can hold fewer items than the journal
    // has matches.
    for (auto& e : sim::journal("kernel_driver").entries())
      if (e.what == what && e.bytes.size() >= 16) out.emplace_back(e.bytes.begin() + 12, e.bytes.end() - 4);
    return out;
  }
  // Copies n bytes into the same form as an item from requests, so the two compare directly.
  // Pointers do not convert to uint8_t, so the braces pick the range constructor rather than a
  // two-element list.
  static std::vector<uint8_t> bytes(const uint8_t* at, size_t n) { return {at, at + n}; }
};

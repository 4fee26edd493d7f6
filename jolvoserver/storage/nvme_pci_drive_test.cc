/*
 * Runs NVMePCIDrive against a simulated machine and checks what it leaves in the drive, the
 * driver, the GPU mappings, the LEDs and the log. Fixtures alter the machine description before
 * the drives exist, for instance the driver's answers, the NQNs or the CPU. The tests then create
 * drives through the factory, inject driver faults and read the simulated driver's journal to see
 * which requests were sent and in what order. The SMART tests shorten the worker's pass and move a
 * clock of their own, so a 16-second hang needs no real waiting.
 */
#include "jolvoserver/storage/nvme_pci_drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "jolvoserver/gpu/testing/log_capture.h"
#include "jolvoserver/platform/driver_binding.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/storage/other_drives.h"
#include "jolvoserver/storage/testing/storage_machine.h"
#include "jolvoserver/platform/sed.h"
#include "port/sim/journal.h"
#include "port/sim/opal_tper.h"
#include "port/sim/pci_space.h"
#include "port/sim/nvme_identity.h"

namespace {

// The default machine with per-controller driver answers (machine.json "driver_query").
sim::MachineBuilder nvme_machine(const std::vector<sim::json>& queries = {}) {
  auto b = sim::MachineBuilder::default_machine();
  // Answer i belongs to controller i; controllers past the end of the list keep the default
  // answer.
  for (size_t i = 0; i < queries.size(); ++i) b.state()["nvme"][i]["driver_query"] = queries[i];
  return b;
}

class NvmeDriveTest : public StorageMachineTest {
 protected:
  explicit NvmeDriveTest(const sim::MachineBuilder& b = nvme_machine()) : StorageMachineTest(b) {}
  // Looks the controller up in the machine on each call, so bound() reflects the binding at that
  // moment.
  static sim::json controller(int i) { return sim::Machine::get().section("nvme")[i]; }
  static std::string nqn(int i) { return sim::nvme_nqn(controller(i)); }
  static bool bound(int i) { return controller(i).value("driver", "") == "jolvo"; }
  // Controller i becomes pd_id 10 + i, which is why the log lines for controller 0 say PD10. The
  // cast yields null if the factory made another kind of drive.
  std::shared_ptr<NVMePCIDrive> make(int i, uint32_t flags = 0, uint32_t timeout_ms = 0, uint64_t restricted = 0) {
    auto r = record(jvapi::PDT_NVME_PCI, nqn(i), 10 + i, flags);
    r.set_timeout_ms(timeout_ms);
    r.set_restricted_nr_sects(restricted);
    return std::dynamic_pointer_cast<NVMePCIDrive>(create_physical_drive(storage, dma, gpu, r));
  }
  // Replaces the whole file. A drive decides on forwarding in its constructor, so only drives made
  // after this call follow the new text.
  void settings(const std::string& text) {
    std::ofstream(machine.host_path("C:\\Program Files\\Tessaradisk\\conf\\jolvoserver.conf")) << text;
  }
  LogCapture log;
};

// Follows one controller from unbound to a usable drive and checks that each field comes from the
// driver's record, the config record or the identify data.
TEST_F(NvmeDriveTest, BringUpTakesOverTheDriversAnswer) {
  ASSERT_FALSE(bound(0));
  auto pd = make(0, 0, 0, 0);
  ASSERT_NE(pd, nullptr);
  EXPECT_TRUE(bound(0));
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(driver->drive_number_of(nqn(0)), pd->drive_number);
  EXPECT_EQ(pd->nrq, 32);
  EXPECT_EQ(pd->qlen, 10);
  EXPECT_EQ(pd->lba_shift, 9);
  EXPECT_EQ(pd->timeout_ms, 30000u);
  EXPECT_EQ(pd->driver_id, 1);
  EXPECT_EQ(pd->get_driver_id(), 1);
  // 4 GiB less 64 MiB, in 512-byte sectors: 8257536.
  EXPECT_EQ(pd->sects, ((4ull << 30) - (64ull << 20)) / 512);
  // The model keeps its padding to 40 characters, while the serial below is trimmed at the end.
  EXPECT_EQ(pd->model, sim::pad_field("SIM NVMe SSD 3840", 40));
  EXPECT_EQ(pd->serial, "SIMN00001000");
  EXPECT_FALSE(pd->dblfwd);
  // The state is also published in the shared page, indexed by the drive number and not by pd_id.
  EXPECT_EQ(pd->storage.ipc_page->pd_state[pd->drive_number], jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_NE(pd->slot_bdf & 0xFFFFFFFF, 0xFFFFFFFFu);
  EXPECT_NE(pd->dev_bdf, ~uint64_t{0});
  EXPECT_TRUE(pd->nvme_features & NVME_FEAT_DEALLOC_ZEROES);
  EXPECT_TRUE(pd->smart_valid);
  EXPECT_EQ(pd->get_numa_node(), 0);
  // The bay is registered with the LED manager and its number taken.
  int32_t slot = -5;
  // The start value of -5 shows whether the lookup really wrote a slot number.
  EXPECT_EQ(leds->get_slot_id(pd->slot_bdf, slot), 0);
  EXPECT_EQ(pd->slot_id, slot);
  EXPECT_TRUE(log.has("PD10 created: guid " + nqn(0) + " state unconfigured good nrq 32 qlen 10 lba 9 to 30000"));

  // Capacity capped by the record and rounded down to 8 sectors.
  EXPECT_EQ(make(1, 0, 0, 1001)->sects, 1000u);

  // The controller stays bound once the drive goes.
  pd.reset();
  EXPECT_TRUE(bound(0));
  EXPECT_TRUE(log.has("PD10 destroyed: guid " + nqn(0)));
}

class NvmeQualificationTest : public NvmeDriveTest {
 protected:
  NvmeQualificationTest()
      : NvmeDriveTest(nvme_machine({
            {{"mdts", 16}, {"mpsmin", 1}},  // 0: MDTS checked first
            {{"mpsmin", 1}},                // 1
            {{"qlen", 7}},                  // 2
            {{"qlen", 16}},                 // 3: capped at 15
            {{"nrq", 3}},                   // 4
            {{"nrq", 100}},                 // 5: 65 used
            {{"nrq", 65}, {"stride", 32}},  // 6: doorbells beyond the page
            {{"nrq", 65}, {"stride", 16}},  // 7: they fit
        })) {}
};

// Makes one drive per answer and compares state, binding and log line. Refused drives must also
// hand the controller back, so bound() is the opposite of refused.
TEST_F(NvmeQualificationTest, ChecksInOrderAndTheQueueCap) {
  struct Row {
    int controller;
    const char* line;  // empty: accepted
    int nrq, qlen;
  } rows[] = {
      {0, "has too small MDTS: 16 pages", 0, 0},
      {1, "MPSMIN is not zero(1)", 0, 0},
      {2, "has too small queue len: 7", 0, 0},
      {3, "", 32, 15},
      {4, "supports too few I/O queues: 3", 0, 0},
      {5, "", 65, 10},
      {6, "doorbells of 65 queues with stride 32 do not fit one page", 0, 0},
      {7, "", 65, 10},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.controller);
    auto pd = make(r.controller);
    bool refused = *r.line != 0;
    EXPECT_EQ(pd->state == jvapi::PDS_MISSING, refused);
    EXPECT_EQ(bound(r.controller), !refused);
    if (refused) {
      EXPECT_TRUE(log.has("nvme " + nqn(r.controller) + " " + r.line));
      // fail_init clears the record, so each of its bytes must be zero.
      EXPECT_EQ(std::count(pd->query.begin(), pd->query.end(), 0), static_cast<long>(pd->query.size()));
      continue;
    }
    EXPECT_EQ(pd->nrq, r.nrq);
    EXPECT_EQ(pd->qlen, r.qlen);
    // The capped count is what the drive's queue pairs and the forwarding set-up get.
    std::set<int> changed;
    pd->reset_qps(changed);
    EXPECT_EQ(changed.size(), static_cast<size_t>(r.nrq));
    // Queue pairs of a drive are numbered up to nrq, so the highest changed index belongs to queue
    // nrq. Controller 5 offers 100 queues but stops at 65.
    EXPECT_EQ(*changed.rbegin(), pd_qp_index(pd->drive_number, r.nrq));
  }
  // Controller 0 breaks both the MDTS and the MPSMIN rule. The missing second message shows that
  // the first failed check ended the set-up.
  EXPECT_FALSE(log.has("nvme " + nqn(0) + " MPSMIN"));
  EXPECT_TRUE(log.has("nvme " + nqn(5) + " supports 100 I/O queues; using 65"));

  // Forwarding is set up for the queues in use only.
  auto fwd = make(5, jvapi::PDF_DBLFWD);
  // map_doorbell refuses to forward for a drive without a valid group, so one is assigned first.
  fwd->assign_to_dg(0, false);
  // Emptied so that the entry found below can only come from map_doorbell.
  sim::journal("kernel_driver").clear();
  fwd->map_doorbell();
  auto entries = sim::journal("kernel_driver").entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].what, "IOCTL_DBLFW_SETUP");
  uint32_t nrq = 0;
  std::memcpy(&nrq, entries[0].bytes.data() + 12 + 4, 4);  // envelope header, then {drive, nrq, dg}
  EXPECT_EQ(nrq, 65u);
}

class NvmeLbaTest : public NvmeDriveTest {
 protected:
  static sim::MachineBuilder lba_machine() {
    auto b = sim::MachineBuilder::default_machine();
    // 1024 is 2 to the power of 10, a shift the drive refuses; 4096 on the next controller gives
    // 12, which it accepts.
    b.state()["nvme"][0]["namespace"]["lba_bytes"] = 1024;
    b.state()["nvme"][1]["namespace"]["lba_bytes"] = 4096;
    return b;
  }
  NvmeLbaTest() : NvmeDriveTest(lba_machine()) {}
};

TEST_F(NvmeLbaTest, LbaShiftOf10IsRefusedAnd12Accepted) {
  EXPECT_EQ(make(0)->state, jvapi::PDS_MISSING);
  EXPECT_TRUE(log.has("nvme " + nqn(0) + " LBA shift not supported: 10"));
  auto pd = make(1);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->lba_shift, 12);
}

class NvmeLongNqnTest : public NvmeDriveTest {
 protected:
  static sim::MachineBuilder long_nqn_machine() {
    auto b = sim::MachineBuilder::default_machine();
    // NVMe allows 223 bytes; the driver's query field holds 222 and a zero.
    b.state()["nvme"][0]["subnqn"] = "nqn.2014-08.org.example:" + std::string(223 - 24, 'a');
    // The prefix has 24 characters, so 198 more make 222, the longest NQN that is accepted.
    b.state()["nvme"][1]["subnqn"] = "nqn.2014-08.org.example:" + std::string(222 - 24, 'b');
    // The explicit length of 3 keeps the zero byte, which a plain C string would lose. The serial
    // becomes part of this controller's NQN.
    b.state()["nvme"][2]["serial"] = std::string("SN\0", 3) + "TAIL";
    return b;
  }
  NvmeLongNqnTest() : NvmeDriveTest(long_nqn_machine()) {}
};

// Tries one byte too many, the exact limit and an embedded zero byte. Refusal must come before the
// bind and before any query.
TEST_F(NvmeLongNqnTest, AnNqnTheQueryCannotHoldIsRefusedAtOnce) {
  ASSERT_EQ(nqn(0).size(), 223u);
  ASSERT_EQ(nqn(1).size(), 222u);
  ASSERT_NE(nqn(2).find('\0'), std::string::npos);
  struct Row {
    int controller;
    const char* line;  // empty: accepted
  } rows[] = {
      {0, "NQN cannot be sent to the driver: 223 bytes, at most 222 without a zero byte"},
      {1, ""},
      {2, "with a zero byte, at most 222 without a zero byte"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.controller);
    // Taken before the drive is made, so that an unchanged value proves that no retry pause was
    // run.
    uint64_t slept = sim::slept_milliseconds();
    auto pd = make(r.controller);
    bool refused = *r.line != 0;
    EXPECT_EQ(pd->state == jvapi::PDS_MISSING, refused);
    EXPECT_EQ(bound(r.controller), !refused);
    if (refused) {
      EXPECT_TRUE(log.has("nvme " + nqn(r.controller) + " NQN cannot be sent")) << r.line;
      EXPECT_TRUE(log.has(r.line));
      // No query attempts were waited out.
      EXPECT_EQ(sim::slept_milliseconds(), slept);
      EXPECT_FALSE(log.has("nvme " + nqn(r.controller) + " failed to query info"));
    }
  }
}

// Counts the queries of a driver that never answers, for timeouts below, at and just above a whole
// second. 45000 ms gives 45 attempts and 45001 ms gives 46; shorter timeouts, and 0, give the
// minimum of 20.
TEST_F(NvmeDriveTest, QueryAttemptsFollowTheTimeout) {
  struct Row {
    uint32_t timeout_ms;
    int attempts;
  } rows[] = {{0, 20}, {5000, 20}, {45000, 45}, {45001, 46}};
  for (auto& r : rows) {
    sim::faults().clear();
    // With -1 the fault does not wear off, so fired() equals the number of attempts.
    int id = sim::faults().add(driver_command(IOCTL_PCI_NVME_QUERY, -1));
    auto pd = make(2, 0, r.timeout_ms);
    EXPECT_EQ(sim::faults().fired(id), r.attempts) << r.timeout_ms;
    EXPECT_EQ(pd->state, jvapi::PDS_MISSING);
    EXPECT_FALSE(bound(2));
  }
  EXPECT_TRUE(log.has("nvme " + nqn(2) + " failed to query info"));
  // Answers on the third attempt.
  sim::faults().clear();
  // Two failures and then an answer: the drive pauses 1000 ms after each failure, which makes the
  // 2000 ms expected below.
  sim::faults().add(driver_command(IOCTL_PCI_NVME_QUERY, 2));
  uint64_t slept = sim::slept_milliseconds();
  EXPECT_EQ(make(2)->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(sim::slept_milliseconds() - slept, 2000u);
}

// Covers forwarding by the record, by the general setting and by the Intel setting, then a drive
// without it, and finally mapping with and without a group.
TEST_F(NvmeDriveTest, DoorbellForwardingDecisions) {
  // Asked for by the record: forced, and the driver is told to use kernel memory.
  auto manual = make(0, jvapi::PDF_DBLFWD);
  EXPECT_TRUE(manual->dblfwd);
  EXPECT_TRUE(manual->dblfwd_forced);
  EXPECT_TRUE(driver->forwarding_forced(nqn(0)));

  settings("[global]\nall_auto_dblfwd=true\n");
  auto by_config = make(1);
  EXPECT_TRUE(by_config->dblfwd);
  // A setting turns forwarding on without marking it forced; only the record's flag or the driver
  // does that.
  EXPECT_FALSE(by_config->dblfwd_forced);
  EXPECT_EQ(by_config->get_doorbell_stride(), 4u);
  EXPECT_EQ(by_config->get_doorbell_page(), dma->pd_doorbell_page(by_config->drive_number));

  // The Intel setting on the simulated Xeon.
  settings("[global]\nintel_auto_dblfwd=true\n");
  ASSERT_TRUE(NVMePCIDrive::is_intel_xeon());
  EXPECT_TRUE(make(2)->dblfwd);
  EXPECT_TRUE(log.has("PD12: Enabled doorbell forwarding by config on Intel Xeon platform"));

  // Without forwarding the doorbell page is the controller's, mapped for the GPU.
  settings("");
  auto direct = make(3);
  size_t mapped = gpu->mapped_count();
  direct->map_doorbell();
  EXPECT_EQ(gpu->mapped_count(), mapped + 1);
  EXPECT_NE(direct->doorbell.driver, 0u);
  EXPECT_EQ(direct->get_doorbell_page(), direct->doorbell);
  // The second call must keep the first mapping, so the count stays at one more than before.
  direct->map_doorbell();
  EXPECT_EQ(gpu->mapped_count(), mapped + 1);
  direct->unmap_doorbell();
  gpu->flush_unmaps();
  EXPECT_EQ(gpu->mapped_count(), mapped);
  EXPECT_EQ(direct->doorbell, MappingRecord{});

  // Forwarding needs a DG slot: none makes the drive missing.
  EXPECT_EQ(by_config->dg_id, -1);
  by_config->map_doorbell();
  EXPECT_EQ(by_config->state, jvapi::PDS_MISSING);
  // Joining group 2 gives map_doorbell a valid group id, so this time the driver accepts the
  // set-up and the drive stays online.
  manual->assign_to_dg(2, false);
  manual->map_doorbell();
  EXPECT_EQ(manual->state, jvapi::PDS_ONLINE);
  EXPECT_TRUE(driver->forwarding_set(manual->drive_number));
  manual->unmap_doorbell();
  EXPECT_FALSE(driver->forwarding_set(manual->drive_number));
}

class NvmeOtherCpuTest : public NvmeDriveTest {
 protected:
  static sim::MachineBuilder other_cpu() {
    auto b = sim::MachineBuilder::default_machine();
    b.set_cpu("AMD EPYC 7763 64-Core Processor", 64);
    return b;
  }
  NvmeOtherCpuTest() : NvmeDriveTest(other_cpu()) {}
};

// The setting alone is not enough: this CPU's brand string lacks "Xeon(R)", so the drive uses
// direct doorbells.
TEST_F(NvmeOtherCpuTest, TheIntelSettingNeedsAXeon) {
  settings("[global]\nintel_auto_dblfwd=true\n");
  EXPECT_FALSE(NVMePCIDrive::is_intel_xeon());
  EXPECT_FALSE(make(0)->dblfwd);
}

class NvmeSedTest : public NvmeDriveTest {
 protected:
  static sim::MachineBuilder sed_machine() {
    auto b = sim::MachineBuilder::default_machine();
    sim::set_sed(b.state(), "nvme0", {.key = "secret"});
    sim::set_sed(b.state(), "nvme1", {.key = "secret"});
    return b;
  }
  NvmeSedTest() : NvmeDriveTest(sed_machine()) {}
  // Like make(), but with an SED key in the record, which the constructor uses through sed_unlock.
  std::shared_ptr<NVMePCIDrive> keyed(int i, const std::string& key) {
    auto r = record(jvapi::PDT_NVME_PCI, nqn(i), 10 + i);
    r.set_sed_key(key);
    return std::dynamic_pointer_cast<NVMePCIDrive>(create_physical_drive(storage, dma, gpu, r));
  }
};

// Checks a right key, a repeated unlock and a wrong key. The wrong one must leave the drive
// missing.
TEST_F(NvmeSedTest, ALockedDriveIsUnlockedWithItsKey) {
  auto pd = keyed(0, "secret");
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(log.has("instance " + std::to_string(pd->drive_number) + " is locked"));
  bool locked = true;
  // Asks the simulated drive itself and does not rely on what the drive object reported.
  ASSERT_EQ(jolvo::sed_query_locked(handle, pd->drive_number, locked), 0);
  EXPECT_FALSE(locked);
  // The drive is already unlocked, so this returns 0 without using the key again.
  EXPECT_EQ(pd->sed_unlock(), 0);

  auto wrong = keyed(1, "guess");
  EXPECT_EQ(wrong->state, jvapi::PDS_MISSING);
  EXPECT_TRUE(log.has(nqn(1) + ": SED unlock failed"));
}

// Only a drive with the Locking feature can be locked: one whose discovery answers without it
// comes up whatever key is stored, while a discovery that fails keeps a drive with the security
// commands out.
TEST_F(NvmeSedTest, OnlyADiscoveryThatFailsKeepsAKeyedDriveOut) {
  std::vector<uint8_t> tper_only(48, 0);
  tper_only[7] = 1;
  tper_only.insert(tper_only.end(), {0x00, 0x01, 0x10, 12, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Set after the insert because it depends on the final size: 48 + 16 - 4 = 60.
  tper_only[3] = static_cast<uint8_t>(tper_only.size() - 4);
  sim::opal_tper("nvme0")->set_discovery(tper_only);
  // The key is wrong on purpose. The drive still comes up, which shows that the key was never
  // tried.
  auto plain = keyed(0, "guess");
  EXPECT_EQ(plain->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(log.has("the SED key stored for " + nqn(0) + " is not used: the drive has no locking feature"));
  EXPECT_EQ(plain->locking_feature(), 0);

  // Fails every receive command for any controller until the faults are cleared, so the discovery
  // cannot succeed.
  sim::faults().add({.fn = "KernelDriver",
                     .match = [](const sim::CallInfo& c) { return c.code == IOCTL_SECURITY_RECV; },
                     .times = -1});
  auto failing = keyed(1, "secret");
  EXPECT_EQ(failing->state, jvapi::PDS_MISSING);
  EXPECT_TRUE(log.has(nqn(1) + ": SED unlock failed"));
  EXPECT_LT(failing->locking_feature(), 0);
  sim::faults().clear();
  // The failed unlock changed the state but not the drive number, so the discovery can be asked
  // again and now finds the feature.
  EXPECT_EQ(failing->locking_feature(), 1);
}

class NvmeForcedTest : public NvmeDriveTest {
 protected:
  // With the default 32 queues, stride 64 would end at 65 * 64 + 4 = 4164, past the 4096-byte
  // page. Forwarded doorbells end at 65 * 4 + 4 = 264.
  NvmeForcedTest() : NvmeDriveTest(nvme_machine({{{"forced", true}, {"stride", 64}}})) {}
};

TEST_F(NvmeForcedTest, TheDriverCanForceForwarding) {
  // A stride too wide for direct doorbells does not matter once the driver forwards them.
  auto pd = make(0);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_TRUE(pd->dblfwd);
  EXPECT_TRUE(pd->dblfwd_forced);
  EXPECT_TRUE(log.has("PD10 forced doorbell forward by driver"));
  EXPECT_EQ(pd->get_doorbell_stride(), 4u);
}

// Walks one drive through disable, a failed read, reset, dealloc and the cache setting, then
// through a reset that fails.
TEST_F(NvmeDriveTest, DeviceSteps) {
  auto pd = make(0);
  pd->assign_to_dg(1, false);
  int n = pd->drive_number;
  EXPECT_EQ(pd->disable(), 0);
  EXPECT_TRUE(driver->controller_disabled("nvme0"));
  // Internal I/O fails on a disabled controller, and the failure is remembered until a reset.
  uint8_t header[4096];
  // The controller is disabled, so the read fails and internal_io sets io_failed. The reset below
  // has to clear both conditions before the same read works.
  EXPECT_NE(pd->read_metadata(0, header, 4096), 0);
  EXPECT_TRUE(pd->io_failed);
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(driver->reset_count(n), 1u);
  EXPECT_FALSE(driver->controller_disabled("nvme0"));
  EXPECT_FALSE(pd->io_failed);
  EXPECT_EQ(pd->read_metadata(0, header, 4096), 0);
  EXPECT_EQ(pd->flush_cache(), 0);

  EXPECT_EQ(pd->dealloc(), 0);
  bool vwc = false;
  EXPECT_EQ(pd->get_vwc(vwc), 0);
  EXPECT_TRUE(vwc);
  EXPECT_EQ(pd->set_vwc(false), 0);
  // The choice is kept in the flags, where init_drive finds it and switches the cache off again at
  // the next set-up.
  EXPECT_TRUE(pd->flags & jvapi::PDF_VWC_OFF);
  EXPECT_EQ(pd->get_vwc(vwc), 0);
  EXPECT_FALSE(vwc);

  // A failed reset is a removal.
  sim::faults().add(driver_command(IOCTL_PCI_NVME_RESET, 3));
  EXPECT_EQ(pd->reset(), -5);
  // The drive number is lost together with the state, so dealloc answers that there is no device
  // and sends no request.
  EXPECT_EQ(pd->state, jvapi::PDS_MISSING);
  EXPECT_EQ(pd->drive_number, -1);
  EXPECT_EQ(pd->dealloc(), -19);
  EXPECT_EQ(pd->get_numa_node(), -1);
}

// The order is the point here: forwarding must be cleared before a reset or a disable, and only a
// reset sets it up again. A group is assigned first, because without one the reset would skip the
// set-up.
TEST_F(NvmeDriveTest, DriverRequestsOfTheDeviceStepsInOrder) {
  auto pd = make(0, jvapi::PDF_DBLFWD);
  pd->assign_to_dg(1, false);
  // Returns the requests so far and empties the journal, so each comparison sees a single step.
  auto requests = [] {
    auto lines = sim::journal("kernel_driver").lines();
    sim::journal("kernel_driver").clear();
    return lines;
  };
  using L = std::vector<std::string>;
  // Drops the requests made while the drive was created and assigned.
  requests();
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(requests(), (L{"IOCTL_DBLFW_CLEAR", "IOCTL_PCI_NVME_RESET", "IOCTL_DBLFW_SETUP"}));
  EXPECT_EQ(pd->disable(), 0);
  EXPECT_EQ(requests(), (L{"IOCTL_DBLFW_CLEAR", "IOCTL_PCI_NVME_CTRLER_DISABLE"}));
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(requests(), (L{"IOCTL_PCI_NVME_DEALLOC"}));
  pd.reset();
  auto last = requests();
  ASSERT_FALSE(last.empty());
  // Only the first request is fixed; others may follow it during destruction.
  EXPECT_EQ(last.front(), "IOCTL_DBLFW_CLEAR");
}

// The bay of controller nvme0 as its root port's indicators show it.
sim::json bay_of_nvme0() {
  auto& pci = sim::Machine::get().module<sim::PciSpace>();
  for (auto& row : sim::slot_leds(pci, sim::Machine::get().state()))
    if (row["bdf"] == "0000:5d:02.0") return {row["power"], row["attention"]};
  // A null result means that the slot was not found; the test asserts against it before comparing,
  // since two nulls would be equal.
  return {};
}

// Compares the indicators of different states with each other and does not expect particular
// values, so the test holds whichever pattern a state uses.
TEST_F(NvmeDriveTest, TheBayShowsStateChangesAndLocating) {
  auto pd = make(0);
  pd->assign_to_dg(0, false);
  sim::json online = bay_of_nvme0();
  ASSERT_FALSE(online.is_null());
  pd->set_marker(jvapi::PDM_BAD);
  sim::json failed = bay_of_nvme0();
  EXPECT_NE(failed, online);
  pd->set_marker(jvapi::PDM_GOOD);
  // The bay must show the online pattern again once the rebuild is complete.
  pd->complete_rebuild();
  EXPECT_EQ(bay_of_nvme0(), online);
  pd->flags |= jvapi::PDF_LOCATING;
  // Changing the flag directly does not touch the LED, so the update is called by hand.
  pd->update_led();
  sim::json locating = bay_of_nvme0();
  EXPECT_NE(locating, online);
  EXPECT_NE(locating, failed);
}

class NvmeNoFeaturesTest : public NvmeDriveTest {
 protected:
  static sim::MachineBuilder plain() {
    auto b = sim::MachineBuilder::default_machine();
    // Takes away the write cache here and the zeroing dealloc on the next line, so both features
    // are missing from nvme_features.
    b.state()["nvme"][0]["vwc"] = 0;
    b.state()["nvme"][0]["dlfeat"] = 0;
    return b;
  }
  NvmeNoFeaturesTest() : NvmeDriveTest(plain()) {}
};

// Checks that a missing feature is refused with an error and leaves no trace in the flags.
TEST_F(NvmeNoFeaturesTest, WithoutCacheOrZeroingDealloc) {
  auto pd = make(0);
  ASSERT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  // Serves as a counter only: fired() staying at 0 proves that dealloc gave up before it reached
  // the driver.
  int id = sim::faults().add(driver_command(IOCTL_PCI_NVME_DEALLOC, -1));
  EXPECT_EQ(pd->dealloc(), -129);
  EXPECT_EQ(sim::faults().fired(id), 0);
  EXPECT_EQ(pd->set_vwc(false), -129);
  EXPECT_FALSE(pd->flags & jvapi::PDF_VWC_OFF);
  bool vwc = true;
  // Reading the setting of a drive without a cache is no error; it reports the cache as off.
  EXPECT_EQ(pd->get_vwc(vwc), 0);
  EXPECT_FALSE(vwc);
}

// Checks that plugging a present drive and removing a missing one both answer -103, then that a
// failed plug can be repeated.
TEST_F(NvmeDriveTest, HotRemovalAndPlug) {
  auto pd = make(0);
  pd->set_marker(jvapi::PDM_OFFLINE);
  EXPECT_EQ(pd->get_numa_node(), -1);
  pd->set_marker(jvapi::PDM_ONLINE);
  EXPECT_EQ(pd->hot_plugged(), -103);
  EXPECT_TRUE(log.has("PD10 hotplugged in state unconfigured good"));
  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state, jvapi::PDS_MISSING);
  EXPECT_EQ(pd->drive_number, -1);
  EXPECT_EQ(pd->hot_removed(), -103);

  // Plugging while the driver does not answer fails, gives the controller back, stays missing.
  sim::faults().add(driver_command(IOCTL_PCI_NVME_QUERY, -1));
  // init_drive fails after its 20 attempts and fail_init unbinds the controller, which the next
  // two lines confirm.
  EXPECT_LT(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, jvapi::PDS_MISSING);
  EXPECT_FALSE(bound(0));
  sim::faults().clear();
  // The service binds the controller again before it plugs the drive.
  ASSERT_EQ(bind_nqn(nqn(0)), 0);
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  // The removal had set the number to -1, so a valid one shows that the record was read again.
  EXPECT_TRUE(drive_number_valid(pd->drive_number));
  EXPECT_TRUE(log.has("PD10 hotplugged, state unconfigured good"));
}

}  // namespace

namespace {

constexpr uint32_t kQueryProperty = 0x2D1400;  // IOCTL_STORAGE_QUERY_PROPERTY, which SMART reads use

// SMART reads of one controller on a fast thread and a clock the test moves.
class NvmeSmartTest : public NvmeDriveTest {
 protected:
  void SetUp() override {
    NvmeDriveTest::SetUp();
    // A read comes every 16 passes, so 5 ms passes give one about every 80 ms.
    NVMePCIDrive::set_smart_pass_length(std::chrono::milliseconds(5));
    NVMePCIDrive::set_monotonic_clock([this] { return now.load(); });
  }
  void TearDown() override {
    // Pass length and clock are shared by all drives of the process, so later tests would inherit
    // them.
    NVMePCIDrive::set_smart_pass_length(std::chrono::seconds(1));
    // The replaced clock captures this fixture and must be gone before the fixture is.
    NVMePCIDrive::set_monotonic_clock({});
    NvmeDriveTest::TearDown();
  }
  // With hold, the first matching read blocks until it is released. Without it, the rule waits for
  // a millionth call that does not come in practice, so it merely counts reads.
  static sim::FaultRule smart_reads_of(const std::string& id, bool hold) {
    std::string path = "nvme controller " + id;
    return {.fn = "DeviceIoControl",
            .match = [path](const sim::CallInfo& c) { return c.code == kQueryProperty && c.path == path; },
            .nth = hold ? 1u : 1000000u,
            .hold = hold};
  }
  static uint32_t seen(int rule) {
    for (auto& s : sim::faults().status())
      if (s.id == rule) return s.seen;
    return 0;
  }
  // Polls for at most 500 times 10 ms, about 5 seconds, because the line is written by another
  // thread.
  bool wait_for_log(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      if (log.has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Starts above zero because a read_started of 0 means that no read is in progress.
  std::atomic<int64_t> now{1000};
};

// Moves the clock to both sides of the limit: 15 seconds into the read the drive is kept, at 16 it
// becomes missing.
TEST_F(NvmeSmartTest, AHangingReadMakesTheDriveMissingAfter16Seconds) {
  auto pd = make(0);
  ASSERT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->temperature, 35);
  EXPECT_FALSE(pd->check_smart());

  int hold = sim::faults().add(smart_reads_of("nvme0", true));
  // The worker must be inside the held read before the clock moves, or read_started would not be
  // 1000.
  ASSERT_TRUE(sim::faults().wait_waiting(hold, 1, 5000));
  now += 15;
  EXPECT_FALSE(pd->check_smart());
  EXPECT_EQ(pd->state, jvapi::PDS_UNCONFIGURED_GOOD);
  now += 1;
  EXPECT_TRUE(pd->check_smart());
  EXPECT_EQ(pd->state, jvapi::PDS_MISSING);
  EXPECT_TRUE(log.has("PD10: Failed to update S.M.A.R.T. (timedout)"));
  // A missing drive is not checked again.
  EXPECT_FALSE(pd->check_smart());
  sim::faults().release(hold);
  // Let the released read finish before the drive goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(NvmeSmartTest, NoReadsWhileTheDriveIsGone) {
  auto pd = make(0);
  int rule = sim::faults().add(smart_reads_of("nvme0", false));
  // Waits up to 2 seconds for two reads, which proves that the worker was reading before the
  // removal.
  for (int i = 0; i < 200 && seen(rule) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(seen(rule), 2u);
  ASSERT_EQ(pd->hot_removed(), 0);
  // Lets a read that had already begun finish, so that it is not taken for a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t after_removal = seen(rule);
  // Long enough for about three reads at one every 80 ms, had the removal not paused the worker.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen(rule), after_removal);
}

// The drive is pulled out of the machine (the verb jolvo-sim sends to a running machine) while its
// SMART read hangs: deleting the drive must not wait for that read.
TEST_F(NvmeSmartTest, DeletingADrivePulledDuringAHangingReadReturns) {
  auto pd = make(0);
  int hold = sim::faults().add(smart_reads_of("nvme0", true));
  ASSERT_TRUE(sim::faults().wait_waiting(hold, 1, 5000));
  sim::Machine::get().find_module("storage")->control("pull", {{"id", "nvme0"}});

  // Runs in another thread so that the test can limit its wait and report a destructor that
  // blocks.
  auto deleting = std::async(std::launch::async, [&] { pd.reset(); });
  EXPECT_EQ(deleting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(log.has("PD10 destroyed: guid " + nqn(0)));
  // The worker is still inside the held read: the destructor detached it and did not join it.
  EXPECT_FALSE(log.has("PD10: SMART worker thread ended"));

  // The thread left behind ends by itself once its read returns.
  sim::faults().release(hold);
  // After the read returns, the worker sees running as false, drops the result and logs its end,
  // using the shared block that outlived the drive.
  EXPECT_TRUE(wait_for_log("PD10: SMART worker thread ended"));
  deleting.wait();
}

}  // namespace

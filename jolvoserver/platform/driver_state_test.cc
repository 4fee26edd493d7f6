// The simulated kernel driver's state rules, driven through the server's own wrappers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "port/sim/builder.h"
#include "port/sim/device_tree.h"
#include "port/sim/faults.h"
#include "port/sim/journal.h"
#include "port/sim/kernel_driver.h"
#include "port/sim/nvme_identity.h"

namespace {

using sim::json;

constexpr uint64_t kSize = 256ull << 20;  // 256 MiB namespaces
// The disk interface SetUp places in the device tree; ioctl_blk_create has to resolve it to that
// node's PDO name.
const std::string kDiskPath = "\\\\?\\scsi#disk&ven_sim&prod_ssd#4&2&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// Answers security commands for one controller and lets a test observe and steer them. The test
// keeps its own shared pointer after giving one to the driver, so it can read what was sent and
// flip is_locked between requests.
class FakeTper : public sim::SecurityResponder {
 public:
  uint32_t send(uint8_t protocol, uint16_t comid, std::span<const uint8_t> data) override {
    sent.assign(data.begin(), data.end());
    last_comid = comid;
    return 0;
  }
  uint32_t receive(uint8_t protocol, uint16_t comid, std::span<uint8_t> out) override {
    // Byte i is i + protocol, cut to 8 bits: protocol 1 gives 1, 2, 3 and so on.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + protocol);
    return 0;
  }
  bool locked() const override { return is_locked; }
  std::vector<uint8_t> sent;
  uint16_t last_comid = 0;
  bool is_locked = false;
};

// Gives each test a fresh machine with three controllers and an open driver handle. The helpers
// lay out raw records at the byte offsets the driver uses, and the tests pass them through the
// ioctl wrappers, where a refusal mostly comes back as a negative result.
class DriverStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::faults().clear();
    sim::clear_journals();
    sim::MachineBuilder b;
    // Controllers 0 and 1 are bound to jolvo and 2 to inbox, so nqns_[2] is the one the driver
    // must not know.
    for (int i = 0; i < 3; ++i)
      b.add_nvme({.id = "nvme" + std::to_string(i), .bdf = "0000:5e:0" + std::to_string(i) + ".0",
                  .serial = "SER" + std::to_string(i), .size_bytes = kSize, .driver = i < 2 ? "jolvo" : "inbox"});
    b.state()["device_tree"]["nodes"] = json::array({{{"instance_id", "SCSI\\DISK\\1"},
                                                      {"properties", {{"PDOName", "\\Device\\00000042"}}},
                                                      {"interfaces", {{{"class", "disk"}, {"path", kDiskPath}}}}}});
    machine_ = std::make_unique<sim::TestMachine>(b);
    h_ = open_kernel_interface();
    ASSERT_TRUE(h_);
    // The NQNs come from the machine's own state, so they match what the driver compares against.
    auto nvme = sim::Machine::get().section("nvme");
    for (auto& n : nvme) nqns_.push_back(sim::nvme_nqn(n));
  }
  void TearDown() override {
    sim::faults().clear();
    // The handle is closed while the machine it was opened on still exists.
    h_.reset();
    machine_.reset();
  }
  sim::KernelDriver& driver() { return sim::Machine::get().module<sim::KernelDriver>(); }

  // 0 and the record, or the wrapper's result.
  int query(const std::string& nqn, std::vector<uint8_t>& record) {
    // The record is both request and answer: the NQN goes in at offset 76 and the driver fills in
    // the other fields. Zeroing it first also provides the terminator that the memcpy leaves out.
    record.assign(kPciNvmeQueryRecordSize, 0);
    std::memcpy(record.data() + 76, nqn.data(), nqn.size());
    return ioctl_pci_nvme_query(h_, record.data());
  }
  int drive_number(const std::string& nqn) {
    std::vector<uint8_t> r;
    // -1 marks a refusal, because 0 is a valid drive number. The number itself is at offset 24 of
    // the answer.
    if (query(nqn, r) != 0) return -1;
    uint32_t n;
    std::memcpy(&n, r.data() + 24, 4);
    return static_cast<int>(n);
  }
  int internal_io(int drive, uint32_t type, uint64_t offset, std::vector<uint8_t>& data) {
    uint8_t header[kInternalIoHeaderSize] = {};
    // The record carries the buffer's address, not its bytes, so the vector must not move or be
    // freed before the call returns. Type 1 writes from it and type 0 reads into it; type 2 is
    // sent with length 4096 whatever the vector's size.
    uint64_t address = reinterpret_cast<uint64_t>(data.data()), length = type == 2 ? 4096 : data.size();
    auto d = static_cast<uint32_t>(drive);
    std::memcpy(header + 4, &d, 4);
    std::memcpy(header + 8, &type, 4);
    std::memcpy(header + 16, &address, 8);
    std::memcpy(header + 24, &offset, 8);
    std::memcpy(header + 32, &length, 8);
    return ioctl_pci_internal_io(h_, header);
  }
  std::vector<uint8_t> dg_record(uint32_t id) {
    std::vector<uint8_t> r(kDgCreateRecordSize, 0);
    std::memcpy(r.data(), &id, 4);
    r[17] = 0;
    return r;
  }
  std::vector<uint8_t> vd_record(uint32_t dg, uint32_t vd, const std::string& nqn) {
    std::vector<uint8_t> r(kVdCreateRecordSize, 0);
    // The block count goes at offset 8, the DG at 16, the VD at 20 and the NQN at 68, where the
    // vector's zeros terminate it.
    uint64_t blocks = 1024;
    std::memcpy(r.data() + 8, &blocks, 8);
    std::memcpy(r.data() + 16, &dg, 4);
    std::memcpy(r.data() + 20, &vd, 4);
    std::memcpy(r.data() + 68, nqn.data(), nqn.size());
    return r;
  }

  LogCapture log_;
  std::unique_ptr<sim::TestMachine> machine_;
  JolvoHandlePtr h_;
  std::vector<std::string> nqns_;
};

// Controllers, block devices and plain IDs share 32 numbers, so what one holds the others cannot
// get. The steps build on each other and their order matters.
TEST_F(DriverStateTest, OneDriveNumberPool) {
  int a = drive_number(nqns_[0]);
  ASSERT_GE(a, 0);
  EXPECT_EQ(drive_number(nqns_[0]), a);  // stable while bound
  int b = drive_number(nqns_[1]);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);

  uint8_t blk[kBlkCreateRecordSize] = {};
  // The path goes in at offset 8; after the call the first 4 bytes hold the number the disk was
  // given.
  std::memcpy(blk + 8, kDiskPath.data(), kDiskPath.size());
  ASSERT_EQ(ioctl_blk_create(h_, blk), 0);
  uint32_t blk_number;
  std::memcpy(&blk_number, blk, 4);
  // The driver got the PDO name and an emptied path.
  auto sent = sim::journal("kernel_driver").entries().back().bytes;
  // The envelope adds 12 bytes before the record and 4 after it, hence the 12 in the offsets
  // below.
  ASSERT_EQ(sent.size(), 12 + kBlkCreateRecordSize + 4);
  EXPECT_EQ(sent[12 + 8], 0);
  // The name is UTF-16 at offset 264 of the record, so its byte length is twice its number of
  // units.
  const std::u16string pdo = u"\\Device\\00000042";
  EXPECT_EQ(std::memcmp(sent.data() + 12 + 264, pdo.data(), pdo.size() * 2), 0);
  EXPECT_EQ(blk[8], 0);
  // The wrapper emptied the path in the caller's record, so it is filled in again to name the same
  // disk.
  std::memcpy(blk + 8, kDiskPath.data(), kDiskPath.size());
  EXPECT_EQ(ioctl_blk_create(h_, blk), -5);  // the same disk twice

  std::vector<int> ids;
  // Drains the pool. The loop stops at the first negative result, and that failing call is the one
  // that logs error 8.
  for (int id; (id = ioctl_id_alloc(h_)) >= 0;) ids.push_back(id);
  EXPECT_EQ(ids.size(), 29u);  // 32 less two controllers and one block device
  for (int id : ids) EXPECT_TRUE(id != a && id != b && id != static_cast<int>(blk_number));
  EXPECT_TRUE(log_.has("error Failed to alloc ID, error = 8"));

  // Give one back: it is the next one handed out; a second free of it is refused.
  EXPECT_EQ(ioctl_id_free(h_, ids[5]), 0);
  EXPECT_EQ(ioctl_id_free(h_, ids[5]), -5);
  EXPECT_EQ(ioctl_id_free(h_, a), -5);  // not an ID_ALLOC number
  EXPECT_EQ(ioctl_id_alloc(h_), ids[5]);

  EXPECT_EQ(ioctl_blk_reset(h_, -1, static_cast<int>(blk_number)), 0);
  EXPECT_EQ(ioctl_blk_destroy(h_, static_cast<int>(blk_number)), 0);
  EXPECT_EQ(ioctl_blk_destroy(h_, static_cast<int>(blk_number)), -5);
  // Every other number is taken, so the one the block device gave up is the only possible answer.
  EXPECT_EQ(ioctl_id_alloc(h_), static_cast<int>(blk_number));

  // A controller moved to the inbox driver gives its number back and is no longer known.
  sim::Machine::get().update([](json& s) { s["nvme"][0]["driver"] = "inbox"; });
  EXPECT_FALSE(driver().drive_number_of(nqns_[0]));
  std::vector<uint8_t> r;
  EXPECT_EQ(query(nqns_[0], r), -12);
  // The pool was full again before the controller moved, so getting its number shows that the move
  // released it.
  EXPECT_EQ(ioctl_id_alloc(h_), a);
}

TEST_F(DriverStateTest, QueryRecord) {
  std::vector<uint8_t> r;
  ASSERT_EQ(query(nqns_[1], r), 0);
  uint64_t sectors;
  std::memcpy(&sectors, r.data() + 16, 8);
  // (256 - 64) MiB / 512 = 393216 sectors: the last 64 MiB are not part of the reported size.
  EXPECT_EQ(sectors, (kSize - (64ull << 20)) / 512);
  // Model and serial are padded to their full 40 and 20 bytes, so the whole fields are compared,
  // not text up to a terminator.
  EXPECT_EQ(std::string(r.begin() + 299, r.begin() + 339), sim::pad_field("SIM NVMe SSD 3840", 40));
  EXPECT_EQ(std::string(r.begin() + 339, r.begin() + 359), sim::pad_field("SER1", 20));
  EXPECT_EQ(r[34], 0);
  EXPECT_EQ(ioctl_forcekmem_set(h_, nqns_[1]), 0);
  // The setting shows only in a new answer; the record from the first query is a copy and does not
  // change.
  ASSERT_EQ(query(nqns_[1], r), 0);
  EXPECT_EQ(r[34], 1);
  // The inbox-bound controller is not the driver's.
  EXPECT_EQ(query(nqns_[2], r), -12);
}

TEST_F(DriverStateTest, InternalIoAndDealloc) {
  int d = drive_number(nqns_[0]);
  ASSERT_GE(d, 0);
  // 192 MiB, or 201326592: the first byte beyond the size that a query reports.
  const uint64_t usable = (kSize - (64ull << 20));
  std::vector<uint8_t> data(4096, 0xAB), back(4096, 0);
  ASSERT_EQ(internal_io(d, 1, 4096, data), 0);
  ASSERT_EQ(internal_io(d, 1, usable, data), 0);  // the metadata area
  ASSERT_EQ(internal_io(d, 0, 4096, back), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(internal_io(d, 2, 0, back), 0);
  // 4096 bytes starting 2048 before the end would run 2048 bytes over, and the request is refused.
  EXPECT_EQ(internal_io(d, 0, kSize - 2048, back), -5);  // past the end

  ASSERT_EQ(ioctl_pci_nvme_dealloc(h_, d), 0);
  ASSERT_EQ(internal_io(d, 0, 4096, back), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(4096, 0));
  // back holds zeros from the read before, so a match with data can only come from this read.
  ASSERT_EQ(internal_io(d, 0, usable, back), 0);
  EXPECT_EQ(back, data);  // survives

  // A disabled controller refuses I/O until it is reset; the reset is counted and brings it back
  // with no other step.
  ASSERT_EQ(ioctl_pci_nvme_ctrler_disable(h_, d), 0);
  EXPECT_EQ(internal_io(d, 0, 0, back), -5);
  EXPECT_TRUE(log_.has("error IOCTL_PCI_INTERNAL_IO with error 21"));
  ASSERT_EQ(ioctl_pci_nvme_reset(h_, -1, d), 0);
  EXPECT_EQ(driver().reset_count(d), 1u);
  EXPECT_EQ(internal_io(d, 0, 0, back), 0);

  auto tper = std::make_shared<FakeTper>();
  driver().set_security_responder("nvme0", tper);
  // A locked drive gives the caller the same -5 as a disabled controller. Only the logged Windows
  // error tells them apart, 5 here and 21 above.
  tper->is_locked = true;
  EXPECT_EQ(internal_io(d, 0, 0, back), -5);
  EXPECT_TRUE(log_.has("error IOCTL_PCI_INTERNAL_IO with error 5"));
  tper->is_locked = false;
  EXPECT_EQ(internal_io(d, 0, 0, back), 0);
}

TEST_F(DriverStateTest, SecurityRoutedToTheDrivesTper) {
  int d = drive_number(nqns_[0]);
  ASSERT_GE(d, 0);
  uint8_t send[16 + 3] = {};
  auto du = static_cast<uint32_t>(d);
  std::memcpy(send, &du, 4);
  send[4] = 1;
  // The ComID is stored low byte first.
  send[6] = 0x01;
  send[7] = 0x10;  // ComID 0x1001
  send[8] = 3;
  send[12] = 'a', send[13] = 'b', send[14] = 'c';
  // The test calls driver_ioctl directly because it checks the Windows error itself.
  int error = 0;
  // No TPer: rejected as by a drive without security support.
  EXPECT_FALSE(driver_ioctl(h_->native_handle(), IOCTL_SECURITY_SEND, send, sizeof send, nullptr, 0, &error));
  EXPECT_EQ(error, 1);

  auto tper = std::make_shared<FakeTper>();
  driver().set_security_responder("nvme0", tper);
  EXPECT_TRUE(driver_ioctl(h_->native_handle(), IOCTL_SECURITY_SEND, send, sizeof send, nullptr, 0, &error));
  EXPECT_EQ(tper->sent, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(tper->last_comid, 0x1001);

  uint8_t recv[16] = {};
  std::memcpy(recv, &du, 4);
  recv[4] = 1;
  uint8_t out[8] = {};
  EXPECT_TRUE(driver_ioctl(h_->native_handle(), IOCTL_SECURITY_RECV, recv, sizeof recv, out, sizeof out, &error));
  // With protocol 1 the pattern is i + 1, so 7 + 1 = 8 in the last byte shows that the answer
  // reached the end of out.
  EXPECT_EQ(out[7], 8);
}

TEST_F(DriverStateTest, DriveGroupSlots) {
  // The slots run from 0 to 3, and this takes them all.
  for (uint32_t id = 0; id < 4; ++id) EXPECT_EQ(ioctl_dg_create(h_, dg_record(id).data()), 0);
  EXPECT_EQ(ioctl_dg_create(h_, dg_record(2).data()), -5);  // used
  EXPECT_EQ(ioctl_dg_create(h_, dg_record(4).data()), -5);  // no such slot
  EXPECT_EQ(ioctl_dg_reset(h_, 1), 0);
  std::vector<uint8_t> resume(kDgResumeRecordSize, 0);
  resume[0] = 1;
  EXPECT_EQ(ioctl_dg_resume(h_, resume.data()), 0);
  EXPECT_EQ(ioctl_dg_destroy(h_, 1), 0);
  EXPECT_FALSE(driver().dg_exists(1));
  // Destroy, reset and resume each need an existing group, so all three are refused while slot 1
  // is empty.
  EXPECT_EQ(ioctl_dg_destroy(h_, 1), -5);
  EXPECT_EQ(ioctl_dg_reset(h_, 1), -5);
  EXPECT_EQ(ioctl_dg_resume(h_, resume.data()), -5);
  EXPECT_EQ(ioctl_dg_create(h_, dg_record(1).data()), 0);  // free again
}

TEST_F(DriverStateTest, VirtualDriveDiskComesAndGoes) {
  std::vector<std::string> events;
  // Each event becomes one string, + for an arrival and - otherwise, so that a comparison checks
  // kind, path and order together.
  int sub = sim::device_tree().subscribe([&](const sim::DeviceEvent& e) {
    events.push_back((e.kind == sim::DeviceEvent::arrival ? "+" : "-") + e.path);
  });
  const std::string nqn = "nqn.2023-01.com.jolvo:vd:0-2";
  EXPECT_EQ(ioctl_vd_create(h_, vd_record(0, 2, nqn).data()), -5);  // no DG 0 yet
  ASSERT_EQ(ioctl_dg_create(h_, dg_record(0).data()), 0);
  // The record is the same as the one refused above; only the existence of DG 0 has changed.
  ASSERT_EQ(ioctl_vd_create(h_, vd_record(0, 2, nqn).data()), 0);
  EXPECT_EQ(ioctl_vd_create(h_, vd_record(0, 2, nqn).data()), -5);  // same key

  std::string path = driver().vd_disk_path(2);
  ASSERT_TRUE(path.starts_with("\\\\?\\scsi#disk&ven_jolvo&prod_virtual_drive")) << path;
  auto node = sim::device_tree().find_by_interface(path);
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->string("FriendlyName")->starts_with("jolvo"));
  // Numbers 0-2 stay with the three controllers, bound to us or not.
  EXPECT_EQ(node->extra["disk"]["number"], 3);
  auto& d = node->extra["disk"]["designators"][0];
  EXPECT_EQ(d["type"], 8);
  EXPECT_EQ(d["text"], nqn);
  EXPECT_EQ(events, (std::vector<std::string>{"+" + path}));

  // VD 2 in the low 16 bits, DG 0 above it and the flag at bit 32. The next call names VD 3, which
  // was never created.
  EXPECT_EQ(ioctl_vd_resume(h_, (uint64_t{1} << 32) | 2u), 0);
  EXPECT_EQ(ioctl_vd_resume(h_, 3u), -5);
  EXPECT_EQ(ioctl_dg_destroy(h_, 0), -5);  // still holds a VD

  ASSERT_EQ(ioctl_vd_destroy(h_, 2), 0);
  EXPECT_FALSE(sim::device_tree().find_by_interface(path));
  EXPECT_EQ(events, (std::vector<std::string>{"+" + path, "-" + path}));
  EXPECT_EQ(ioctl_vd_destroy(h_, 2), -5);
  EXPECT_EQ(ioctl_dg_destroy(h_, 0), 0);
  // The callback writes to the local vector, so it is removed before that vector goes and the
  // machine is torn down.
  sim::device_tree().unsubscribe(sub);
  EXPECT_EQ(sim::journal("device_events").lines(), (std::vector<std::string>{"arrival " + path, "removal " + path}));
}

TEST_F(DriverStateTest, MemoryAndMappings) {
  std::vector<uint8_t> pool(kDmaPoolRecordSize), table(kPreallocTableSize);
  ASSERT_EQ(ioctl_dma_pool_get(h_, pool.data()), 0);
  ASSERT_EQ(ioctl_prealloc_mem_get(h_, table.data()), 0);
  uint32_t nodes, kern_pages;
  uint64_t kern0;
  std::memcpy(&nodes, pool.data(), 4);
  std::memcpy(&kern_pages, pool.data() + 12, 4);
  std::memcpy(&kern0, pool.data() + 168, 8);
  EXPECT_EQ(nodes, 2u);
  uint64_t ipc, last;
  std::memcpy(&ipc, table.data(), 8);
  // Entry 5220 of a table of 8-byte addresses, at byte 41760; a nonzero value shows that the
  // answer extends that far.
  std::memcpy(&last, table.data() + 8 * 5220, 8);
  EXPECT_NE(last, 0u);

  // The pool is counted in pages of 4096 bytes. The ull makes the product 64-bit; in 32 bits it
  // would wrap at 1048576 pages.
  auto* pool_host = static_cast<uint8_t*>(ioctl_map_addr(h_, kern0, kern_pages * 4096ull));
  auto* ipc_host = static_cast<uint8_t*>(ioctl_map_addr(h_, ipc, 4096));
  ASSERT_TRUE(pool_host && ipc_host);
  auto* again = static_cast<uint8_t*>(ioctl_map_addr(h_, ipc, 4096));
  ipc_host[100] = 0x5A;
  EXPECT_EQ(again[100], 0x5A);  // the same memory behind both
  // Two mappings of one address count separately, so each needs its own unmap.
  EXPECT_EQ(driver().live_mappings(), 3u);
  EXPECT_EQ(ioctl_map_addr(h_, 0x42, 4096), nullptr);  // nothing there

  // Both views share the driver's address, so the mapped address is what tells which of them to
  // remove.
  ioctl_unmap_addr(h_, ipc, reinterpret_cast<uint64_t>(again), 4096);
  ioctl_unmap_addr(h_, ipc, reinterpret_cast<uint64_t>(ipc_host), 4096);
  EXPECT_EQ(driver().live_mappings(), 1u);
  LogCapture fresh;
  ioctl_unmap_addr(h_, ipc, reinterpret_cast<uint64_t>(ipc_host), 4096);  // unknown now
  EXPECT_TRUE(fresh.has("error Failed to unmap address, error = 87"));
  ioctl_unmap_addr(h_, kern0, reinterpret_cast<uint64_t>(pool_host), kern_pages * 4096ull);
  EXPECT_EQ(driver().live_mappings(), 0u);

  // A controller's register range: the doorbell page at BAR0 + 4096.
  std::vector<uint8_t> r;
  ASSERT_EQ(query(nqns_[0], r), 0);
  uint64_t bar0;
  // BAR0 is the first 8 bytes of the query record. Mapping 8192 bytes from it takes in the page at
  // 4096.
  std::memcpy(&bar0, r.data(), 8);
  EXPECT_NE(ioctl_map_addr(h_, bar0, 8192), nullptr);
}

}  // namespace

/*
 * Drives virtual drive creation, deletion, editing and queries through the service's request
 * handlers and checks the result in five places: the reply, the configuration file, the in-memory
 * model, the simulated driver and the event log. A test usually writes its groups into the
 * configuration message, calls start(), then sends requests through thin wrappers that build the
 * protobuf messages. start() stops the background worker, so a disk arrival happens when a test
 * delivers it by hand. Live groups and pending marks of a started service are read under the
 * access lock. Refusals are checked by comparing snapshots taken before and after.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <fmt/format.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/nvme_passthrough.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/virtual_drive.h"
#include "port/sim/journal.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using Code = grpc::StatusCode;

constexpr uint64_t kBlock = 4096;
// 2^30 / 4096 = 262144 blocks, the smallest size the stripe cache checks accept.
constexpr uint64_t kGiBBlocks = (1ull << 30) / kBlock;

// A started service over simulated drives; each test lays out its DGs first.
class VdOpsTest : public ServiceMachineTest {
 protected:
  VdOpsTest() = default;
  explicit VdOpsTest(const sim::MachineBuilder& builder) : ServiceMachineTest(builder) {}

  // The settings have to be written before Initialize() runs. Stopping the worker afterwards keeps
  // it from clearing pending marks or touching disks while a test is looking at them.
  void start(bool adaptive = false) {
    settings(std::string("[global]\nadaptive_gpu_kernel = ") + (adaptive ? "true" : "false") + "\n");
    ASSERT_EQ(service->Initialize(), 0);
    access().stop_worker();
  }
  // A DG of `mode` over the PDs, `blocks` long, with `vds` VDs of `vd_blocks` each.
  jvapi::DriveGroupConfig& layout(int dg_id, std::vector<int> pds, jvapi::DriveGroupMode mode, uint64_t blocks,
                                  int vds = 0, uint64_t vd_blocks = 1000) {
    auto& dg = add_dg(dg_id, pds, vds);
    dg.set_mode(mode);
    dg.set_block_num(blocks);
    // The sizes are unsigned, so vds * vd_blocks must not exceed blocks or the free count wraps.
    // For 9000 blocks with 8 VDs of 1000, used is 8000 and free is 1000.
    dg.set_used_block_num(vds * vd_blocks);
    dg.set_free_block_num(blocks - vds * vd_blocks);
    for (int v = 0; v < vds; ++v) {
      auto& vd = (*dg.mutable_virtual_drives_map())[v];
      // VDs lie back to back from block 0, so VD2 of 1000-block VDs starts at block 2000 and the
      // free space is one run at the end.
      vd.set_block_offset(v * vd_blocks);
      vd.set_block_num(vd_blocks);
      // Sixteen values per group keep the uuids apart as long as a group has at most 16 VDs:
      // DG1/VD2 gets 0x5012.
      vd.set_uuid(0x5000 + dg_id * 16 + v);
    }
    return dg;
  }

  // The stored stripe-cache link of VD `vd` of `backend` to DG `cache_dg`/VD `cache_vd`.
  static void link_cache(jvapi::DriveGroupConfig& backend, int vd, int cache_dg, int cache_vd) {
    (*backend.mutable_virtual_drives_map())[vd].set_cache_dg_vd_id(static_cast<int>(vd_key(cache_dg, cache_vd)));
  }
  // DG0 with `vds` VDs, the first cached by the one VD of DG1.
  void cached_layout(int vds) {
    // The link is stored as a number computed from the two ids, so it can be written before DG1
    // exists.
    link_cache(add_dg(0, {1, 2}, vds), 0, 1, 0);
    add_dg(1, {3, 4}, 1);
  }

  // Gives the live object, not a copy, and at() throws when the id is absent. Once the service
  // runs, use it inside access().locked().
  JolvoVirtualDrive& vd(int dg_id, int vd_id) { return dg(dg_id).vds.at(vd_id); }
  std::string vd_disk(int dg_id, int vd_id) { return driver->vd_disk_path(vd_key(dg_id, vd_id)); }
  // Takes the lock itself and returns a copy, so the path can be used after the lock is released.
  // Call it from outside a locked block.
  std::string dev_path(int dg_id, int vd_id) {
    std::string path;
    access().locked([&] { path = vd(dg_id, vd_id).get_dev_path(); });
    return path;
  }

  // force_clean travels as a separate argument because the request message does not carry it here.
  grpc::Status create(int dg_id, uint64_t size, bool all_size = false, bool force_clean = false,
                      jvapi::VirtualDriveCreateReply* out = nullptr) {
    jvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(size);
    req.set_all_size(all_size);
    jvapi::VirtualDriveCreateReply reply;
    auto status = service->VirtualDriveCreate(nullptr, &req, &reply, force_clean);
    if (out) *out = reply;
    // Checked on each refusal: no id may leak out of a failed create. Since 0 is also a valid VD
    // id, callers must tell success from the status, not from the id.
    if (!status.ok()) {
      EXPECT_EQ(reply.vd_id(), 0);
      EXPECT_EQ(reply.vd_uuid(), 0u);
    }
    return status;
  }
  // The ids go out in the given order with duplicates kept, because the service works through them
  // one by one. An OK status does not mean that the VDs are gone: refusals for single VDs come
  // back in failed_vds, so tests check both.
  grpc::Status remove(uint32_t dg_id, std::vector<uint32_t> ids, jvapi::VirtualDriveDeleteReply& reply,
                      bool force = false) {
    jvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(dg_id);
    for (auto id : ids) req.add_vd_ids(id);
    req.set_force(force);
    return service->VirtualDriveDelete(nullptr, &req, &reply);
  }
  // For the stripecache attribute the value is either "none", which removes the cache, or the
  // device path of the VD to attach as cache.
  grpc::Status edit(int dg_id, int vd_id, const std::string& value, bool force = false,
                    const std::string& attr = "stripecache") {
    jvapi::VirtualDriveEditRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    req.set_attr(attr);
    req.set_value(value);
    req.set_force(force);
    jvapi::VirtualDriveEditReply reply;
    return service->VirtualDriveEdit(nullptr, &req, &reply);
  }

  // Parses the file afresh on each call, so it shows what was really written, whereas msg() shows
  // the message held in memory. Take a new copy after each operation.
  jvapi::JolvoConfig saved() const {
    jvapi::JolvoConfig m;
    EXPECT_TRUE(m.ParseFromString(read_host_file(config_file_path())));
    return m;
  }
  // The result points into m, so m must outlive it, and both ids must be present. Tests therefore
  // keep saved() in a local when they hold on to the record.
  static const jvapi::VirtualDriveConfig& record(const jvapi::JolvoConfig& m, int dg_id, int vd_id) {
    return m.dg_map().at(dg_id).virtual_drives_map().at(vd_id);
  }
  std::vector<EventRecord> events() const {
    std::vector<EventRecord> list;
    // The upper bound is 2^63 - 1, the largest value that fits a signed 64-bit integer. Without an
    // event log the list is simply empty.
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    return list;
  }
  size_t count_events(int type) const {
    size_t n = 0;
    for (auto& e : events()) n += e.event_type == type;
    return n;
  }

  // Everything a refused operation must leave alone.
  struct Snapshot {
    jvapi::JolvoConfig config;
    uint64_t saved_epoch = 0;
    // Live groups and VDs rendered as text, so that two moments can be compared with one string
    // comparison and a mismatch prints readably.
    std::string model;
    size_t events = 0;
  };
  Snapshot snapshot() {
    // The configuration is copied here, so later changes to the live message do not reach the
    // snapshot.
    Snapshot s{msg(), saved().config_epoch(), "", events().size()};
    access().locked([&] {
      for (auto& [id, g] : access().dgs()) {
        // A new piece of state that refused operations must preserve has to be added to this text,
        // or expect_unchanged() will not notice it. Missing cache links are written as -1, and
        // only the number of pending marks is recorded, not which VDs they belong to.
        s.model += fmt::format("DG{} free {} used {} last {};", id, g->free_block_num, g->used_block_num,
                               g->highest_vd_id);
        for (auto& [v, d] : g->vds)
          s.model += fmt::format(" VD{} cache {} caches {} started {} driver {};", v,
                                 d.cache_vd ? int(d.cache_vd->key) : -1, d.cached_vd ? int(d.cached_vd->key) : -1,
                                 d.started, driver->vd_exists(d.key));
      }
      s.model += fmt::format(" pending {} {}", access().vd_clean_pending().size(), access().vd_cache_pending().size());
    });
    return s;
  }
  void expect_unchanged(const Snapshot& before, const std::string& what) {
    Snapshot now = snapshot();
    // Compares field by field, because the serialised order of protobuf map entries is not fixed
    // and comparing bytes could report a difference where there is none.
    EXPECT_TRUE(MessageDifferencer::Equals(before.config, now.config)) << what;
    EXPECT_EQ(before.saved_epoch, now.saved_epoch) << what;
    EXPECT_EQ(before.model, now.model) << what;
    EXPECT_EQ(before.events, now.events) << what;
  }
  // The journal keeps growing during a test. Callers note its size first and look only at the
  // lines after that mark.
  std::vector<std::string> disk_controls() { return sim::journal("disk_control").lines(); }
};

TEST_F(VdOpsTest, EveryOperationIsGated) {
  add_dg(0, {1, 2}, 1);
  start();
  // Readiness is withdrawn only after a normal start, so DG0/VD0 exists and the gate is the thing
  // that turns the requests away. The delete and the edit use force to show that it does not get
  // past the gate.
  access().set_ready(false);
  jvapi::VirtualDriveDeleteReply del;
  jvapi::VirtualDriveDescribeRequest dreq;
  jvapi::VirtualDriveDescribeReply drep;
  jvapi::VirtualDriveListRequest lreq;
  jvapi::VirtualDriveListReply lrep;
  jvapi::VirtualDriveListIDRequest ireq;
  jvapi::VirtualDriveListIDReply irep;
  const std::vector<grpc::Status> answers = {
      create(0, kBlock),
      remove(0, {0}, del, true),
      edit(0, 0, "none", true),
      service->VirtualDriveDescribe(nullptr, &dreq, &drep),
      service->VirtualDriveList(nullptr, &lreq, &lrep),
      service->VirtualDriveListID(nullptr, &ireq, &irep),
  };
  for (auto& s : answers) {
    EXPECT_EQ(s.error_code(), Code::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), kNotActivatedText);
  }
  EXPECT_EQ(lrep.virtual_drives_size(), 0);
  EXPECT_EQ(irep.vd_ids_size(), 0);
  access().set_ready(true);
  // The forced delete above must not have reached the model.
  EXPECT_EQ(dg(0).vds.size(), 1u);
}

TEST_F(VdOpsTest, CreateRefusalsKeepEverything) {
  add_dg(0, {1, 2}, 3);  // RAID1, 0 free blocks
  layout(1, {3, 4}, jvapi::DGM_RAID1, 9000, 8);
  // Two data drives: 8 KiB units, so an odd free count cannot be taken whole by size.
  layout(2, {5, 6}, jvapi::DGM_RAID0, 4001);
  start();
  // RAID0 over two drives allocates in pairs of blocks. Asking for exactly the 4001 free blocks
  // rounds up to 4002, which no longer fits, so even a request equal to the free size is refused.
  const uint64_t free2 = 4001 * kBlock;
  struct Case {
    int dg;
    uint64_t size;
    bool all;
    Code code;
    std::string message;
  };
  // DG1 still has 1000 free blocks, so its refusal comes from the limit of 8 VDs and not from
  // space.
  const std::vector<Case> cases = {
      {7, kBlock, false, Code::NOT_FOUND, "DG7 not found"},
      {1, kBlock, false, Code::RESOURCE_EXHAUSTED, "DG1: Exceed max VD number 8"},
      {0, kBlock, true, Code::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0"},
      {2, 0, false, Code::RESOURCE_EXHAUSTED, "DG2: No enough size, free = 0"},
      {2, free2, false, Code::RESOURCE_EXHAUSTED, fmt::format("DG2: No enough size, free = {}, need = {}", free2, free2)},
      {2, free2 + 1, false, Code::RESOURCE_EXHAUSTED,
       fmt::format("DG2: No enough size, free = {}, need = {}", free2, free2 + 1)},
      // Rounded up in 64 bits this would wrap to a length of 0 blocks.
      {2, ~uint64_t{0} - 100, false, Code::RESOURCE_EXHAUSTED,
       fmt::format("DG2: No enough size, free = {}, need = {}", free2, ~uint64_t{0} - 100)},
  };
  for (auto& c : cases) {
    const auto before = snapshot();
    LogCapture log;
    // force_clean is set so that a wipe mark left behind by a refused create would show up in the
    // pending counts of the snapshot.
    auto status = create(c.dg, c.size, c.all, true);
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(log.has("error CreateVD: " + c.message)) << c.message;
    expect_unchanged(before, c.message);
  }
}

TEST_F(VdOpsTest, CreateRoundsToTheStripeAndRecordsTheVd) {
  layout(0, {1, 2, 3, 4}, jvapi::DGM_RAID5, 30);
  start();
  // A stripe holds 3 * 4096 = 12288 bytes. One byte therefore takes 3 blocks at offset 0, and
  // 12289 bytes take two stripes, 6 blocks at offset 3. The last VD starts at 9 and gets the
  // remaining 30 - 9 = 21 blocks.
  struct Case {
    uint64_t size;
    bool all;
    uint64_t offset, blocks;
  };
  // Three data drives: whole stripes of 3 blocks; all_size takes the rest as it is.
  const std::vector<Case> cases = {{1, false, 0, 3}, {12289, false, 3, 6}, {0, true, 9, 21}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    jvapi::VirtualDriveCreateReply reply;
    ASSERT_TRUE(create(0, c.size, c.all, false, &reply).ok()) << i;
    EXPECT_EQ(reply.vd_id(), static_cast<int>(i));
    const auto m = saved();
    const auto& r = record(m, 0, reply.vd_id());
    EXPECT_EQ(r.block_offset(), c.offset);
    EXPECT_EQ(r.block_num(), c.blocks);
    EXPECT_EQ(r.uuid(), reply.vd_uuid());
    EXPECT_NE(reply.vd_uuid(), 0u);
    // -1 is the stored form of "no stripe cache"; 0 would not do, as it can be a real id.
    EXPECT_EQ(r.cache_dg_vd_id(), -1);
    EXPECT_TRUE(driver->vd_exists(vd_key(0, reply.vd_id())));
  }
  EXPECT_EQ(create(0, 0, true).error_message(), "DG0: No enough size, free = 0");
  access().locked([&] {
    EXPECT_EQ(dg(0).free_block_num, 0u);
    // Each new VD carries a cache mark until its disk arrives, and no arrival is delivered here.
    // The wipe set stays empty because force_clean was off.
    EXPECT_EQ(access().vd_cache_pending(), (std::set<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));
    EXPECT_TRUE(access().vd_clean_pending().empty());
  });
  std::vector<std::map<std::string, std::string>> created;
  for (auto& e : events())
    if (e.event_type == 30002) created.push_back(e.keys);
  ASSERT_EQ(created.size(), 3u);
  // Event keys are stored as text, so the ids are compared as strings.
  EXPECT_EQ(created[2], (std::map<std::string, std::string>{{"dg_id", "0"}, {"vd_id", "2"}}));
}

// The wipe waits for the new VD's own disk; another DG's VD with the same VD id keeps its layout.
TEST_F(VdOpsTest, ForceCleanWipesOnlyTheNewVdsDiskWhenItArrives) {
  add_dg(0, {1, 2}, 1);
  add_dg(1, {3, 4}, 1);
  start();
  // The new VD 1 of DG0 waits for its disk; DG1's VD0 disk arrives first.
  jvapi::VirtualDriveCreateReply reply;
  ASSERT_TRUE(create(0, kBlock, false, true, &reply).ok());
  ASSERT_EQ(reply.vd_id(), 1);
  // An empty path would make the arrival below match no disk, and the test would prove nothing.
  ASSERT_FALSE(vd_disk(0, 1).empty());
  size_t mark = disk_controls().size();
  // The handler runs on a thread of its own and is joined at once, so its journal lines are
  // complete before they are read.
  std::thread([&] { service->handle_disk_added(vd_disk(1, 0)); }).join();
  for (size_t i = mark; i < disk_controls().size(); ++i)
    EXPECT_EQ(disk_controls()[i].find("delete layout"), std::string::npos) << disk_controls()[i];

  mark = disk_controls().size();
  std::thread([&] { service->handle_disk_added(vd_disk(0, 1)); }).join();
  const std::string path = dev_path(0, 1);
  // "PHYSICALDRIVE" is 13 characters long, so what remains is the drive number: a path ending in
  // PHYSICALDRIVE7 gives "7".
  const std::string number = path.substr(path.find("PHYSICALDRIVE") + 13);
  auto lines = disk_controls();
  // The whole list is compared, so both the order, wipe before cache setting, and the absence of
  // further disk commands are fixed.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(mark), lines.end()),
            (std::vector<std::string>{"delete layout " + number, "cache " + number}));
  access().locked([&] {
    // Handling the arrival uses up both marks; one left behind would act again on the next
    // arrival.
    EXPECT_TRUE(access().vd_clean_pending().empty());
    EXPECT_TRUE(access().vd_cache_pending().empty());
  });
}

// A VD whose start waits for the group's zero-initialisation keeps its pending wipe; deleting it
// must drop the wipe, or the next VD with its ids loses its layout.
TEST_F(VdOpsTest, DeletedVdLeavesNoPendingWipeForItsSuccessor) {
  add_dg(0, {1, 2}, 0);
  start();
  // With this flag set, create records the VD but does not start it in the driver, so no disk
  // appears and the wipe mark stays pending.
  access().locked([&] { dg(0).flags |= jvapi::DGF_ZERO_INIT; });
  ASSERT_TRUE(create(0, kBlock, false, true).ok());
  EXPECT_FALSE(driver->vd_exists(vd_key(0, 0)));
  access().locked([&] { EXPECT_EQ(access().vd_clean_pending().count({0, 0}), 1u); });
  jvapi::VirtualDriveDeleteReply del;
  ASSERT_TRUE(remove(0, {0}, del).ok());
  EXPECT_EQ(del.failed_vds_size(), 0);
  access().locked([&] {
    EXPECT_TRUE(access().vd_clean_pending().empty());
    EXPECT_TRUE(access().vd_cache_pending().empty());
  });

  // The successor gets the same ids, DG0/VD0, but is created without force_clean. A stale mark
  // would match it exactly.
  ASSERT_TRUE(create(0, kBlock).ok());
  access().locked([&] {
    // The flag has to be cleared first; then the VD is started by hand so that it has a disk whose
    // arrival can be delivered.
    dg(0).flags &= ~uint32_t{jvapi::DGF_ZERO_INIT};
    ASSERT_EQ(vd(0, 0).start_vd(), 0);
  });
  const size_t mark = disk_controls().size();
  std::thread([&] { service->handle_disk_added(vd_disk(0, 0)); }).join();
  const std::string path = dev_path(0, 0);
  auto lines = disk_controls();
  // Only the cache command may appear. A "delete layout" line would mean that the earlier VD's
  // wipe was applied to this one.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(mark), lines.end()),
            (std::vector<std::string>{"cache " + path.substr(path.find("PHYSICALDRIVE") + 13)}));
}

// A deleted DG takes the marks of its VDs with it, and only those.
TEST_F(VdOpsTest, ClearingADgsPendingMarksSparesTheOtherDgs) {
  using Marks = std::set<std::pair<int, int>>;
  // Marks are pairs of DG id and VD id. {0, 1} has a 1 only as its VD id, so it must survive
  // clearing DG1, while {1, 0} must go. The service is not started, so nothing else touches the
  // sets.
  access().vd_clean_pending() = {{0, 0}, {0, 7}, {1, 0}, {2, 3}};
  access().vd_cache_pending() = {{0, 1}, {1, 0}, {1, 5}};
  access().clear_dg_pending(1);
  EXPECT_EQ(access().vd_clean_pending(), (Marks{{0, 0}, {0, 7}, {2, 3}}));
  EXPECT_EQ(access().vd_cache_pending(), (Marks{{0, 1}}));
  access().clear_dg_pending(0);
  EXPECT_EQ(access().vd_clean_pending(), (Marks{{2, 3}}));
  EXPECT_TRUE(access().vd_cache_pending().empty());
}

TEST_F(VdOpsTest, FailedDriverStartStillCreatesWithoutAWipe) {
  add_dg(0, {1, 2}, 0);
  start();
  // Makes the driver refuse to create the VD, which is different from a start that is merely put
  // off: here the wipe mark is dropped, whereas a postponed start keeps it.
  sim::faults().add({.fn = "KernelDriver",
                     .match = [](const sim::CallInfo& c) { return c.code == IOCTL_VD_CREATE; },
                     .times = -1});
  jvapi::VirtualDriveCreateReply reply;
  ASSERT_TRUE(create(0, kBlock, false, true, &reply).ok());
  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_FALSE(driver->vd_exists(vd_key(0, 0)));
  // The VD remains in the saved configuration even though the driver does not have it, so creation
  // counts as successful.
  EXPECT_EQ(saved().dg_map().at(0).virtual_drives_map().size(), 1u);
  access().locked([&] {
    EXPECT_TRUE(access().vd_clean_pending().empty());
    EXPECT_EQ(access().vd_cache_pending().count({0, 0}), 1u);
  });
}

TEST_F(VdOpsTest, DeleteTakesOnlyTheLastVdAndReportsEachRefusal) {
  add_dg(0, {1, 2}, 3);
  start();
  jvapi::VirtualDriveDeleteReply unknown;
  auto status = remove(5, {0}, unknown);
  EXPECT_EQ(status.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG5 not found");
  EXPECT_EQ(unknown.failed_vds_size(), 0);

  // Each VD that is really deleted raises the epoch by one, so the difference from this value
  // counts the saves.
  const uint64_t epoch = saved().config_epoch();
  jvapi::VirtualDriveDeleteReply reply;
  // The ids are taken in order. 0 and 1 are refused because VD2 is still the last one, then 2 is
  // deleted, the second 2 is no longer found and 9 never existed. An absent id is reported as not
  // found rather than as not being last.
  ASSERT_TRUE(remove(0, {0, 1, 2, 2, 9}, reply).ok());
  ASSERT_EQ(reply.failed_vds_size(), 4);
  const std::vector<std::tuple<uint32_t, Code, std::string>> want = {
      {0, Code::FAILED_PRECONDITION, "Need to delete from last VD2"},
      {1, Code::FAILED_PRECONDITION, "Need to delete from last VD2"},
      {2, Code::NOT_FOUND, "VD2 not found in DG0"},
      {9, Code::NOT_FOUND, "VD9 not found in DG0"},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reply.failed_vds(i).id(), std::get<0>(want[i]));
    EXPECT_EQ(reply.failed_vds(i).code(), static_cast<uint32_t>(std::get<1>(want[i])));
    EXPECT_EQ(reply.failed_vds(i).error_message(), std::get<2>(want[i]));
  }
  EXPECT_EQ(saved().config_epoch(), epoch + 1);
  EXPECT_EQ(saved().dg_map().at(0).virtual_drives_map().size(), 2u);
  EXPECT_FALSE(driver->vd_exists(vd_key(0, 2)));

  // Highest first, as the client sends them: one save and one event per VD.
  jvapi::VirtualDriveDeleteReply rest;
  ASSERT_TRUE(remove(0, {1, 0}, rest).ok());
  EXPECT_EQ(rest.failed_vds_size(), 0);
  const auto m = saved();
  // One step from the first request plus two from this one, so the saves are not merged into one
  // per request.
  EXPECT_EQ(m.config_epoch(), epoch + 3);
  EXPECT_TRUE(m.dg_map().at(0).virtual_drives_map().empty());
  EXPECT_EQ(count_events(30003), 3u);
  access().locked([&] {
    // All three VDs of 1000 blocks have gone back to the free count.
    EXPECT_EQ(dg(0).free_block_num, 3000u);
    EXPECT_EQ(dg(0).used_block_num, 0u);
    EXPECT_TRUE(dg(0).vds.empty());
  });
  EXPECT_FALSE(driver->vd_exists(vd_key(0, 0)));

  // The freed space goes to the next VD, from the start.
  jvapi::VirtualDriveCreateReply again;
  ASSERT_TRUE(create(0, kBlock, false, false, &again).ok());
  EXPECT_EQ(again.vd_id(), 0);
  EXPECT_EQ(record(saved(), 0, 0).block_offset(), 0u);
}

TEST_F(VdOpsTest, AStripeCacheVdIsReleasedOnlyWithItsUser) {
  cached_layout(1);
  start();
  const auto before = snapshot();
  jvapi::VirtualDriveDeleteReply refused;
  // Even with force a VD that serves as a cache cannot be deleted, since its user still depends on
  // it.
  ASSERT_TRUE(remove(1, {0}, refused, true).ok());
  ASSERT_EQ(refused.failed_vds_size(), 1);
  EXPECT_EQ(refused.failed_vds(0).code(), static_cast<uint32_t>(Code::FAILED_PRECONDITION));
  EXPECT_EQ(refused.failed_vds(0).error_message(), "DG1/VD0 is a cache VD for DG0/VD0");
  expect_unchanged(before, "cache VD");

  jvapi::VirtualDriveDeleteReply user;
  ASSERT_TRUE(remove(0, {0}, user).ok());
  EXPECT_EQ(user.failed_vds_size(), 0);
  // Deleting the user must also clear the back link in the cache VD; otherwise it would still
  // count as in use and the next delete would be refused.
  access().locked([&] { EXPECT_EQ(vd(1, 0).cached_vd, nullptr); });
  jvapi::VirtualDriveDeleteReply cache;
  ASSERT_TRUE(remove(1, {0}, cache).ok());
  EXPECT_EQ(cache.failed_vds_size(), 0);
  EXPECT_TRUE(saved().dg_map().at(1).virtual_drives_map().empty());
}

// While the driver keeps serving a VD its record and blocks stay, so nothing can be built over it.
TEST_F(VdOpsTest, DeleteKeepsTheVdWhenTheDriverCannotStopIt) {
  cached_layout(1);
  start();
  const int fault = sim::faults().add(
      {.fn = "KernelDriver", .match = [](const sim::CallInfo& c) { return c.code == IOCTL_VD_DESTROY; }});
  LogCapture log;
  jvapi::VirtualDriveDeleteReply reply;
  ASSERT_TRUE(remove(0, {0}, reply).ok());
  // Confirms that the injected failure was really hit; without this the test could pass for
  // another reason.
  EXPECT_EQ(sim::faults().fired(fault), 1);
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).id(), 0u);
  EXPECT_EQ(reply.failed_vds(0).code(), static_cast<uint32_t>(Code::INTERNAL));
  EXPECT_EQ(reply.failed_vds(0).error_message(), "Failed to stop DG0/VD0 in kernel module");
  // The cache is unlinked before the driver is asked to stop the VD and is not linked again when
  // that fails. The VD thus survives without its cache, in the file as well as in memory.
  EXPECT_TRUE(log.has("error DeleteVD: DG0/VD0: its stripe cache stays unlinked"));
  EXPECT_TRUE(driver->vd_exists(vd_key(0, 0)));
  const auto m = saved();
  ASSERT_EQ(m.dg_map().at(0).virtual_drives_map().size(), 1u);
  EXPECT_EQ(record(m, 0, 0).cache_dg_vd_id(), -1);
  EXPECT_EQ(count_events(30003), 0u);
  access().locked([&] {
    // The group has 3000 blocks and the surviving VD still holds 1000 of them.
    EXPECT_EQ(dg(0).free_block_num, 2000u);
    EXPECT_TRUE(vd(0, 0).started);
    EXPECT_EQ(vd(0, 0).cache_vd, nullptr);
    EXPECT_EQ(vd(1, 0).cached_vd, nullptr);
  });
  // Nothing new lands on its blocks, and a retry finishes the job.
  jvapi::VirtualDriveCreateReply next;
  ASSERT_TRUE(create(0, kBlock, false, false, &next).ok());
  EXPECT_EQ(next.vd_id(), 1);
  EXPECT_EQ(record(saved(), 0, 1).block_offset(), 1000u);
  jvapi::VirtualDriveDeleteReply retry;
  // VD1 must come first because only the last VD can be deleted; once it is gone VD0 is the last.
  ASSERT_TRUE(remove(0, {1, 0}, retry).ok());
  EXPECT_EQ(retry.failed_vds_size(), 0);
  EXPECT_FALSE(driver->vd_exists(vd_key(0, 0)));
  EXPECT_TRUE(saved().dg_map().at(0).virtual_drives_map().empty());
}

TEST_F(VdOpsTest, EditRefusalsKeepTheLinks) {
  // DG0: VD0 has a cache (DG1/VD0), VD1 a 1 GiB disk, VD2 a 1000-block one.
  auto& dg0 = layout(0, {1, 2}, jvapi::DGM_RAID1, 3 * kGiBBlocks, 2, kGiBBlocks);
  auto& vd2 = (*dg0.mutable_virtual_drives_map())[2];
  // Starts from a copy of VD1's record, then replaces the id, place, size, nqn and serial that
  // belong to VD2 alone.
  vd2 = dg0.virtual_drives_map().at(1);
  vd2.set_vd_id(2);
  vd2.set_block_offset(2 * kGiBBlocks);
  vd2.set_block_num(1000);
  vd2.set_nqn("nqn.2023-01.com.jolvo:dg0vd2");
  vd2.set_serial("000000000000abc2");
  dg0.set_used_block_num(2 * kGiBBlocks + 1000);
  dg0.set_free_block_num(kGiBBlocks - 1000);
  link_cache(dg0, 0, 1, 0);
  add_dg(1, {3, 4}, 2);
  (*(*msg().mutable_dg_map())[1].mutable_virtual_drives_map())[1].set_exported(true);
  start();
  const std::string cache_path = dev_path(1, 0), big = dev_path(0, 1), small = dev_path(0, 2);
  const std::string exported = dev_path(1, 1);
  // "N/A" is what a VD without a disk reports. With such a path the cases below would fail on the
  // lookup and never reach the check they are meant for.
  ASSERT_NE(big, "N/A");
  ASSERT_NE(small, "N/A");
  ASSERT_NE(exported, "N/A");

  struct Case {
    int dg, vd;
    std::string attr, value;
    Code code;
    std::string message, log;
  };
  // The rows follow different checks: VD2 with its 1000 blocks is below 1 GiB, while VD1 has
  // exactly 1 GiB and passes. DG1/VD0 already caches DG0/VD0, so giving it DG0/VD0 as its own
  // cache would close a loop.
  const std::vector<Case> cases = {
      {4, 0, "stripecache", "none", Code::NOT_FOUND, "DG4 not found", "warning EditVD: "},
      {0, 5, "stripecache", "none", Code::NOT_FOUND, "DG0/VD5 not found", "warning EditVD: "},
      {0, 0, "StripeCache", "none", Code::INVALID_ARGUMENT, "Unknown VD attribute StripeCache", "error Edit VD: "},
      {0, 1, "stripecache", "none", Code::NOT_FOUND, "No stripe cache configured", "error EditVD: "},
      {0, 0, "stripecache", big, Code::FAILED_PRECONDITION, "DG0/VD0 has configured stripe-cache already",
       "error EditVD: "},
      {0, 1, "stripecache", big, Code::FAILED_PRECONDITION, "Cannot add self as the stripe cache", "error Edit VD: "},
      {0, 1, "stripecache", "\\\\.\\PHYSICALDRIVE77", Code::FAILED_PRECONDITION,
       "Failed to find the corresponding VD of \\\\.\\PHYSICALDRIVE77", "error Edit VD: "},
      {0, 1, "stripecache", exported, Code::FAILED_PRECONDITION,
       exported + " can not configure stripe-cache that is already exported.", "warning EditVD: "},
      {0, 1, "stripecache", cache_path, Code::FAILED_PRECONDITION,
       cache_path + " has already been set as the strip-cache for DG0/VD0", "error EditVD: "},
      {0, 1, "stripecache", small, Code::FAILED_PRECONDITION, "sripe cache cannot be smaller than 1 GiB",
       "error EditVD: "},
      {1, 0, "stripecache", dev_path(0, 0), Code::FAILED_PRECONDITION,
       dev_path(0, 0) + " leads back to DG1/VD0 through its stripe caches", "error EditVD: "},
      // A disk of 1 GiB passes the size check; machine disk paths are no VD devices.
      {0, 2, "stripecache", big, Code::FAILED_PRECONDITION, big + " is not a JOLVO virtual drive",
       "error EditVD: "},
      {1, 1, "stripecache", big, Code::FAILED_PRECONDITION,
       "DG1/VD1 can not configure stripe-cache that is already exported.", "error EditVD: "},
  };
  for (auto& c : cases) {
    const auto before = snapshot();
    LogCapture log;
    auto status = edit(c.dg, c.vd, c.value, false, c.attr);
    // Code, text and log line are all compared, because several refusals share one code and only
    // the text tells which check answered.
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(log.has(c.log + c.message)) << c.message;
    expect_unchanged(before, c.message);
  }

  // A group out of service: the edited VD, then the candidate.
  access().locked([&] { dg(1).state = jvapi::DGS_FAILED; });
  auto status = edit(1, 0, big);
  EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "DG1/VD0 not in active state: " + dg_state_to_string(jvapi::DGS_FAILED));
  // DG1 must be healthy again, or the next edit would stop at the edited VD's own group before
  // looking at the candidate's.
  access().locked([&] { dg(1).state = jvapi::DGS_OPTIMAL; });
  access().locked([&] { dg(0).state = jvapi::DGS_FAILED; });
  {
    LogCapture log;
    status = edit(1, 0, big);
    EXPECT_EQ(status.error_message(), "DG0/VD1 is not in active state: " + dg_state_to_string(jvapi::DGS_FAILED));
    EXPECT_TRUE(log.has("error Edit VD: " + status.error_message()));
  }
}

// No device mapper on this machine: a flush cannot be asked for, only a forced removal works.
TEST_F(VdOpsTest, StripeCacheRemovalNeedsForceWithoutDeviceMapper) {
  cached_layout(1);
  start();
  const auto before = snapshot();
  LogCapture log;
  auto status = edit(0, 0, "none");
  // The unforced removal has to flush first. When the flush cannot start, the link stays, so
  // cached data is not cut off from its VD.
  EXPECT_EQ(status.error_code(), Code::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to remove stripe cache");
  EXPECT_TRUE(log.has("error Failed to start flushing stripe cache: -40"));
  EXPECT_TRUE(log.has("error EditVD: Failed to remove stripe cache"));
  expect_unchanged(before, "flush");

  ASSERT_TRUE(edit(0, 0, "none", true).ok());
  EXPECT_EQ(record(saved(), 0, 0).cache_dg_vd_id(), -1);
  // Forcing skips the flush, and the removal of the link reaches the configuration file too.
  EXPECT_GT(saved().config_epoch(), before.saved_epoch);
  access().locked([&] {
    EXPECT_EQ(vd(0, 0).cache_vd, nullptr);
    EXPECT_EQ(vd(1, 0).cached_vd, nullptr);
  });
  // The former cache VD is an ordinary VD again.
  jvapi::VirtualDriveDeleteReply reply;
  ASSERT_TRUE(remove(1, {0}, reply).ok());
  EXPECT_EQ(reply.failed_vds_size(), 0);
  EXPECT_EQ(edit(0, 0, "none", true).error_message(), "No stripe cache configured");
}

// A 2 GiB machine disk under a VD device name, for a cache VD's disk that passes every check.
constexpr const char* kJvdPath = "\\\\?\\scsi#disk&ven_sim&prod_cache#/dev/jvd0";

// The new disk is added last, so back() is the one whose interface path is replaced. Its 2 GiB are
// well above the 1 GiB minimum for a cache.
sim::MachineBuilder jvd_machine() {
  auto b = sim::MachineBuilder::default_machine();
  b.add_disk({.id = "jvd0", .serial = "J0", .size_bytes = 2ull << 30});
  b.state()["disks"].back()["interface_path"] = kJvdPath;
  return b;
}

class VdCacheDiskTest : public VdOpsTest {
 protected:
  VdCacheDiskTest() : VdOpsTest(jvd_machine()) {}
};

// Attaching gets as far as the stripe-cache device: the cache disk's head is cleared, then the
// device cannot be made on this machine and the VDs stay unlinked.
TEST_F(VdCacheDiskTest, AttachWithoutDeviceMapperLeavesTheVdsUnlinked) {
  add_dg(0, {1, 2}, 1);
  add_dg(1, {3, 4}, 1);
  start();
  // A non-zero pattern is written first, so that reading zeros afterwards proves the head was
  // cleared and not merely blank from the start.
  std::vector<uint8_t> head(4096, 0x5A);
  ASSERT_EQ(disk_rw_at(kJvdPath, head.data(), 0, head.size(), false), 0);
  // The machine cannot name a VD's disk "/dev/jvd..."; DG1/VD0 takes the machine disk's name.
  access().locked([&] { vd(1, 0).dev_path = kJvdPath; });
  const auto before = snapshot();
  LogCapture log;
  auto status = edit(0, 0, kJvdPath);
  EXPECT_EQ(status.error_code(), Code::INTERNAL);
  EXPECT_EQ(status.error_message(), "Failed to add stripe cache");
  EXPECT_TRUE(log.has("error Failed to add stripe cache: -40"));
  EXPECT_TRUE(log.has("error EditVD: Failed to add stripe cache"));
  // The snapshot covers the model and configuration but not disk contents, so the cleared head
  // does not count as a change here and is checked separately below.
  expect_unchanged(before, "attach");
  access().locked([&] {
    EXPECT_EQ(vd(0, 0).cache_vd, nullptr);
    EXPECT_EQ(vd(1, 0).cached_vd, nullptr);
  });
  // The last argument selects the direction: true reads, false writes as above. The same buffer is
  // reused, so the old pattern has to be overwritten by what is on the disk.
  ASSERT_EQ(disk_rw_at(kJvdPath, head.data(), 0, head.size(), true), 0);
  EXPECT_EQ(head, std::vector<uint8_t>(4096, 0));
}

TEST_F(VdOpsTest, DescribeShowsTheVdAndItsRole) {
  cached_layout(2);
  start();
  auto describe = [&](int dg_id, int vd_id, jvapi::VirtualDriveInfo* out = nullptr) {
    jvapi::VirtualDriveDescribeRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    jvapi::VirtualDriveDescribeReply reply;
    auto status = service->VirtualDriveDescribe(nullptr, &req, &reply);
    // The info is copied even when the call fails, so callers look at the status first.
    if (out) *out = reply.virtual_drive();
    return status;
  };
  jvapi::VirtualDriveInfo info;
  // DG0/VD1 has no cache and is nobody's cache, so it shows its own disk path and the no-cache
  // state.
  ASSERT_TRUE(describe(0, 1, &info).ok());
  const auto& r = record(msg(), 0, 1);
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.vd_id(), 1);
  EXPECT_EQ(info.uuid(), r.uuid());
  EXPECT_EQ(info.block_num(), 1000u);
  EXPECT_EQ(info.state(), jvapi::DGS_OPTIMAL);
  EXPECT_EQ(info.nqn(), r.nqn());
  EXPECT_EQ(info.model(), "Jolvo VD");
  EXPECT_EQ(info.dev_path(), dev_path(0, 1));
  EXPECT_NE(info.dev_path().find("PHYSICALDRIVE"), std::string::npos);
  EXPECT_EQ(info.sc_state(), jvapi::SCS_NOCACHE);
  EXPECT_TRUE(info.serial().empty());

  ASSERT_TRUE(describe(1, 0, &info).ok());
  // A VD serving as a cache shows this fixed text instead of a path, since it is not meant to be
  // used as a drive.
  EXPECT_EQ(info.dev_path(), "= Stripe Cache =");
  ASSERT_TRUE(describe(0, 0, &info).ok());
  EXPECT_EQ(info.dev_path(), "");  // its stripe-cache device is not set up
  // A cache VD out of service shows through its user.
  access().locked([&] { dg(1).state = jvapi::DGS_DEGRADED; });
  ASSERT_TRUE(describe(0, 0, &info).ok());
  // DG0 itself is still optimal; the degraded state comes from DG1, which holds the cache.
  EXPECT_EQ(info.state(), jvapi::DGS_DEGRADED);

  for (auto [dg_id, vd_id, text] : std::vector<std::tuple<int, int, std::string>>{{3, 0, "DG3 not found"},
                                                                                  {1, 4, "DG1/VD4 not found"}}) {
    LogCapture log;
    auto status = describe(dg_id, vd_id);
    EXPECT_EQ(status.error_code(), Code::NOT_FOUND);
    EXPECT_EQ(status.error_message(), text);
    EXPECT_TRUE(log.has("warning VirtualDriveDescribe: " + text));
  }

  // A VD whose disk has not shown up yet.
  access().locked([&] { dg(0).flags |= jvapi::DGF_ZERO_INIT; });
  jvapi::VirtualDriveCreateReply created;
  ASSERT_TRUE(create(0, kBlock, false, false, &created).ok());
  ASSERT_TRUE(describe(0, created.vd_id(), &info).ok());
  EXPECT_EQ(info.dev_path(), "N/A");
}

TEST_F(VdOpsTest, ListSelectsByBothIdSetsInOrder) {
  add_dg(0, {1, 2}, 3);
  add_dg(1, {3, 4}, 3);
  add_dg(2, {5, 6}, 1);
  (*(*msg().mutable_dg_map())[1].mutable_virtual_drives_map())[2].set_exported(true);
  start();
  auto list = [&](std::vector<int> dgs, std::vector<int> vds, bool all) {
    jvapi::VirtualDriveListRequest req;
    for (int d : dgs) req.add_dg_ids(d);
    for (int v : vds) req.add_vd_ids(v);
    req.set_all(all);
    jvapi::VirtualDriveListReply reply;
    EXPECT_TRUE(service->VirtualDriveList(nullptr, &req, &reply).ok());
    EXPECT_EQ(reply.failed_vd_ids_size(), 0);
    return reply;
  };
  auto ids = [](const jvapi::VirtualDriveListReply& r) {
    std::vector<std::string> out;
    for (auto& row : r.virtual_drives()) out.push_back(fmt::format("{}/{}", row.dg_id(), row.vd_id()));
    return out;
  };
  using Ids = std::vector<std::string>;
  // The reply is ordered by DG and then VD, whatever the order in the request, and the repeated 2
  // does not give a second row.
  EXPECT_EQ(ids(list({1, 0}, {2, 2, 0}, false)), (Ids{"0/0", "0/2", "1/0", "1/2"}));
  // With all set, both id sets are ignored.
  EXPECT_EQ(ids(list({1, 0}, {2}, true)), (Ids{"0/0", "0/1", "0/2", "1/0", "1/1", "1/2", "2/0"}));
  // An empty id set means no restriction, so VD1 is sought in every group; DG2 has only VD0 and
  // adds nothing.
  EXPECT_EQ(ids(list({}, {1}, false)), (Ids{"0/1", "1/1"}));
  // Unknown ids are skipped without an error, which is why list() also expects no failed ids.
  EXPECT_EQ(ids(list({9}, {}, false)), Ids{});
  EXPECT_EQ(ids(list({2, 9}, {}, false)), (Ids{"2/0"}));

  auto rows = list({1}, {2}, false);
  ASSERT_EQ(rows.virtual_drives_size(), 1);
  const auto& row = rows.virtual_drives(0);
  EXPECT_TRUE(row.exported());
  EXPECT_EQ(row.uuid(), record(msg(), 1, 2).uuid());
  EXPECT_EQ(row.block_num(), 1000u);
  EXPECT_EQ(row.state(), jvapi::DGS_OPTIMAL);
  EXPECT_EQ(row.dev_path(), dev_path(1, 2));

  auto list_ids = [&](uint32_t dg_id) {
    jvapi::VirtualDriveListIDRequest req;
    req.set_dg_id(dg_id);
    jvapi::VirtualDriveListIDReply reply;
    EXPECT_TRUE(service->VirtualDriveListID(nullptr, &req, &reply).ok());
    return std::vector<uint32_t>(reply.vd_ids().begin(), reply.vd_ids().end());
  };
  EXPECT_EQ(list_ids(1), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(list_ids(2), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(list_ids(3).empty());
  // The largest unsigned value would become -1 if converted to a signed id; it too must match no
  // group and give an empty list.
  EXPECT_TRUE(list_ids(~uint32_t{0}).empty());
}

// In adaptive mode a look at a VD starts a stopped kernel, so that its state is current.
TEST_F(VdOpsTest, QueriesWakeAStoppedKernelInAdaptiveMode) {
  add_dg(0, {1, 2}, 2);
  start(true);
  // Reads the request counter in the shared page. It grows when the service asks the kernel for
  // something, so a higher value serves as evidence of the wake-up.
  auto kicks = [&] { return ipc_load(service->ipc_page()->ipc_ver_requested); };
  // The kernel has to be stopped at this point, or a growing counter would not show that the query
  // woke it.
  ASSERT_TRUE(access().kernel_stopped());
  const uint64_t before = kicks();
  jvapi::VirtualDriveListRequest req;
  jvapi::VirtualDriveListReply reply;
  ASSERT_TRUE(service->VirtualDriveList(nullptr, &req, &reply).ok());
  EXPECT_EQ(reply.virtual_drives_size(), 2);
  EXPECT_GT(kicks(), before);
}

}  // namespace

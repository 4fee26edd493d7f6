/*
 * Runs the service's physical drive operations (create, delete, edit, replace) on a simulated
 * machine and checks each answer together with its side effects. A test normally calls start(),
 * which stores a configuration, initializes the service and stops its worker, then sends requests
 * through the fixture's helpers. Results are read back from the reply, the records in memory, the
 * saved file, the driver bindings, the event log and the IPC page. Tests of refused requests
 * compare a Snapshot from before with one from after. Failures are injected as fault rules on
 * kernel driver calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "jolvoserver/gpu/dma_space.h"
#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/persistence/event_db.h"
#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/driver_request.h"
#include "jolvoserver/platform/nvme_inventory.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/platform/volumes.h"
#include "jolvoserver/service/ops_pd.h"
#include "jolvoserver/service/testing/service_machine.h"
#include "jolvoserver/storage/physical_drive.h"
#include "port/sim/journal.h"
#include "port/sim/nvme_identity.h"
#include "port/sim/pci_space.h"
#include "port/sim/storage_devices.h"
#include "port/sim/testing.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Space that a drive carrying metadata gives up; what remains is what counts against a group's
// required size. Drives recorded with PDF_NO_METADATA are set up without it.
constexpr uint64_t kMetadataBytes = 64 * kMiB;
// What each member of the fixture's RAID1 DG0 (3000 blocks of 8 sectors) must provide.
constexpr uint64_t kRequiredSectors = 3000 * 8;

// nvme5 is just large enough to replace a member with metadata, nvme6 one sector too small and
// nvme7 smaller than the metadata area itself.
sim::MachineBuilder pd_machine() {
  auto b = sim::MachineBuilder::default_machine();
  b.add_disk({.id = "sas0", .serial = "S0", .size_bytes = 256 * kMiB});
  b.add_disk({.id = "sas1", .serial = "S1", .size_bytes = 256 * kMiB});
  auto& nvme = b.state()["nvme"];
  // 64 MiB plus 24000 * 512 bytes is 79396864 bytes, so exactly 24000 sectors remain once the
  // metadata area is taken off. The next drive ends up with 23999, which pins the limit from both
  // sides.
  nvme[5]["namespace"]["size_bytes"] = kMetadataBytes + kRequiredSectors * 512;
  nvme[6]["namespace"]["size_bytes"] = kMetadataBytes + kRequiredSectors * 512 - 512;
  // With 32 MiB the unsigned subtraction of the 64 MiB area would wrap to a huge size; the
  // replacement test expects 0 usable sectors from this drive.
  nvme[7]["namespace"]["size_bytes"] = 32 * kMiB;
  return b;
}

// Fails every query of the kernel driver about one NVMe controller: it comes up missing.
sim::FaultRule query_fails_for(const std::string& nqn) {
  return {.fn = "KernelDriver",
          .match =
              [nqn](const sim::CallInfo& c) {
                // The request is searched as raw bytes for the NQN, so the rule does not depend on
                // where the name sits in the input structure. Queries about other controllers go
                // through.
                return c.code == IOCTL_PCI_NVME_QUERY &&
                       std::string(c.input.begin(), c.input.end()).find(nqn) != std::string::npos;
              },
          .times = -1};
}

// Everything a refused operation must leave alone: the saved file, the records, the PD map, the
// driver's drive numbers, mappings and bindings, the IPC page and the queue-pair table.
struct Snapshot {
  // Raw bytes of the file, so even a save that changes nothing but the epoch shows up.
  std::string file;
  std::string records;
  // One "guid/state" string per drive, so both a drive that comes or goes and a changed state
  // break equality.
  std::vector<std::string> pds;
  int free_numbers = 0;
  size_t mappings = 0;
  std::vector<std::string> bindings;
  std::string ipc;
  std::string qps;
  std::vector<int> events;
  // Compares member by member, so a field added here joins the comparison by itself, but it proves
  // nothing until snapshot() fills it.
  bool operator==(const Snapshot&) const = default;
};

// A started service over DG0 = {PD1 on nvme0 (online), PD2 on nvme1 (offline: its blank drive
// carries no configuration of ours)}, PD3 on nvme2 outside any DG, and spare media: nvme3-7 and
// the SCSI disk sas0.
class PdOpsTest : public ServiceMachineTest {
 protected:
  PdOpsTest() : ServiceMachineTest(pd_machine()) {}

  // Returns a copy of the controller's current entry. It has to be fetched again after an
  // operation, as bound() does, to see a changed driver; editing the copy does not change the
  // machine.
  static sim::json controller(int i) { return sim::Machine::get().section("nvme")[i]; }
  static std::string nqn(int i) { return sim::nvme_nqn(controller(i)); }
  // A controller without a "driver" entry counts as not bound.
  static bool bound(int i) { return controller(i).value("driver", "") == "jolvo"; }
  static std::string disk_path(const std::string& id) { return sim::testing::disk_interface_path(id); }
  static std::string nvme_path(int i) { return sim::StorageDevices::nvme_disk_interface(controller(i)); }

  // Completes the stored record of an NVMe drive before the service starts. The unique id follows
  // from the PD id, for example 0x5002 for PD2, which is the value the replacement tests look for
  // after a new drive has taken over.
  void record(int pd_id, const std::string& guid, int dg_id, bool metadata) {
    add_pd(pd_id, dg_id, jvapi::PDT_NVME_PCI);
    auto& r = (*msg().mutable_pd_map_v3())[pd_id];
    r.set_guid(guid);
    r.set_uuid(0x5000 + pd_id);
    if (!metadata) r.set_flags(r.flags() | jvapi::PDF_NO_METADATA);
  }
  // `stored` changes the stored configuration before the start.
  void start(const std::function<void()>& stored = {}) {
    // The records are complete before Initialize reads them, and `stored` runs after the defaults
    // so that it can override them.
    add_dg(0, {1, 2});
    record(1, nqn(0), 0, false);
    // The one record that claims metadata. Since nvme1 is blank, the drive comes up offline, which
    // gives the replacement tests a member they may replace.
    record(2, nqn(1), 0, true);
    // The map key is the slot in the group: slot 0 holds nvme0 and slot 1 holds nvme1. A
    // replacement has to keep the slot.
    auto& members = *(*msg().mutable_dg_map())[0].mutable_physical_drives_map();
    members[0] = nqn(0);
    members[1] = nqn(1);
    record(3, nqn(2), -1, false);
    add_pd(4, -1, jvapi::PDT_SCSI);
    (*msg().mutable_pd_map_v3())[4].set_guid(wwid_of("sas0"));
    (*msg().mutable_pd_map_v3())[4].set_flags(jvapi::PDF_NO_METADATA);
    if (stored) stored();
    settings("[global]\nadaptive_gpu_kernel = true\n");
    ASSERT_EQ(service->Initialize(), 0);
    // Stopped before the checks, so the worker is not running while tests compare exact epochs,
    // kick counts and event lists.
    access().stop_worker();
    // The tests rely on these states as their starting point. A failed ASSERT here leaves start()
    // but not the calling test, whose later failures are then only consequences.
    ASSERT_EQ(pd(nqn(0))->state, jvapi::PDS_ONLINE);
    ASSERT_EQ(pd(nqn(1))->state, jvapi::PDS_OFFLINE);
    ASSERT_EQ(pd(nqn(2))->state, jvapi::PDS_UNCONFIGURED_GOOD);
    ASSERT_EQ(pd(wwid_of("sas0"))->state, jvapi::PDS_UNCONFIGURED_GOOD);
  }

  // Throws when the GUID is unknown, so checks for an absent drive use
  // physical_drives().contains() instead.
  PhysicalDrivePtr pd(const std::string& guid) { return service->physical_drives().at(guid); }
  // The power and attention indicator fields of a drive's bay (Slot Control of its root port).
  static constexpr uint32_t kBayNormal = 0x3C0, kBaySpare = 0x2C0;  // both off; power blinks
  // Reads the two indicator fields from the simulated PCI space rather than from the service's own
  // state, so it shows what the bay would display. In 0x2C0 bits 9:8 are 10 (power blinking) and
  // bits 7:6 are 11 (attention off).
  uint32_t bay_indicators(const std::string& guid) {
    uint32_t v = 0;
    const auto slot = static_cast<uint64_t>(pd(guid)->get_led_info().slot_addr);
    // Slot Control lies 0x18 into the PCI Express capability, which is taken to start at 0x60 in
    // the root port, and the register is two bytes wide.
    EXPECT_TRUE(sim::Machine::get().module<sim::PciSpace>().read(slot, 0x60 + 0x18, 2, &v));
    return v & 0x3C0;
  }
  std::shared_ptr<JolvoDriveGroup> dg0() { return access().dgs().at(0); }
  // The version requested of the GPU kernels. The marker tests see it grow by one for an edit that
  // relaunches them and stay put for an edit that does not.
  uint64_t kicks() const { return ipc_load(service->ipc_page()->ipc_ver_requested); }
  // Epoch of the records in memory. The tests use its growth to count saves: one per created
  // drive, one per delete request.
  uint64_t epoch() { return msg().config_epoch(); }

  // The configuration as the file holds it.
  jvapi::JolvoConfig saved() const {
    // Parses the file anew on each call, so a check against it proves that a change was persisted
    // and not merely made in memory. The result does not follow later saves.
    jvapi::JolvoConfig c;
    EXPECT_TRUE(c.ParseFromString(read_host_file(config_file_path())));
    return c;
  }
  static std::string deterministic(const google::protobuf::Message& m) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Protobuf promises no order for map entries when serializing. Without this setting two equal
    // configurations could give different bytes and a snapshot comparison could fail for no
    // reason.
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
    return out;
  }
  std::vector<EventRecord> event_list() const {
    std::vector<EventRecord> list;
    // Without an event log the list stays empty. The upper bound is 2^63 - 1, the largest value
    // that also fits a signed 64-bit integer.
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    return list;
  }
  std::vector<int> events() const {
    std::vector<int> out;
    for (auto& e : event_list()) out.push_back(static_cast<int>(e.event_type));
    // Sorted because devices of one request are handled by concurrent tasks, so the order of their
    // events is not fixed.
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t count_events(int code, int pd_id) const {
    size_t n = 0;
    // Event keys hold text, so the id is compared in decimal. The key's presence is tested before
    // at(), which would throw for events that concern no drive.
    for (auto& e : event_list())
      if (static_cast<int>(e.event_type) == code && e.keys.count("pd_id") && e.keys.at("pd_id") == std::to_string(pd_id))
        ++n;
    return n;
  }
  // Collects the state twice around a refused request. It copies everything by value, so the first
  // snapshot stays as it was while the service runs on.
  Snapshot snapshot() {
    Snapshot s;
    s.file = read_host_file(config_file_path());
    s.records = deterministic(msg());
    for (auto& [guid, p] : service->physical_drives()) s.pds.push_back(guid + "/" + std::to_string(p->state));
    s.free_numbers = driver->free_drive_numbers();
    s.mappings = driver->live_mappings();
    for (auto& c : sim::Machine::get().section("nvme")) s.bindings.push_back(c.value("driver", ""));
    // The whole page is copied as bytes, so a version bump is caught as well as a changed group
    // entry.
    s.ipc.assign(reinterpret_cast<const char*>(service->ipc_page()), sizeof(IPCPage));
    const NvmeQueuePair* qps = access().dma()->tables().nvme_qps();
    s.qps.assign(reinterpret_cast<const char*>(qps), sizeof(NvmeQueuePair) * kNvmeQpCount);
    s.events = events();
    return s;
  }
  // GUIDs in member order, where the index is the slot: a replaced PD2 must reappear at index 1.
  std::vector<std::string> member_guids() {
    std::vector<std::string> out;
    for (auto& m : dg0()->members) out.push_back(m->guid);
    return out;
  }
  // Keeps the resource types of each change notice it receives. Tests register it from the stack,
  // so they must remove it from the notifier before it goes out of scope.
  struct Notices : ResourceUpdateListener {
    std::vector<std::vector<int>> received;
    void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
      received.emplace_back(info.types().begin(), info.types().end());
    }
    void cancel_call() override {}
  };

  // Calls the handler directly with a null server context. The returned status covers the request
  // as a whole; the outcome for each device is in the reply, in request order.
  grpc::Status create(const std::vector<std::string>& devs, jvapi::PhysicalDriveCreateReply& reply,
                      uint64_t restricted = 0) {
    jvapi::PhysicalDriveCreateParameter p;
    for (auto& d : devs) {
      p.add_nvme_devs(d);
      // The ids run parallel to the devices, and -1 asks for the lowest free id.
      p.add_pd_ids(-1);
    }
    // The size is given in bytes, while the record keeps it in sectors of 512.
    p.set_restricted_size(restricted);
    return service->PhysicalDriveCreate(nullptr, &p, &reply);
  }
  // Refused ids are listed in the reply while the status stays OK, so callers have to look at
  // both.
  grpc::Status remove(const std::vector<uint32_t>& ids, jvapi::PhysicalDriveDeleteReply& reply) {
    jvapi::PhysicalDriveDeleteParameter p;
    for (uint32_t id : ids) p.add_pd_ids(id);
    return service->PhysicalDriveDelete(nullptr, &p, &reply);
  }
  // Unlike create and remove, edit and replace handle one drive and report a refusal through the
  // status itself, so the reply is dropped.
  grpc::Status edit(int pd_id, const std::string& attr, const std::string& val) {
    jvapi::PhysicalDriveEditRequest r;
    r.set_pd_id(pd_id);
    r.set_attr(attr);
    r.set_val(val);
    jvapi::PhysicalDriveEditReply reply;
    return service->PhysicalDriveEdit(nullptr, &r, &reply);
  }
  grpc::Status replace(int old_id, const std::string& dev) {
    jvapi::PhysicalDriveReplaceRequest r;
    r.set_old_pd_id(old_id);
    r.set_new_dev(dev);
    jvapi::PhysicalDriveReplaceReply reply;
    return service->PhysicalDriveReplace(nullptr, &r, &reply);
  }
};

// The rules are tried in the order MDTS, MPSMIN, queue length, LBA size, and the first to fail
// gives the text. The row with four bad values reports MDTS; with MDTS 0 the same values report
// MPSMIN.
TEST(NvmeCapabilities, FirstFailingRuleDecides) {
  // MDTS is a power of two in pages: 1 gives 2 pages, 4 gives 16 and is still refused, 5 gives 32
  // and passes, and 0 means no limit. A queue length of 255 fails where 256 passes, and an LBA
  // shift of 10 stands for 1024 bytes.
  struct Row {
    NvmeCapabilityInfo info;
    // An empty reason means the drive is accepted.
    std::string reason;
  } rows[] = {
      // Not reported: every other field is ignored.
      {{.mdts = 1, .lba_shift = 7, .mpsmin = 3, .queue_len = 0xDEADBEEF}, ""},
      {{.mdts = 0, .lba_shift = 9, .mpsmin = 0, .queue_len = 256}, ""},
      {{.mdts = 5, .lba_shift = 12, .mpsmin = 0, .queue_len = 1024}, ""},
      {{.mdts = 1, .lba_shift = 7, .mpsmin = 3, .queue_len = 8}, "MDTS is too small: 2 pages"},
      {{.mdts = 4, .lba_shift = 9, .mpsmin = 0, .queue_len = 256}, "MDTS is too small: 16 pages"},
      {{.mdts = 0, .lba_shift = 7, .mpsmin = 3, .queue_len = 8}, "MPSMIN is not supported: 3"},
      {{.mdts = 5, .lba_shift = 7, .mpsmin = 0, .queue_len = 255}, "queue len is too small: 255"},
      {{.mdts = 0, .lba_shift = 10, .mpsmin = 0, .queue_len = 256}, "LBA size is not supported: 1024"},
  };
  for (auto& r : rows) EXPECT_EQ(check_nvme_capabilities(r.info), r.reason) << r.reason;
}

TEST(PdWords, MarkersIgnoreCaseAndTypesHaveTheirWords) {
  EXPECT_EQ(pd_marker_from_string("OFFLINE"), jvapi::PDM_OFFLINE);
  EXPECT_EQ(pd_marker_from_string("Online"), jvapi::PDM_ONLINE);
  EXPECT_EQ(pd_marker_from_string("bad"), jvapi::PDM_BAD);
  EXPECT_EQ(pd_marker_from_string("gOOd"), jvapi::PDM_GOOD);
  // A word outside the four markers maps to PDM_UNKNOWN instead of raising an error; the edit
  // operation turns that into "Unknown marker".
  EXPECT_EQ(pd_marker_from_string("disable"), jvapi::PDM_UNKNOWN);
  EXPECT_EQ(pd_marker_from_string(""), jvapi::PDM_UNKNOWN);
  EXPECT_EQ(pd_type_to_string(jvapi::PDT_NVME_PCI), "NVME_PCI");
  EXPECT_EQ(pd_type_to_string(jvapi::PDT_SCSI), "SCSI");
  EXPECT_EQ(pd_type_to_string(jvapi::PDT_NVME_FABRIC_NS), "NVME_FABRIC_NS");
  EXPECT_EQ(pd_type_to_string(jvapi::PDT_MD_NVME_PCI), "UNKNOWN");
}

TEST_F(PdOpsTest, EveryOperationAnswersTheGateBeforeTheStart) {
  jvapi::PhysicalDriveCreateReply created;
  jvapi::PhysicalDriveDeleteReply removed;
  // start() has not run here. All four calls are made while the list is built, before the first
  // check, so the replies inspected below have been through their calls.
  for (auto s : {create({nqn(3)}, created), remove({1}, removed), edit(1, "marker", "offline"), replace(1, nqn(3))}) {
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), kNotActivatedText);
  }
  EXPECT_EQ(created.pds_size(), 0);
  EXPECT_EQ(removed.failed_pds_size(), 0);
  EXPECT_FALSE(bound(3));
}

TEST_F(PdOpsTest, CreateRefusalsLeaveEverythingAsItWas) {
  start();
  const std::string sys_path = disk_path("sys0");
  // The system disk is recognized by its disk id, not its path, so the test first makes sure that
  // the path of sys0 leads to an id in this set.
  const auto rootfs = get_rootfs_disk_ids();
  ASSERT_FALSE(sys_path.empty());
  std::string sys_id;
  uint32_t sys_type = 0;
  ASSERT_EQ(get_disk_id_by_path(sys_path, sys_id, sys_type), 0);
  ASSERT_TRUE(rootfs.contains(sys_id));
  const std::string nvme3_path = nvme_path(3);
  ASSERT_FALSE(nvme3_path.empty());

  // The numbers are gRPC status codes: 5 not found, 6 already exists, 9 failed precondition. The
  // GUID is empty where the device could not be resolved, and filled in where it was resolved and
  // then refused.
  struct Row {
    std::string dev;
    int code;
    std::string guid;
    std::string text;
  } rows[] = {
      {"\\\\?\\scsi#disk&ven_none&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 5, "",
       "Invalid device path \\\\?\\scsi#disk&ven_none&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {"nqn.2014-08.org.example:none", 5, "", "Invalid GUID nqn.2014-08.org.example:none"},
      {sys_path, 9, sys_id, "Device " + sys_id + " is used by rootfs."},
      // The simulated drives have no disk of their own to open: taken as busy.
      {"jolvo.fake:pd9", 9, "jolvo.fake:pd9", "Device jolvo.fake:pd9 is busy"},
      // A drive the driver holds has left the inventory: its NQN no longer resolves.
      {nqn(0), 5, "", "Invalid GUID " + nqn(0)},
      {disk_path("sas0"), 6, wwid_of("sas0"), "Device " + wwid_of("sas0") + " has already been created"},
  };
  // Taken after start() and the lookups, so any later difference comes from the create calls.
  const Snapshot before = snapshot();
  std::vector<std::string> devs;
  for (auto& r : rows) devs.push_back(r.dev);
  jvapi::PhysicalDriveCreateReply reply;
  LogCapture log;
  // All bad devices travel in one request, which shows that one refusal does not stop the others
  // from being judged. The call itself still succeeds.
  ASSERT_TRUE(create(devs, reply).ok());
  ASSERT_EQ(reply.pds_size(), static_cast<int>(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto& got = reply.pds(static_cast<int>(i));
    EXPECT_EQ(got.code(), rows[i].code) << rows[i].dev;
    EXPECT_EQ(got.error_message(), rows[i].text);
    EXPECT_EQ(got.guid(), rows[i].guid);
    EXPECT_EQ(got.reqname(), rows[i].dev);
    // A refused device gets neither an id nor a unique id, so -1 and 0 are the values a caller can
    // test for.
    EXPECT_EQ(got.pd_id(), -1);
    EXPECT_EQ(got.pd_uuid(), 0u);
    EXPECT_TRUE(log.has("warning PDCreate: " + rows[i].text)) << rows[i].text;
  }
  EXPECT_EQ(snapshot(), before);

  // An empty list: OK, nothing saved.
  jvapi::PhysicalDriveCreateReply empty;
  EXPECT_TRUE(create({}, empty).ok());
  EXPECT_EQ(empty.pds_size(), 0);
  EXPECT_EQ(snapshot(), before);
}

// The metadata area lies behind the usable bytes and each of its transfers is measured against
// them: a drive restricted below the largest one could never keep its copy of the configuration.
TEST_F(PdOpsTest, CreateRefusesARestrictedSizeWithoutRoomForTheMetadata) {
  start();
  const Snapshot before = snapshot();
  // 2097151 is one byte below the smallest accepted size, 2 MiB. The last create in this test uses
  // exactly 2097152 and passes.
  for (uint64_t size : {1000ull, 4096ull, 2097151ull}) {
    jvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(create({nqn(3)}, reply, size).ok());
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), 3) << size;
    EXPECT_EQ(reply.pds(0).error_message(), "Restricted size " + std::to_string(size) +
                                                " leaves no room for the metadata; the smallest size is 2097152");
  }
  EXPECT_EQ(snapshot(), before);
  LogCapture log;
  jvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(create({nqn(3)}, reply, 2097152).ok());
  ASSERT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  // 2097152 bytes / 512 = 4096 sectors, the restricted size and not the drive's own capacity.
  EXPECT_EQ(pd(nqn(3))->sects, 4096u);
  // At the exact minimum the metadata write must still fit, which is the reason for the limit.
  EXPECT_FALSE(log.has("Failed to write config to metadata"));
}

TEST_F(PdOpsTest, CreateOfOneDriveByPathAndByNqnIsADuplicate) {
  start();
  const std::string path = nvme_path(3);
  jvapi::PhysicalDriveCreateReply reply;
  // Trailing whitespace is cut before lookup, and the reply echoes the cut name. Both names then
  // resolve to the same GUID, so the second is refused while the first is still being created.
  ASSERT_TRUE(create({path + "\r\n", nqn(3) + " \t"}, reply).ok());
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).reqname(), path);
  EXPECT_EQ(reply.pds(0).guid(), nqn(3));
  EXPECT_EQ(reply.pds(0).code(), 0);
  EXPECT_EQ(reply.pds(1).reqname(), nqn(3));
  EXPECT_EQ(reply.pds(1).code(), 9);
  EXPECT_EQ(reply.pds(1).error_message(), "Device " + nqn(3) + " is being created (duplicated operation).");
  // 10007 is the event counted for a created drive; one of them shows that the duplicate did not
  // log a second creation.
  EXPECT_EQ(count_events(10007, reply.pds(0).pd_id()), 1u);
}

// Three devices at once, the SCSI one failing in the driver: the two NVMe drives are created,
// each with its own save and event; the failed one leaves no record.
TEST_F(PdOpsTest, CreateOfSeveralDevicesWithOneFailing) {
  start();
  const std::string sas_path = disk_path("sas1");
  ASSERT_FALSE(sas_path.empty());
  // The rule fires for as long as it is installed, yet the two NVMe drives come up, so this driver
  // call concerns the SCSI device alone.
  sim::faults().add({.fn = "KernelDriver",
                     .match = [](const sim::CallInfo& c) { return c.code == IOCTL_BLK_CREATE; },
                     .times = -1});
  Notices notices;
  notifier->add_listener(&notices);
  const uint64_t before = epoch();
  jvapi::PhysicalDriveCreateReply reply;
  // (2^30 + 1000) >> 9 is 2^21 + 1: the 1000 extra bytes hold one whole sector and the remaining
  // 488 are cut off.
  ASSERT_TRUE(create({nqn(3), sas_path, nvme_path(4)}, reply, (1ull << 30) + 1000).ok());
  // Pending notices are delivered while the listener is still registered.
  notifier->push();
  notifier->remove_listener(&notices);

  ASSERT_EQ(reply.pds_size(), 3);
  EXPECT_EQ(reply.pds(1).code(), 9);
  EXPECT_EQ(reply.pds(1).pd_id(), -1);
  EXPECT_EQ(reply.pds(1).error_message(), "Failed to create PD with \"" + reply.pds(1).guid() + "\"");
  // Two created drives mean two saves; the failed device must not add a third.
  EXPECT_EQ(epoch(), before + 2);
  const jvapi::JolvoConfig file = saved();
  for (int i : {0, 2}) {
    auto& r = reply.pds(i);
    ASSERT_EQ(r.code(), 0) << r.error_message();
    EXPECT_EQ(r.error_message(), "");
    ASSERT_TRUE(file.pd_map_v3().contains(r.pd_id()));
    auto& rec = file.pd_map_v3().at(r.pd_id());
    EXPECT_EQ(rec.guid(), i == 0 ? nqn(3) : nqn(4));
    EXPECT_EQ(rec.pd_type(), jvapi::PDT_NVME_PCI);
    EXPECT_EQ(rec.uuid(), r.pd_uuid());
    EXPECT_NE(r.pd_uuid(), 0u);
    EXPECT_EQ(rec.restricted_nr_sects(), (1ull << 21) + 1);  // bytes >> 9
    EXPECT_EQ(rec.dg_id(), -1);
    EXPECT_EQ(count_events(10007, r.pd_id()), 1u);
    EXPECT_EQ(pd(rec.guid())->state, jvapi::PDS_UNCONFIGURED_GOOD);
  }
  // The lowest free ids in request order, taken on the calling thread while earlier devices'
  // tasks already run: the failed device's id (5) is free again, and the third device takes it
  // when that task gave it back first.
  EXPECT_EQ(reply.pds(0).pd_id(), 0);
  const int third = reply.pds(2).pd_id();
  EXPECT_TRUE(third == 5 || third == 6) << third;
  if (third == 6) {
    EXPECT_FALSE(msg().pd_map_v3().contains(5));
  }
  // Four records from start() plus the two new ones.
  EXPECT_EQ(file.pd_map_v3().size(), 6u);
  for (auto& [id, rec] : file.pd_map_v3()) EXPECT_NE(rec.guid(), reply.pds(1).guid());
  EXPECT_FALSE(service->physical_drives().contains(reply.pds(1).guid()));
  EXPECT_TRUE(bound(3));
  EXPECT_TRUE(bound(4));
  ASSERT_FALSE(notices.received.empty());
  // Looks at the last notice alone, since the number of notices for this request is not fixed.
  EXPECT_EQ(notices.received.back(),
            (std::vector<int>{jvapi::JOLVO_PD, jvapi::JOLVO_DG, jvapi::JOLVO_VD, jvapi::JOLVO_CC}));
}

TEST_F(PdOpsTest, CreateOfADriveThatComesUpMissingLeavesNoRecord) {
  start();
  // The driver query for nvme3 fails, so creation gets past the checks on the device and fails
  // afterwards. That forces the service to take back the id it had handed out.
  sim::faults().add(query_fails_for(nqn(3)));
  const uint64_t before = epoch();
  jvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(create({nqn(3)}, reply).ok());
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 9);
  EXPECT_EQ(reply.pds(0).error_message(), "Failed to create PD with \"" + nqn(3) + "\"");
  EXPECT_EQ(msg().pd_map_v3().size(), 4u);
  // Id 0 is the lowest free one and would have gone to this drive.
  EXPECT_FALSE(msg().pd_map_v3().contains(0));
  EXPECT_FALSE(service->physical_drives().contains(nqn(3)));
  // The unchanged epoch shows that the failed record was never saved and then removed by a second
  // save.
  EXPECT_EQ(epoch(), before);
  EXPECT_EQ(count_events(10007, 0), 0u);
}

// As replacement calls it, holding the service mutex: a disk that counts as busy is taken, the
// system disk still is not, and the caller's id and unique id are used.
TEST_F(PdOpsTest, CreateForAReplacementSkipsTheBusyCheckOnly) {
  start();
  jvapi::PhysicalDriveCreateParameter p;
  p.add_nvme_devs("jolvo.fake:pd9");
  p.add_pd_ids(9);
  p.add_nvme_devs(disk_path("sys0"));
  p.add_pd_ids(10);
  // One unique id for the whole request; the accepted drive must carry it instead of a newly made
  // one.
  p.set_uuid(0x777);
  jvapi::PhysicalDriveCreateReply reply;
  // create_pds_for_replacement is entered with the service mutex already held, as a replacement
  // does. The ASSERT leaves just the lambda, so the mutex is released in the normal way.
  access().locked([&] { ASSERT_TRUE(access().create_pds_for_replacement(p, &reply).ok()); });
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(0).pd_id(), 9);
  EXPECT_EQ(reply.pds(0).pd_uuid(), 0x777u);
  EXPECT_EQ(saved().pd_map_v3().at(9).guid(), "jolvo.fake:pd9");
  EXPECT_EQ(reply.pds(1).code(), 9);
  EXPECT_EQ(reply.pds(1).error_message(), "Device " + reply.pds(1).guid() + " is used by rootfs.");
}

// A request marked as a replacement's own is an ordinary call: it waits for the service mutex,
// and its disk is checked for volumes.
TEST_F(PdOpsTest, ARequestMarkedReplaceStillTakesTheServiceMutex) {
  start();
  jvapi::PhysicalDriveCreateParameter creation;
  creation.add_nvme_devs("jolvo.fake:pd9");
  creation.add_pd_ids(9);
  creation.set_replace(true);
  jvapi::PhysicalDriveDeleteParameter removal;
  // No PD20 exists, so the removal has a known answer and changes no drive.
  removal.add_pd_ids(20);
  removal.set_replace(true);
  jvapi::PhysicalDriveCreateReply created;
  jvapi::PhysicalDriveDeleteReply removed;
  std::unique_lock hold(service->mutex());
  // std::launch::async gives each call its own thread. With a deferred launch nothing would run
  // until get(), and the wait below would prove nothing.
  auto create_call = std::async(std::launch::async, [&] { return service->PhysicalDriveCreate(nullptr, &creation, &created); });
  auto delete_call = std::async(std::launch::async, [&] { return service->PhysicalDriveDelete(nullptr, &removal, &removed); });
  // EXPECT and not ASSERT: an early return would destroy the futures first, and their destructors
  // wait for calls that need the mutex `hold` still owns, so the test would hang.
  EXPECT_EQ(create_call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // No further wait is needed, since the delete call has been blocked during the 300 ms spent on
  // the first one.
  EXPECT_EQ(delete_call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before get(), otherwise both sides wait for each other.
  hold.unlock();
  EXPECT_TRUE(create_call.get().ok());
  EXPECT_TRUE(delete_call.get().ok());
  ASSERT_EQ(created.pds_size(), 1);
  EXPECT_EQ(created.pds(0).code(), 9);
  // The busy answer shows that the replace flag in a request does not switch off the volume check,
  // unlike the internal path for replacements.
  EXPECT_EQ(created.pds(0).error_message(), "Device jolvo.fake:pd9 is busy");
  ASSERT_EQ(removed.failed_pds_size(), 1);
  EXPECT_EQ(removed.failed_pds(0).error_message(), "PD20 not in jolvo config");
}

// The gate is read under the service mutex: a replacement that waited while the service was
// taken down answers as the service now is, and touches nothing.
TEST_F(PdOpsTest, AReplaceWaitingForTheMutexReadsTheGateAfterIt) {
  start();
  const uint64_t epoch = msg().config_epoch();
  std::unique_lock hold(service->mutex());
  auto call = std::async(std::launch::async, [&] { return replace(1, nqn(3)); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Changed while the call is known to be waiting. Had it read the gate before taking the mutex,
  // it would now go on and replace PD1 or report that drive's state.
  access().set_ready(false);
  hold.unlock();
  const grpc::Status s = call.get();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), kNotActivatedText);
  // Restored so that the rest of the test and the teardown find a started service.
  access().set_ready(true);
  EXPECT_EQ(msg().config_epoch(), epoch);
  EXPECT_FALSE(bound(3));
}

TEST_F(PdOpsTest, CreateBeyondThirtyTwoIds) {
  start();
  // Fills ids 5 to 31; with PD1 to PD4 that makes 31 records and leaves 0 as the one free id.
  // These records exist in memory only and have no drive behind them.
  for (int id = 5; id < 32; ++id) record(id, "jolvo.fake:filler" + std::to_string(id), -1, false);
  jvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(create({nqn(3), nqn(4)}, reply).ok());
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).code(), 0);
  EXPECT_EQ(reply.pds(0).pd_id(), 0);
  // Code 8 is resource exhausted. The first device took id 0, so none of the 32 ids is left for
  // the second, and its controller must stay unbound.
  EXPECT_EQ(reply.pds(1).code(), 8);
  EXPECT_EQ(reply.pds(1).error_message(), "Exceed max PD number: 32");
  EXPECT_FALSE(bound(4));
}

TEST_F(PdOpsTest, DeleteRefusalsAndAFreeSpare) {
  start();
  // PD3 becomes a spare of DG0 and is saved as such, so the delete has to clear it from the spare
  // manager and from the file as well.
  HotspareManager::set_spare(access().hotspares(), pd(nqn(2)), {0});
  access().hotspares().save_hotspares();
  // A record whose drive never came up.
  record(9, "jolvo.fake:gone", -1, false);
  ASSERT_TRUE(bound(2));

  jvapi::PhysicalDriveDeleteReply reply;
  const uint64_t before = epoch();
  LogCapture log;
  // PD3 is named twice: the first mention deletes it and the second no longer finds a record. The
  // ids are worked through in order, and a refusal does not stop the next one.
  ASSERT_TRUE(remove({1, 3, 20, 9, 3}, reply).ok());
  // One row per refusal in request order; the successful delete of PD3 leaves no entry.
  struct Row {
    uint32_t id;
    uint32_t code;
    std::string text;
  } rows[] = {
      {1, 9, "PD1 is still used by DG0"},
      {20, 5, "PD20 not in jolvo config"},
      {9, 5, "PD9 not in physical_drives"},
      {3, 5, "PD3 not in jolvo config"},
  };
  ASSERT_EQ(reply.failed_pds_size(), static_cast<int>(std::size(rows)));
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto& f = reply.failed_pds(static_cast<int>(i));
    EXPECT_EQ(f.id(), rows[i].id);
    EXPECT_EQ(f.code(), rows[i].code);
    EXPECT_EQ(f.error_message(), rows[i].text);
    EXPECT_TRUE(log.has("warning DeletePD: " + rows[i].text)) << rows[i].text;
  }
  // One save covers the whole request, unlike creation, which saves for each drive.
  EXPECT_EQ(epoch(), before + 1);
  const jvapi::JolvoConfig file = saved();
  EXPECT_FALSE(file.pd_map_v3().contains(3));
  EXPECT_TRUE(file.pd_map_v3().contains(1));
  for (auto& [dg, spares] : file.hotspares())
    for (auto& g : spares.pd_guids()) EXPECT_NE(g, nqn(2));
  EXPECT_FALSE(access().hotspares().spare_drives.contains(nqn(2)));
  EXPECT_FALSE(service->physical_drives().contains(nqn(2)));
  EXPECT_TRUE(service->physical_drives().contains(nqn(0)));
  // Its controller went back to the inbox driver.
  EXPECT_FALSE(bound(2));
  EXPECT_TRUE(bound(0));
  // 10008 is the event counted for a deleted drive. The refused PD1 must not log it.
  EXPECT_EQ(count_events(10008, 3), 1u);
  EXPECT_EQ(count_events(10008, 1), 0u);
}

TEST_F(PdOpsTest, DeleteOfNothingStillSaves) {
  start();
  const uint64_t before = epoch();
  const auto events_before = events();
  Notices notices;
  notifier->add_listener(&notices);
  jvapi::PhysicalDriveDeleteReply reply;
  // An empty delete still goes through the closing steps, so the epoch rises by one and one notice
  // goes out. An empty create, by contrast, saves nothing.
  ASSERT_TRUE(remove({}, reply).ok());
  notifier->push();
  notifier->remove_listener(&notices);
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_EQ(events(), events_before);
  EXPECT_EQ(notices.received.size(), 1u);
}

TEST_F(PdOpsTest, EditRefusalsChangeNothing) {
  start();
  // Marker words ignore case, so "Online" gets as far as the state check. Attribute names and
  // locating values do not: "Marker" and "START" are unknown.
  struct Row {
    int pd_id;
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
  } rows[] = {
      {20, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD20 not found"},
      {3, "marker", "disable", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {3, "marker", "Online", grpc::StatusCode::FAILED_PRECONDITION, "PD3 not in valid state: unconfigured good"},
      {3, "marker", "good", grpc::StatusCode::FAILED_PRECONDITION, "PD3 not in valid state: unconfigured good"},
      {1, "hotspare", "global", grpc::StatusCode::FAILED_PRECONDITION, "PD1 not in valid state: online"},
      {3, "locating", "START", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: START"},
      {3, "Marker", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker"},
  };
  const Snapshot before = snapshot();
  const uint64_t version = kicks();
  for (auto& r : rows) {
    auto s = edit(r.pd_id, r.attr, r.val);
    EXPECT_EQ(s.error_code(), r.code) << r.text;
    EXPECT_EQ(s.error_message(), r.text);
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(kicks(), version);
}

TEST_F(PdOpsTest, MarkerOnAFreeDriveNeedsNoRelaunch) {
  start();
  const uint64_t version = kicks();
  ASSERT_TRUE(edit(3, "marker", "OFFLINE").ok());
  EXPECT_EQ(pd(nqn(2))->state, jvapi::PDS_OFFLINE);
  EXPECT_TRUE(saved().pd_map_v3().at(3).flags() & jvapi::PDF_DISABLED);
  // A marker that would change nothing is refused with the current state and not accepted
  // silently.
  auto again = edit(3, "marker", "offline");
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(again.error_message(), "PD3 not in valid state: offline");
  // A free drive returns to unconfigured good, not to online, which is the state of a working
  // group member.
  ASSERT_TRUE(edit(3, "marker", "online").ok());
  EXPECT_EQ(pd(nqn(2))->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(saved().pd_map_v3().at(3).flags() & jvapi::PDF_DISABLED);
  // PD3 belongs to no group, so the kernels do not use it and need no new launch.
  EXPECT_EQ(kicks(), version);
}

// An online member marked bad leaves the kernels' member set; marked good again it comes back
// as a rebuild target, and a group in resync starts that over from 0.
TEST_F(PdOpsTest, MarkerOnAMemberRelaunchesTheKernels) {
  start();
  // The same object is watched through both edits; its state changes in place.
  auto member = pd(nqn(0));
  uint64_t version = kicks();
  ASSERT_TRUE(edit(1, "marker", "bad").ok());
  EXPECT_EQ(member->state, jvapi::PDS_FAILED);
  EXPECT_EQ(kicks(), version + 1);
  EXPECT_TRUE(saved().pd_map_v3().at(1).flags() & jvapi::PDF_ERROR);
  // The GPU thread has taken it off the kernels' set by now.
  EXPECT_TRUE(access().detach_pending().empty());

  // Puts the group into a resync that is under way, so that the reset of its position can be seen.
  dg0()->state = jvapi::DGS_RESYNC;
  dg0()->sync_pos = 1234;
  // Read after the first edit, so the difference below covers the second edit alone.
  const uint32_t resets = driver->reset_count(member->drive_number);
  // One reset by the edit, one by the GPU thread's attach before the launch.
  version = kicks();
  ASSERT_TRUE(edit(1, "marker", "Good").ok());
  EXPECT_EQ(member->state, jvapi::PDS_REBUILD);
  EXPECT_EQ(driver->reset_count(member->drive_number), resets + 2);
  EXPECT_EQ(kicks(), version + 1);
  EXPECT_EQ(dg0()->sync_pos, 0u);
  // The position must be 0 in the file too, or a restart would resume the resync at 1234.
  EXPECT_EQ(saved().dg_map().at(0).sync_pos(), 0u);
  EXPECT_FALSE(saved().pd_map_v3().at(1).flags() & jvapi::PDF_ERROR);
}

TEST_F(PdOpsTest, HotspareValues) {
  start();
  struct Row {
    std::string val;
    std::set<int> targets;
  } rows[] = {
      {"0, 7", {0}},
      {"global", {-1}},
      {"x", {0}},  // no number: group 0
      {"0x0", {0}},
      {"none", {}},
  };
  // Each value replaces the previous targets and does not add to them: after "global" the next row
  // yields {0}, not {-1, 0}. Order matters, because "none" at the end must clear a spare that was
  // set before it.
  for (auto& r : rows) {
    LogCapture log;
    ASSERT_TRUE(edit(3, "hotspare", r.val).ok()) << r.val;
    std::set<int> targets;
    access().hotspares().get_spare_dgs(nqn(2), targets);
    EXPECT_EQ(targets, r.targets) << r.val;
    // Gathers the groups that list the drive in the saved file, which must match what the spare
    // manager reports. -1 is the key for a global spare.
    std::set<int> in_file;
    const jvapi::JolvoConfig file = saved();
    for (auto& [dg, spares] : file.hotspares())
      for (auto& g : spares.pd_guids())
        if (g == nqn(2)) in_file.insert(dg);
    EXPECT_EQ(in_file, r.targets) << r.val;
    EXPECT_EQ(static_cast<bool>(pd(nqn(2))->flags & jvapi::PDF_HOTSPARE), !r.targets.empty());
    // The flag changes no state: the bay follows it all the same.
    EXPECT_EQ(bay_indicators(nqn(2)), r.targets.empty() ? kBayNormal : kBaySpare) << r.val;
    if (r.val == "0, 7") {
      // Group 7 does not exist. It is dropped with a warning, while group 0 from the same list is
      // kept.
      EXPECT_TRUE(log.has("warning Invalid DG ID for hotspare: 7"));
    }
  }
}

// A spare kept in the configuration shows as one from the start.
TEST_F(PdOpsTest, AStoredSpareShowsFromTheStart) {
  // Written before Initialize, under the global key -1, so the flag and the bay light must come
  // from loading the configuration and not from an edit.
  start([&] { (*msg().mutable_hotspares())[-1].add_pd_guids(nqn(2)); });
  ASSERT_TRUE(pd(nqn(2))->flags & jvapi::PDF_HOTSPARE);
  EXPECT_EQ(bay_indicators(nqn(2)), kBaySpare);
  EXPECT_EQ(bay_indicators(nqn(0)), kBayNormal);
}

TEST_F(PdOpsTest, ABadSpareMayOnlyStopBeingOne) {
  start();
  ASSERT_TRUE(edit(3, "hotspare", "0").ok());
  // A free drive marked bad becomes unconfigured bad, where a group member would become failed.
  ASSERT_TRUE(edit(3, "marker", "bad").ok());
  ASSERT_EQ(pd(nqn(2))->state, jvapi::PDS_UNCONFIGURED_BAD);
  auto s = edit(3, "hotspare", "global");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "PD3 not in valid state: unconfigured bad");
  // Taking the role away is allowed in a state that forbids granting it; otherwise a bad drive
  // would remain listed as a spare.
  ASSERT_TRUE(edit(3, "hotspare", "none").ok());
  EXPECT_FALSE(pd(nqn(2))->flags & jvapi::PDF_HOTSPARE);
}

TEST_F(PdOpsTest, LocatingStartsAndStops) {
  start();
  LogCapture log;
  ASSERT_TRUE(edit(3, "locating", "start").ok());
  EXPECT_TRUE(log.has("info PD3: Start locating"));
  // Locating is stored as a flag in the record, so it reaches the file and has to be cleared there
  // when it stops.
  EXPECT_TRUE(saved().pd_map_v3().at(3).flags() & jvapi::PDF_LOCATING);
  ASSERT_TRUE(edit(3, "locating", "stop").ok());
  EXPECT_TRUE(log.has("info PD3: Stop locating"));
  EXPECT_FALSE(saved().pd_map_v3().at(3).flags() & jvapi::PDF_LOCATING);
}

TEST_F(PdOpsTest, ReplaceRefusalsChangeNothing) {
  start();
  const std::string sas_path = disk_path("sas0");
  const std::string cannot =
      "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" command to "
      "create desired PD";
  // Most rows name PD2, the offline member that may be replaced, so the new device is what fails.
  // The SCSI disk is already a created PD, yet the type mismatch is what gets reported.
  struct Row {
    int old_id;
    std::string dev;
    grpc::StatusCode code;
    std::string text;
  } rows[] = {
      {2, "\\\\?\\scsi#disk&ven_none&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", grpc::StatusCode::NOT_FOUND,
       "Not found device path \\\\?\\scsi#disk&ven_none&prod_x#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {2, "nqn.2014-08.org.example:none", grpc::StatusCode::NOT_FOUND,
       "Not found device guid nqn.2014-08.org.example:none"},
      {2, "jolvo.fake:pd9", grpc::StatusCode::FAILED_PRECONDITION, "Device jolvo.fake:pd9 is busy"},
      {20, nqn(3), grpc::StatusCode::NOT_FOUND, "PD20 not found"},
      {2, sas_path, grpc::StatusCode::UNAVAILABLE,
       "New device " + sas_path + " type SCSI not match PD2 type NVME_PCI"},
      {3, nqn(3), grpc::StatusCode::FAILED_PRECONDITION, cannot},
      {2, nqn(6) + "\r\n", grpc::StatusCode::FAILED_PRECONDITION,
       "New device " + nqn(6) + " is too small (" + std::to_string(kRequiredSectors - 1) + " < " +
           std::to_string(kRequiredSectors) + ")"},
      // Smaller than the metadata area: no usable sectors at all.
      {2, nqn(7), grpc::StatusCode::FAILED_PRECONDITION,
       "New device " + nqn(7) + " is too small (0 < " + std::to_string(kRequiredSectors) + ")"},
      // A drive the driver holds has left the inventory.
      {2, nqn(2), grpc::StatusCode::NOT_FOUND, "Not found device guid " + nqn(2)},
      // The member's state is looked at only after the new device passed.
      {1, nqn(3), grpc::StatusCode::FAILED_PRECONDITION, "PD1 not in FAILED|OFFLINE|MISSING state"},
  };
  // A replacement deletes the old PD before it creates the new one, so a refusal must come before
  // that first step; equal snapshots show that it did.
  const Snapshot before = snapshot();
  const auto members = member_guids();
  const uint64_t version = kicks();
  for (auto& r : rows) {
    auto s = replace(r.old_id, r.dev);
    EXPECT_EQ(s.error_code(), r.code) << r.text;
    EXPECT_EQ(s.error_message(), r.text);
  }
  // A group that cannot serve I/O has nothing to rebuild onto.
  const auto state = dg0()->state;
  // Set by hand because PD2 and nvme3 would otherwise qualify, leaving the group's state as the
  // sole reason to refuse. It is put back right after the call.
  dg0()->state = jvapi::DGS_OFFLINE;
  auto s = replace(2, nqn(3));
  dg0()->state = state;
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "DG0 not active; Replacing PD of it does not make sense.");

  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(member_guids(), members);
  EXPECT_EQ(kicks(), version);
}

// The new drive (exactly large enough) takes the offline member's id, unique id and slot, and
// the group is relaunched to rebuild onto it.
TEST_F(PdOpsTest, ReplaceAnOfflineMember) {
  start();
  const uint64_t version = kicks();
  LogCapture log;
  // nvme5 has exactly 24000 usable sectors, so equality with the required size is enough. The
  // trailing blank is cut as in creation.
  auto s = replace(2, nqn(5) + " ");
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(log.has("info PD2: Replace with " + nqn(5) + " successfully"));

  auto fresh = pd(nqn(5));
  EXPECT_EQ(fresh->pd_id, 2);
  EXPECT_EQ(fresh->uuid, 0x5002u);
  EXPECT_EQ(fresh->dg_id, 0);
  EXPECT_EQ(fresh->state, jvapi::PDS_REBUILD);
  EXPECT_EQ(member_guids(), (std::vector<std::string>{nqn(0), nqn(5)}));
  // The old drive leaves the service entirely and its controller is released; it does not become a
  // free PD.
  EXPECT_FALSE(service->physical_drives().contains(nqn(1)));
  EXPECT_GT(kicks(), version);
  EXPECT_TRUE(bound(5));
  EXPECT_FALSE(bound(1));

  const jvapi::JolvoConfig file = saved();
  auto& rec = file.pd_map_v3().at(2);
  EXPECT_EQ(rec.guid(), nqn(5));
  EXPECT_EQ(rec.uuid(), 0x5002u);
  EXPECT_EQ(rec.dg_id(), 0);
  EXPECT_TRUE(rec.flags() & jvapi::PDF_USED);
  // The old record kept metadata and so does the new one, which is why the metadata area counts in
  // the size check.
  EXPECT_FALSE(rec.flags() & jvapi::PDF_NO_METADATA);
  EXPECT_EQ(file.dg_map().at(0).physical_drives_map().at(1), nqn(5));
  EXPECT_EQ(file.dg_map().at(0).physical_drives_map().at(0), nqn(0));
  // For the log a replacement is one deletion and one creation, both under PD2.
  EXPECT_EQ(count_events(10008, 2), 1u);
  EXPECT_EQ(count_events(10007, 2), 1u);
}

// The new drive comes up missing: the old PD is back in its slot under its id and unique id, and
// the answer is the creation's own.
TEST_F(PdOpsTest, ReplaceFailingAtCreationRecoversTheOldMember) {
  start();
  // The failure comes after the old PD has been removed, so the service has to create the old
  // drive again and not merely leave it alone.
  sim::faults().add(query_fails_for(nqn(4)));
  LogCapture log;
  auto s = replace(2, nqn(4));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "Failed to create PD with \"" + nqn(4) + "\"");
  EXPECT_TRUE(log.has("error PDReplace: Replace failed, trying to recover previous PD " + nqn(1)));

  EXPECT_FALSE(service->physical_drives().contains(nqn(4)));
  auto old = pd(nqn(1));
  EXPECT_EQ(old->pd_id, 2);
  EXPECT_EQ(old->uuid, 0x5002u);
  EXPECT_EQ(old->dg_id, 0);
  // The old drive must be back at index 1, not appended or left out.
  EXPECT_EQ(member_guids(), (std::vector<std::string>{nqn(0), nqn(1)}));
  EXPECT_TRUE(bound(1));
  EXPECT_FALSE(bound(4));
  // The driver's note for the old drive names group 0, the group it was returned to.
  EXPECT_EQ(driver->replaced_dg(nqn(1)), std::optional<uint32_t>(0));

  const jvapi::JolvoConfig file = saved();
  auto& rec = file.pd_map_v3().at(2);
  EXPECT_EQ(rec.guid(), nqn(1));
  EXPECT_EQ(rec.uuid(), 0x5002u);
  EXPECT_EQ(rec.dg_id(), 0);
  EXPECT_EQ(file.dg_map().at(0).physical_drives_map().at(1), nqn(1));
  for (auto& [id, r] : file.pd_map_v3()) EXPECT_NE(r.guid(), nqn(4));
}

// The new drive joins, then fails a step of its attach: it stays the member in the old slot,
// missing and out of service. The run that follows must not see it as a live member (it has no
// queue pairs), and its doorbell goes once that run ends.
TEST_F(PdOpsTest, ReplaceWhoseNewDriveFailsItsAttachLeavesItMissingInTheSlot) {
  // Builds a rule that fails the nth call of one driver command. Counting is needed because a
  // reset happens twice on this path: once on joining the group and once before the run.
  auto on = [](uint32_t code, uint32_t nth) {
    return sim::FaultRule{
        .fn = "KernelDriver", .match = [code](const sim::CallInfo& c) { return c.code == code; }, .nth = nth};
  };
  struct Row {
    const char* step;
    sim::FaultRule rule;
  } rows[] = {
      {"its reset as it joins the group", on(IOCTL_PCI_NVME_RESET, 1)},
      {"its disable before the run", on(IOCTL_PCI_NVME_CTRLER_DISABLE, 1)},
      {"its reset before the run", on(IOCTL_PCI_NVME_RESET, 2)},
  };
  start();
  // Baseline from before the first replacement. Each row must return to it, so a mapping left
  // behind in one row would show.
  const size_t mapped = access().gpu()->mapped_count();
  // Each row replaces the drive the row before put in, so each needs a device of its own.
  const int devices[] = {5, 3, 4};
  int i = 0;
  for (auto& row : rows) {
    SCOPED_TRACE(row.step);
    const std::string guid = nqn(devices[i++]);
    // Clears the journal so that the GPU entries checked below belong to this row.
    sim::clear_journals();
    LogCapture log;
    const int rule = sim::faults().add(row.rule);
    auto s = replace(2, guid);
    // Proves that the intended step was reached and failed once; without it a rule that never
    // matched would go unnoticed. It is read before the rules are cleared.
    ASSERT_EQ(sim::faults().fired(rule), 1);
    sim::faults().clear();
    // The replacement still counts as done: the new drive owns the slot, and its failure shows as
    // a missing member, not as an error status.
    ASSERT_TRUE(s.ok()) << s.error_message();

    auto fresh = pd(guid);
    EXPECT_EQ(fresh->pd_id, 2);
    EXPECT_EQ(fresh->state, jvapi::PDS_MISSING);
    // Out of service means that it holds no driver number any more.
    EXPECT_EQ(fresh->drive_number, -1);
    EXPECT_EQ(member_guids(), (std::vector<std::string>{nqn(0), guid}));
    EXPECT_EQ(saved().dg_map().at(0).physical_drives_map().at(1), guid);

    // The raw bytes of group 0 as the running kernels see it. At offsets 40 and 41 the second
    // member must show 0xFF and the missing state, in place of a live drive.
    const uint8_t* running = service->ipc_page()->dg_current[0];
    ASSERT_EQ(running[4], 2);
    EXPECT_EQ(running[32 + 8], 0xFF);
    EXPECT_EQ(running[32 + 8 + 1], jvapi::PDS_MISSING);
    // A kernel that tried to use the member would hit its absent queue pairs and leave such an
    // entry.
    for (auto& e : sim::journal("gpu").entries()) EXPECT_FALSE(e.what.starts_with("queue set-up fault")) << e.what;
    EXPECT_FALSE(log.has("Launch primary grid Error"));

    // Called under the service mutex. This further kick lets the thread finish with the earlier
    // run, after which the dropped drive's doorbell can be unmapped.
    access().locked([&] { service->kick_gpu_thread(false); });
    EXPECT_EQ(access().gpu()->mapped_count(), mapped);
  }
}

}  // namespace

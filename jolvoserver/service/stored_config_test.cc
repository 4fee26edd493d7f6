// The stored configuration across starts: its file and the UUID its drive copies carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "jolvoserver/persistence/unique_id.h"
#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/words.h"
#include "jolvoserver/service/testing/dg_machine.h"
#include "jolvoserver/storage/nvme_pci_drive.h"
#include "metadata/meta_header.h"
#include "port/sim/opal_tper.h"
#include "port/sim/storage_devices.h"

namespace {

class StoredConfigTest : public DgMachineTest {
 protected:
  using DgMachineTest::DgMachineTest;
  static std::string nvme_path(int i) {
    return sim::StorageDevices::nvme_disk_interface(sim::Machine::get().section("nvme")[i]);
  }
  // PDs 0 and 1 on NVMe controllers 0 and 1, with metadata, in a RAID1 DG0.
  void build_mirror() {
    start();
    jvapi::PhysicalDriveCreateParameter p;
    for (int i : {0, 1}) p.add_nvme_devs(nvme_path(i)), p.add_pd_ids(i);
    jvapi::PhysicalDriveCreateReply pd_reply;
    ASSERT_TRUE(service->PhysicalDriveCreate(nullptr, &p, &pd_reply).ok());
    jvapi::DriveGroupCreateRequest r;
    r.set_mode(jvapi::DGM_RAID1);
    r.add_pd_ids(0), r.add_pd_ids(1);
    jvapi::DriveGroupCreateReply dg_reply;
    ASSERT_TRUE(service->DriveGroupCreate(nullptr, &r, &dg_reply).ok());
    expect_mirror_online();
  }
  grpc::Status edit_sed(const std::vector<std::string>& guids, size_t key_length) {
    jvapi::ConfigEditRequest r;
    r.set_type(jvapi::CT_SED);
    for (auto& guid : guids)
      (*(*r.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = std::string(key_length, 'k');
    jvapi::ConfigEditReply reply;
    return service->ConfigEdit(nullptr, &r, &reply);
  }
  grpc::Status edit_sed(int keys, size_t key_length, const std::string& prefix = "nqn.test:") {
    std::vector<std::string> guids;
    for (int i = 0; i < keys; ++i) guids.push_back(prefix + std::to_string(i));
    return edit_sed(guids, key_length);
  }
  // The stored events of one type, oldest first.
  std::vector<EventRecord> events_of(uint64_t type) const {
    std::vector<EventRecord> list, out;
    if (event_log) event_log->list_events(0, ~uint64_t{0} >> 1, 0, list);
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), [type](auto& e) { return static_cast<uint64_t>(e.event_type) == type; });
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return out;
  }
  void expect_mirror_online() {
    for (int id : {0, 1}) {
      ASSERT_NE(pd(id), nullptr) << id;
      EXPECT_EQ(pd(id)->state, jvapi::PDS_ONLINE) << id;
    }
    ASSERT_TRUE(access().dgs().contains(0));
    EXPECT_EQ(access().dgs().at(0)->state, jvapi::DGS_OPTIMAL);
  }
};

// A file of layout 3 written without a UUID, whose drives' headers carry none either (as a
// server that saved such a file left them).
TEST_F(StoredConfigTest, AConfigurationWithoutAUuidKeepsItsDrivesAcrossStarts) {
  build_mirror();
  msg().set_uuid_low(0), msg().set_uuid_high(0);
  access().locked([&] { ASSERT_EQ(service->save_config(), 0); });
  service->stop();
  jvapi::JolvoConfig file = saved();
  ASSERT_EQ(file.uuid_low(), 0u);
  file.set_config_ver(3);
  ASSERT_EQ(write_file_content(config_file_path(), file.SerializeAsString()), 0);

  uint64_t low = 0, high = 0;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    restart();
    EXPECT_FALSE(captured().has("error", "config UUID mismatch"));
    expect_mirror_online();
    EXPECT_NE(msg().uuid_low() | msg().uuid_high(), 0u);
    if (start == 1) {
      low = msg().uuid_low(), high = msg().uuid_high();
      EXPECT_EQ(saved().uuid_low(), low);  // in the file before any drive holds it
    }
    EXPECT_EQ(msg().uuid_low(), low);
    EXPECT_EQ(msg().uuid_high(), high);
  }
}

// A file whose UUID is gone (a hand edit, a damaged field, an old backup put back) over drives
// whose copies all carry the UUID it had: the start takes theirs, once, and the drives stay its.
TEST_F(StoredConfigTest, AFileWithoutItsUuidTakesTheOneItsDrivesShare) {
  build_mirror();
  const uint64_t low = msg().uuid_low(), high = msg().uuid_high();
  ASSERT_NE(low | high, 0u);
  for (uint32_t layout : {CURRENT_CONFIG_VER, 3u}) {
    SCOPED_TRACE(layout);
    service->stop();
    jvapi::JolvoConfig file = saved();
    file.set_uuid_low(0), file.set_uuid_high(0);
    file.set_config_ver(layout);
    ASSERT_EQ(write_file_content(config_file_path(), file.SerializeAsString()), 0);
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      restart();
      EXPECT_FALSE(captured().has("error", "config UUID mismatch"));
      EXPECT_EQ(captured().has("warning", "Config has no UUID; adopted " + uuid_string(low, high)), start == 1);
      expect_mirror_online();
      EXPECT_EQ(msg().uuid_low(), low);
      EXPECT_EQ(msg().uuid_high(), high);
      EXPECT_EQ(saved().uuid_low(), low);
    }
  }
}

// A file without its UUID over drives that do not agree on one: a drive of another machine, the
// only one whose header can be read, or beside one of ours, gives no UUID; the drawn one stays.
TEST_F(StoredConfigTest, AFileWithoutItsUuidTakesNoneFromAForeignOrLoneHeader) {
  build_mirror();
  const uint64_t low = msg().uuid_low(), high = msg().uuid_high();
  const uint64_t area[2] = {pd(0)->sects * 512, pd(1)->sects * 512};
  const uint64_t other_low = 0x0BADC0FFEE0DDF00ull, other_high = 0x1234567812345678ull;
  const std::string ours = read_image(0, area[0], kMetaHeaderSize);
  struct Case {
    const char* name;
    bool wipe_pd0;  // else PD0 keeps its own header
    std::string line;
  } const cases[] = {
      {"the foreign header is the only one", true, "1 of the 2 drives that hold a copy gave a header"},
      {"a foreign header beside ours", false,
       "the drives' headers disagree (" + uuid_string(low, high) + " and " + uuid_string(other_low, other_high) + ")"},
  };
  service->stop();
  const jvapi::JolvoConfig pristine = saved();  // each case starts from the mirror as it was
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != cases[0].name) service->stop();
    jvapi::JolvoConfig file = pristine;
    file.set_uuid_low(0), file.set_uuid_high(0);
    ASSERT_EQ(write_file_content(config_file_path(), file.SerializeAsString()), 0);
    // PD1 holds another machine's whole copy; PD0 none, or its own.
    jvapi::JolvoConfig foreign = file;
    foreign.set_uuid_low(other_low), foreign.set_uuid_high(other_high);
    const std::string copy = foreign.SerializeAsString();
    const MetaHeaderBytes h = build_meta_header(
        other_low, other_high, 1700000000, {reinterpret_cast<const uint8_t*>(copy.data()), copy.size()});
    write_image(1, area[1], std::string(reinterpret_cast<const char*>(h.data()), h.size()) + copy);
    write_image(0, area[0], c.wipe_pd0 ? std::string(kMetaHeaderSize, '\0') : ours);

    restart();
    EXPECT_FALSE(captured().has("warning", "adopted")) << c.name;
    const std::string drawn = uuid_string(msg().uuid_low(), msg().uuid_high());
    EXPECT_TRUE(captured().has("warning", "Config has no UUID; keeping the drawn " + drawn + ": " + c.line))
        << testing::PrintToString(captured().lines());
    EXPECT_NE(std::pair(msg().uuid_low(), msg().uuid_high()), std::pair(other_low, other_high));
    EXPECT_NE(std::pair(saved().uuid_low(), saved().uuid_high()), std::pair(other_low, other_high));
    EXPECT_NE(msg().uuid_low() | msg().uuid_high(), 0u);
  }
}

// A file of a server older than 1.2.3-0 gets its groups marked dirty at load, as that server may
// have stopped with writes under way; a level without redundancy has nothing to bring into step
// and is left as it was. The fixture loads the file as the server does.
TEST_F(StoredConfigTest, AnOldServersFileMarksOnlyRedundantGroupsDirty) {
  jvapi::JolvoConfig old = msg();
  old.set_jolvo_ver(pack_version(1, 2, 2, 100));
  struct Group {
    jvapi::DriveGroupMode mode;
    std::vector<int> controllers;
    uint32_t flags;  // after the load
  } const groups[] = {{jvapi::DGM_RAID0, {0, 1}, 0}, {jvapi::DGM_RAID1, {2, 3}, jvapi::DGF_DIRTY}};
  for (int dg_id = 0; dg_id < 2; ++dg_id) {
    auto& dg = (*old.mutable_dg_map())[dg_id];
    dg.set_dg_id(dg_id);
    dg.set_mode(groups[dg_id].mode);
    for (int c : groups[dg_id].controllers) {
      auto& pd = (*old.mutable_pd_map_v3())[c];
      pd.set_pd_id(c), pd.set_dg_id(dg_id), pd.set_guid(nqn(c));
      pd.set_pd_type(jvapi::PDT_NVME_PCI), pd.set_flags(jvapi::PDF_USED);
      (*dg.mutable_physical_drives_map())[dg.physical_drives_map_size()] = nqn(c);
    }
  }
  ASSERT_EQ(write_file_content(config_file_path(), old.SerializeAsString()), 0);
  reload_service();
  for (int dg_id = 0; dg_id < 2; ++dg_id) {
    SCOPED_TRACE(jvapi::DriveGroupMode_Name(groups[dg_id].mode));
    EXPECT_EQ(msg().dg_map().at(dg_id).flags(), groups[dg_id].flags);
    EXPECT_EQ(saved().dg_map().at(dg_id).flags(), groups[dg_id].flags);
  }
  EXPECT_EQ(saved().jolvo_ver(), static_cast<uint64_t>(parse_running_version()));
}

// An installer may lay down an empty file, and one emptied by accident leaves the configuration
// only on the drives: either way the file stays empty until a change has to be saved.
TEST_F(StoredConfigTest, AnEmptyFileIsKeptUntilAChangeIsSaved) {
  ASSERT_EQ(write_file_content(config_file_path(), ""), 0);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    service.reset();
    config.reset();
    {
      LogCapture log;
      config = load_product_config();
      ASSERT_NE(config, nullptr);
      EXPECT_TRUE(log.has("error", "is empty: starting with no configuration; \"jolvoctl restore config\""));
    }
    EXPECT_TRUE(msg().dg_map().empty());
    make_service();
    start();
    service->stop();
    EXPECT_EQ(read_host_file(config_file_path()), "");
  }
  make_service();
  start();
  jvapi::PhysicalDriveCreateParameter p;
  p.add_nvme_devs(nvme_path(0)), p.add_pd_ids(-1);
  jvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(service->PhysicalDriveCreate(nullptr, &p, &reply).ok());
  const jvapi::JolvoConfig file = saved();
  ASSERT_EQ(file.pd_map_v3_size(), 1);
  EXPECT_EQ(file.uuid_low(), msg().uuid_low());
  EXPECT_EQ(file.config_ver(), CURRENT_CONFIG_VER);
}

// Every drive holds the whole configuration in a region of 2 MiB: a change past it is refused
// before anything is stored, and a request carries a bounded number of keys.
TEST_F(StoredConfigTest, ChangesPastTheMetadataRegionAreRefused) {
  build_mirror();
  struct Case {
    const char* name;
    int keys;
    size_t key_length;
    grpc::StatusCode code;
    const char* message;
  } const cases[] = {
      {"8000 short keys", 8000, 16, grpc::StatusCode::RESOURCE_EXHAUSTED, "Too many SED keys in one request: 8000"},
      {"keys past the region", 100, 24 * 1024, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "The configuration would exceed the metadata region of 2097152 bytes"},
      {"one key past the region", 1, 3 << 20, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "The configuration would exceed the metadata region of 2097152 bytes"},
      {"keys that fit", 200, 64, grpc::StatusCode::OK, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const jvapi::JolvoConfig memory = msg();
    const std::string file = read_host_file(config_file_path());
    grpc::Status st = edit_sed(c.keys, c.key_length);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_NE(st.error_message().find(c.message), std::string::npos) << st.error_message();
    if (c.code != grpc::StatusCode::OK) {
      EXPECT_TRUE(same(msg(), memory)) << diff(msg(), memory);
      EXPECT_TRUE(read_host_file(config_file_path()) == file);  // not printed: megabytes
    } else {
      EXPECT_EQ(saved().sed_conf().key_map_size(), c.keys);
    }
  }
  // The drives hold the last configuration that was stored.
  EXPECT_FALSE(captured().has("error", "exceeds the metadata region"));
  restart();
  expect_mirror_online();
  EXPECT_EQ(msg().sed_conf().key_map_size(), 200);
}

// A self-encrypting drive in no DG that locked while the server runs (its power lost alone): the
// file is saved but its copy is not. Said once, naming the drive, until its copy is written again.
class LockedDriveCopyTest : public StoredConfigTest {
 protected:
  LockedDriveCopyTest() : StoredConfigTest(machine_with_sed()) {}
  static sim::MachineBuilder machine_with_sed() {
    auto b = sim::MachineBuilder::default_machine();
    sim::set_sed(b.state(), "nvme2", {.locked = false, .key = std::string(16, 'k')});
    return b;
  }
  // PD2 in no DG, its key stored, locked by a power loss of its own: the next save's copy to it
  // fails, and the event names it.
  // PD2 made of the self-encrypting drive beside a mirror of PD0-1, its key stored.
  void make_keyed_pd2() {
    build_mirror();
    ASSERT_TRUE(edit_sed({nqn(2)}, 16).ok());
    jvapi::PhysicalDriveCreateParameter p;
    p.add_nvme_devs(nvme_path(2)), p.add_pd_ids(2);
    jvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(service->PhysicalDriveCreate(nullptr, &p, &reply).ok());
  }
  void make_locked_drive_fail_its_copy() {
    ASSERT_NO_FATAL_FAILURE(make_keyed_pd2());
    sim::opal_tper("nvme2")->power_cycle();
    ASSERT_TRUE(edit_sed(1, 16, "a").ok());
    const auto failed = events_of(40017);
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(failed[0].keys.at("drives"), "Physical Drive 2");
    ASSERT_TRUE(events_of(40018).empty());
  }
  // The epoch of PD `pd_id`'s copy, as the server reads it back; 0 when it cannot be read.
  uint64_t copy_epoch(int pd_id) {
    uint64_t epoch = 0;
    access().locked([&] {
      PhysicalDrivePtr drive = pd(pd_id);
      MetaHeaderBytes header{};
      if (!drive || drive->read_metadata(META_REGION_HEADER, header.data(), kMetaHeaderSize) != 0) return;
      const JolvoMetaHeader h = decode_meta_header(header);
      std::string copy(h.JolvoConfSize, '\0');
      jvapi::JolvoConfig m;
      if (drive->read_metadata(META_REGION_CONFIG, copy.data(), h.JolvoConfSize) == 0 && m.ParseFromString(copy))
        epoch = m.config_epoch();
    });
    return epoch;
  }
};

TEST_F(LockedDriveCopyTest, TheEventNamesTheDriveAndClosesWhenItsCopyIsWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(make_keyed_pd2());
  ASSERT_EQ(pd(2)->dg_id, -1);
  ASSERT_EQ(copy_epoch(2), msg().config_epoch());

  sim::opal_tper("nvme2")->power_cycle();
  ASSERT_TRUE(sim::opal_tper("nvme2")->data_locked());
  ASSERT_TRUE(edit_sed(1, 16, "a").ok());
  ASSERT_TRUE(edit_sed(1, 16, "b").ok());
  EXPECT_EQ(saved().config_epoch(), msg().config_epoch());  // the file holds every change
  EXPECT_EQ(copy_epoch(0), msg().config_epoch());
  EXPECT_TRUE(events_of(40013).empty());
  const auto failed = events_of(40017);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].keys.at("drives"), "Physical Drive 2");
  EXPECT_TRUE(captured().has("error", "The configuration copy could not be written to Physical Drive 2 (error -"));
  EXPECT_FALSE(captured().has("The configuration could not be saved"));
  EXPECT_TRUE(events_of(40018).empty());

  // Unlocked with its key, as the server does when the drive comes back: the next save writes
  // its copy, and closes the event once.
  access().locked([&] { ASSERT_EQ(dynamic_cast<NVMePCIDrive&>(*pd(2)).sed_unlock(), 0); });
  ASSERT_TRUE(edit_sed(1, 16, "c").ok());
  ASSERT_TRUE(edit_sed(1, 16, "d").ok());
  EXPECT_EQ(copy_epoch(2), msg().config_epoch());
  EXPECT_EQ(events_of(40018).size(), 1u);
  EXPECT_EQ(events_of(40017).size(), 1u);
  EXPECT_TRUE(captured().has("info", "The configuration copies have been written to the drives again."));

  // Locked again: a new event, which names the drive again.
  sim::opal_tper("nvme2")->power_cycle();
  ASSERT_TRUE(edit_sed(1, 16, "e").ok());
  EXPECT_EQ(events_of(40017).size(), 2u);
  EXPECT_TRUE(events_of(40013).empty());
}

// The failure left open at a stop is open after the restart: the start's save writes the drive's
// copy, unlocked with its key, and closes it once; the next start finds it closed.
TEST_F(LockedDriveCopyTest, AnOpenCopyFailureOutlivesARestart) {
  make_locked_drive_fail_its_copy();
  restart();
  EXPECT_TRUE(captured().has("info", "The configuration copies are still missing on Physical Drive 2 since the last run"));
  EXPECT_EQ(copy_epoch(2), msg().config_epoch());
  EXPECT_EQ(events_of(40018).size(), 1u);
  EXPECT_EQ(events_of(40017).size(), 1u);
  ASSERT_TRUE(edit_sed(1, 16, "b").ok());
  restart();
  ASSERT_TRUE(edit_sed(1, 16, "c").ok());
  EXPECT_EQ(events_of(40018).size(), 1u);
  EXPECT_EQ(events_of(40017).size(), 1u);
  EXPECT_FALSE(captured().has("are still missing"));
}

// The locked drive's failed copy takes it offline; a save that skips it writes no copy to it,
// so the event stays open until it is no PD any more.
TEST_F(LockedDriveCopyTest, ADriveThatASaveSkipsKeepsTheEventOpenUntilItIsDeleted) {
  make_locked_drive_fail_its_copy();
  access().run_passes();
  ASSERT_FALSE(is_pd_state_usable(pd(2)->state)) << pd_state_to_string(pd(2)->state);
  ASSERT_TRUE(edit_sed(1, 16, "b").ok());
  ASSERT_TRUE(edit_sed(1, 16, "c").ok());
  EXPECT_EQ(copy_epoch(0), msg().config_epoch());
  EXPECT_TRUE(events_of(40018).empty());
  EXPECT_EQ(events_of(40017).size(), 1u);

  jvapi::PhysicalDriveDeleteParameter p;
  p.add_pd_ids(2);
  jvapi::PhysicalDriveDeleteReply reply;
  ASSERT_TRUE(service->PhysicalDriveDelete(nullptr, &p, &reply).ok());
  ASSERT_EQ(reply.failed_pds_size(), 0);
  EXPECT_EQ(events_of(40018).size(), 1u);
  ASSERT_TRUE(edit_sed(1, 16, "d").ok());
  EXPECT_EQ(events_of(40018).size(), 1u);
  EXPECT_EQ(events_of(40017).size(), 1u);
}

// Pulled while locked and put back, the drive is unlocked with its key: the copies it refused
// while locked do not mark it offline, and its next copy closes the event.
TEST_F(LockedDriveCopyTest, ADriveBackAndUnlockedIsNotMarkedOfflineForTheCopiesItRefusedWhileLocked) {
  make_locked_drive_fail_its_copy();
  sim::storage_devices().pull("nvme2");
  std::thread([&] { service->handle_driver_event(1, nqn(2)); }).join();
  ASSERT_EQ(pd(2)->state, jvapi::PDS_MISSING);
  sim::storage_devices().insert("nvme2");
  std::thread([&] { service->handle_driver_event(0, nqn(2)); }).join();
  ASSERT_FALSE(sim::opal_tper("nvme2")->data_locked());
  ASSERT_EQ(pd(2)->state, jvapi::PDS_UNCONFIGURED_GOOD);

  access().run_passes();
  EXPECT_EQ(pd(2)->state, jvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_FALSE(captured().has("Failed to internal IO to PD2; mark offline"));
  ASSERT_TRUE(edit_sed(1, 16, "b").ok());
  EXPECT_EQ(copy_epoch(2), msg().config_epoch());
  EXPECT_EQ(events_of(40018).size(), 1u);
  EXPECT_EQ(events_of(40017).size(), 1u);
}

// A key stored for a drive that is not self-encrypting is not used: the drive stays in its
// group, which stays whole.
TEST_F(StoredConfigTest, KeysForDrivesWithoutLockingLeaveTheirGroupWhole) {
  auto& dg = add_dg(0, {0, 1, 2}, 1);
  dg.set_mode(jvapi::DGM_RAID5);
  for (int i : {0, 1, 2}) {
    nvme_pd(i, i);
    auto& r = msg().mutable_pd_map_v3()->at(i);
    r.set_dg_id(0), r.set_flags(r.flags() | jvapi::PDF_USED);
    (*dg.mutable_physical_drives_map())[i] = nqn(i);
  }
  for (int i : {0, 1}) ASSERT_EQ(config->set_sed_key(nqn(i), 0, "never-used"), 0);
  start();
  for (int i : {0, 1}) {
    EXPECT_TRUE(captured().has("warning", "the SED key stored for " + nqn(i) + " is not used")) << i;
    EXPECT_FALSE(captured().has(nqn(i) + ": SED unlock failed")) << i;
  }
  for (int i : {0, 1, 2}) EXPECT_EQ(pd(i)->state, jvapi::PDS_ONLINE) << i;
  EXPECT_EQ(access().dgs().at(0)->state, jvapi::DGS_OPTIMAL);
  EXPECT_TRUE(driver->vd_exists(vd_key(0, 0)));

  // A new key for such a drive is refused; one for a drive not present is taken as before.
  grpc::Status st = edit_sed({"nqn.absent:0", nqn(2)}, 16);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "PD2 (" + nqn(2) + ") has no locking feature; no SED key stored");
  EXPECT_FALSE(config->has_sed_key(nqn(2), 0));
  EXPECT_FALSE(config->has_sed_key("nqn.absent:0", 0));
  EXPECT_TRUE(edit_sed({"nqn.absent:0"}, 16).ok());
}

}  // namespace

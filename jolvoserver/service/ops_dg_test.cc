/*
 * Tests creating, deleting and editing drive groups through the service's request handlers, with
 * simulated drives and a simulated driver beneath. Each test writes a configuration, starts the
 * service, sends requests and then compares several views of the outcome: the configuration in
 * memory and on file, the driver, the staged descriptors, the events and the count of kernel
 * relaunches. Refused requests are checked by taking a snapshot before and comparing it after,
 * since they must leave no trace. The tests build on the order of their steps, as ids, flags and
 * spares carry over from one request to the next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "jolvoserver/platform/driver_commands.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/dg_machine.h"
#include "jolvoserver/storage/raid_levels.h"

namespace {

// The code is captured by value because the rule is stored and matched later, after this function
// has returned.
sim::FaultRule on_command(uint32_t code) {
  return {.fn = "KernelDriver", .match = [code](const sim::CallInfo& c) { return c.code == code; }};
}

// Ids are passed on in the given order and with repeats, since the tests depend on both: the order
// decides the member slots, and a repeat must be refused.
jvapi::DriveGroupCreateRequest create_request(jvapi::DriveGroupMode mode, std::vector<uint32_t> pd_ids,
                                              jvapi::DriveGroupInitType init = jvapi::DGIT_DEFAULT) {
  jvapi::DriveGroupCreateRequest r;
  r.set_mode(mode);
  r.set_init_type(init);
  for (uint32_t id : pd_ids) r.add_pd_ids(id);
  return r;
}

// NVMe PDs 0-5 on controllers 0-5 (PD 5 a spare of DG0), simulated-drive DG0 over PDs 10 and 11
// and DG1 over 12 and 13 with two VDs, and a spare simulated drive PD 14.
class DriveGroupOpsTest : public DgMachineTest {
 protected:
  // Does not start the service, so a test can still add groups, flags or spares that must be there
  // at the start.
  void populate() {
    for (int i = 0; i < 6; ++i) nvme_pd(i, i);
    add_dg(0, {10, 11});
    add_dg(1, {12, 13}, 2);
    add_pd(14);
    spare(5, 0);
  }
  // Without a reply the answer goes to a local one, for tests that look at the status alone.
  grpc::Status create(const jvapi::DriveGroupCreateRequest& r, jvapi::DriveGroupCreateReply* reply = nullptr) {
    jvapi::DriveGroupCreateReply local;
    return service->DriveGroupCreate(nullptr, &r, reply ? reply : &local);
  }
  // The call itself must succeed even when ids are refused; refusals are returned in failed_dgs.
  jvapi::DriveGroupDeleteReply remove(std::vector<uint32_t> ids) {
    jvapi::DriveGroupDeleteRequest r;
    for (uint32_t id : ids) r.add_dg_ids(id);
    jvapi::DriveGroupDeleteReply reply;
    EXPECT_TRUE(service->DriveGroupDelete(nullptr, &r, &reply).ok());
    return reply;
  }
  grpc::Status edit(int dg_id, const std::string& attr, const std::string& val) {
    jvapi::DriveGroupEditRequest r;
    r.set_dg_id(dg_id);
    r.set_attr(attr);
    r.set_val(val);
    jvapi::DriveGroupEditReply reply;
    return service->DriveGroupEdit(nullptr, &r, &reply);
  }
  // What a refused request must leave as it was.
  struct Snapshot {
    // The live configuration and the saved one are kept apart, so a change made in memory but not
    // saved, or the reverse, is noticed.
    jvapi::JolvoConfig memory, file;
    std::vector<bool> driver_dgs;
    std::vector<std::string> staged;
    std::vector<int> states;  // of every PD and DG, with their flags and speeds
    // Goes up by one when the kernels are relaunched.
    uint64_t kicks;
    size_t events;
  };
  Snapshot snapshot() {
    pushed();
    Snapshot s{msg(), saved(), {}, {}, {}, kicks(), dg_events().size()};
    // Covers all slots, used or not, so a driver group or descriptor left in an empty slot is
    // caught too.
    for (int id = 0; id < kDgSlots; ++id) {
      s.driver_dgs.push_back(driver->dg_exists(id));
      const uint8_t* d = service->ipc_page()->dg_staged[id];
      // The length is given because a descriptor may contain zero bytes, which would end a plain C
      // string early.
      s.staged.emplace_back(reinterpret_cast<const char*>(d), kDgDescriptorSize);
    }
    // The values are put one after another without ids, so a drive or group that appears or
    // vanishes shifts the list and fails the comparison as well.
    for (auto& [guid, p] : service->physical_drives()) s.states.insert(s.states.end(), {p->state, int(p->flags)});
    for (auto& [id, dg] : access().dgs()) s.states.insert(s.states.end(), {dg->state, int(dg->flags), dg->rebuild_speed});
    return s;
  }
  // A group built and rolled back leaves its descriptor inactive (not blank) and no CC error
  // entry (none is no error either).
  static void normalise(jvapi::JolvoConfig& m) {
    auto& errors = *m.mutable_cc_conf()->mutable_dg_cc_error();
    // erase returns the next entry, so the loop must not advance after it. Entries with a true
    // value stay and still count as a difference.
    for (auto it = errors.begin(); it != errors.end();) it = it->second ? std::next(it) : errors.erase(it);
  }
  // Takes the snapshot by value because the rolled-back form edits it. Use rolled_back only when
  // the request got as far as building the group; the comparison is looser then.
  void expect_unchanged(Snapshot before, bool rolled_back = false) {
    Snapshot now = snapshot();
    if (rolled_back) {
      // Both sides are reduced in the same way, otherwise they could never be equal. Of each
      // descriptor only byte 4 is kept, so a leftover in its other bytes is accepted.
      for (auto* s : {&now, &before}) {
        normalise(s->memory);
        normalise(s->file);
        for (auto& d : s->staged) d = d.substr(4, 1);
      }
    }
    EXPECT_TRUE(same(now.memory, before.memory)) << diff(now.memory, before.memory);
    EXPECT_TRUE(same(now.file, before.file)) << diff(now.file, before.file);
    EXPECT_EQ(now.driver_dgs, before.driver_dgs);
    EXPECT_EQ(now.staged, before.staged);
    EXPECT_EQ(now.states, before.states);
    // A refused request must neither relaunch the kernels nor raise an event.
    EXPECT_EQ(now.kicks, before.kicks);
    EXPECT_EQ(now.events, before.events);
    EXPECT_TRUE(access().attach_pending().empty());
    EXPECT_TRUE(pushed().empty());
  }
};

TEST_F(DriveGroupOpsTest, CreateRefusalsChangeNothing) {
  populate();
  start();
  // A record whose drive is not open.
  nvme_pd(20, 7);
  (*msg().mutable_pd_map_v3())[20].set_guid("nqn.2014-08.org.example:absent");
  // Saved at once, so that memory and file both hold the extra record before the first snapshot.
  ASSERT_EQ(config->save(), 0);
  struct Case {
    const char* name;
    jvapi::DriveGroupCreateRequest request;
    grpc::StatusCode code;
    std::string text;
    std::function<void()> arrange;
  };
  const std::string pd10 = "PD10 guid " + fake_guid(10);
  // The count rows stop one short of what the mode test below accepts: RAID10 and RAID6 take four
  // drives and RAID5 three. The first row has two unknown ids and expects the earlier one, 21. The
  // repeated PD 0 would make up a count of three for RAID5, yet the repeat is what gets reported.
  std::vector<Case> cases = {
      {"unknown id, the first in request order", create_request(jvapi::DGM_RAID5, {0, 21, 22}),
       grpc::StatusCode::NOT_FOUND, "Failed to get PD21 guid"},
      {"record without a drive", create_request(jvapi::DGM_RAID1, {0, 20}), grpc::StatusCode::NOT_FOUND,
       "PD20 not in physical_drives"},
      {"a PD listed twice", create_request(jvapi::DGM_RAID5, {0, 1, 0}), grpc::StatusCode::INVALID_ARGUMENT,
       "PD0 listed twice"},
      {"RAID10 of 3", create_request(jvapi::DGM_RAID10, {0, 1, 2}), grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID10: 3"},
      {"RAID5 of 2", create_request(jvapi::DGM_RAID5, {0, 1}), grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID5: 2"},
      {"RAID6 of 3", create_request(jvapi::DGM_RAID6, {0, 1, 2}), grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID6: 3"},
      {"RAID0 of none", create_request(jvapi::DGM_RAID0, {}), grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID0: 0"},
      {"no mode", create_request(jvapi::DGM_UNKNOWN, {0, 1}), grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for UNKNOWN: 2"},
      {"a member of another DG", create_request(jvapi::DGM_RAID1, {0, 10}), grpc::StatusCode::FAILED_PRECONDITION,
       pd10 + " not in valid state: online"},
      {"a spare", create_request(jvapi::DGM_RAID1, {0, 5}), grpc::StatusCode::FAILED_PRECONDITION,
       "PD5 guid " + nqn(5) + " is hotspare"},
      {"a member that cannot be written", create_request(jvapi::DGM_RAID1, {0, 14}),
       grpc::StatusCode::FAILED_PRECONDITION, "Failed to clean PD GPT"},
      {"driver refusal", create_request(jvapi::DGM_RAID1, {0, 1}), grpc::StatusCode::UNAVAILABLE,
       "Failed to create DG2 in kernel module", [] { sim::faults().add(on_command(IOCTL_DG_CREATE)); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the fault is arranged, and anew for each row, so a row that leaves something
    // behind does not blur the next one.
    const Snapshot before = snapshot();
    if (c.arrange) c.arrange();
    LogCapture& log = captured();
    grpc::Status s = create(c.request);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_TRUE(log.has("error CreateDG: " + c.text));
    // UNAVAILABLE comes from the driver, after the group has been built. The other refusals must
    // come before any change and get the strict comparison.
    expect_unchanged(before, c.code == grpc::StatusCode::UNAVAILABLE);
    // Takes the driver fault away, so that the create after the loop can succeed.
    sim::faults().clear();
  }
  // After the driver's refusal the same drives form the group.
  jvapi::DriveGroupCreateReply reply;
  ASSERT_TRUE(create(create_request(jvapi::DGM_RAID1, {0, 1}), &reply).ok());
  // DG0 and DG1 are in use, so 2 shows that the failed attempt did not use up the id.
  EXPECT_EQ(reply.dg_id(), 2);
}

TEST_F(DriveGroupOpsTest, WithFourGroupsEveryCreateIsRefusedFirst) {
  populate();
  add_dg(2, {15, 16});
  add_dg(3, {17, 18});
  start();
  const Snapshot before = snapshot();
  LogCapture& log = captured();
  // The second request also names an unknown drive, PD 25. Getting the same answer shows that the
  // group limit is tested before the drives are looked up.
  for (const auto& r : {create_request(jvapi::DGM_RAID1, {0, 1}), create_request(jvapi::DGM_RAID1, {0, 25})}) {
    grpc::Status s = create(r);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(s.error_message(), "Only support four DGs currently");
  }
  // This refusal is not logged with the prefix that the others use.
  EXPECT_FALSE(log.has("CreateDG: "));
  expect_unchanged(before);
}

TEST_F(DriveGroupOpsTest, EachModeCleansItsMembersAndStartsInTheDriver) {
  for (int i = 0; i < 4; ++i) nvme_pd(i, i);
  start();
  struct Case {
    jvapi::DriveGroupMode mode;
    std::vector<uint32_t> pd_ids;
    uint64_t halves;  // drives' worth of data, in half drives (a RAID10 member holds half of one)
  };
  // Halves count usable data: RAID5 over three drives stores two drives' worth, so 4, and RAID6
  // over four also stores two. The RAID5 ids are out of order on purpose, to show that slots
  // follow the request.
  const std::vector<Case> cases = {
      {jvapi::DGM_RAID0, {0, 1}, 4}, {jvapi::DGM_RAID1, {0, 1}, 2},    {jvapi::DGM_RAID10, {0, 1, 2, 3}, 4},
      {jvapi::DGM_RAID5, {2, 0, 1}, 4}, {jvapi::DGM_RAID6, {0, 1, 2, 3}, 4},
  };
  const std::string mark(4096, '\x5A');
  for (const auto& c : cases) {
    SCOPED_TRACE(dg_mode_to_string(c.mode));
    uint64_t smallest = ~uint64_t{0};
    for (uint32_t id : c.pd_ids) {
      // The smallest member sets the capacity of the group, so the expected block count is worked
      // out from it.
      smallest = std::min(smallest, pd(id)->sects);
      write_image(id, 0, mark);
      // The second place that must be cleaned, 131064 sectors past the drive's sects. It is read
      // back below with the same expression, so sects must not change during the create.
      write_image(id, (pd(id)->sects + 131064) * 512, mark);
      write_image(id, 4096, mark);  // beyond the cleaned head
    }
    const uint64_t epoch = msg().config_epoch(), version = kicks();
    LogCapture& log = captured();
    jvapi::DriveGroupCreateReply reply;
    // A background initialisation leaves the members' data alone (no deallocation).
    ASSERT_TRUE(create(create_request(c.mode, c.pd_ids, jvapi::DGIT_BACKGROUND), &reply).ok());
    // 0 in each round, because the group is deleted at the end of the round before.
    ASSERT_EQ(reply.dg_id(), 0);
    EXPECT_TRUE(driver->dg_exists(0));
    EXPECT_GT(kicks(), version);
    for (size_t i = 0; i < c.pd_ids.size(); ++i) {
      const uint32_t id = c.pd_ids[i];
      EXPECT_EQ(read_image(id, 0, 4096), std::string(4096, '\0')) << id;
      EXPECT_EQ(read_image(id, (pd(id)->sects + 131064) * 512, 4096), std::string(4096, '\0')) << id;
      // The cleaning must stop after the first 4096 bytes; wiping more would break this check.
      EXPECT_EQ(read_image(id, 4096, 4096), mark) << id;
      EXPECT_EQ(pd(id)->dg_id, 0);
      EXPECT_TRUE(log.has(fmt::format("info Binding PD{} -> DG0", id)));
      EXPECT_TRUE(log.has(fmt::format("debug Create DG disk[{}] with guid: {}", i, nqn(id))));
    }
    const jvapi::JolvoConfig file = saved();
    EXPECT_GT(file.config_epoch(), epoch);
    ASSERT_TRUE(file.dg_map().contains(0));
    const auto& dg = file.dg_map().at(0);
    EXPECT_EQ(dg.mode(), c.mode);
    EXPECT_EQ(dg.uuid(), reply.dg_uuid());
    EXPECT_NE(reply.dg_uuid(), 0u);
    // A block is 8 sectors. RAID10 halves each member and rounds down before adding up, the others
    // round once: with a smallest drive of 1000 sectors, RAID10 over four gives 4 * 62 = 248
    // blocks, and RAID5 over three gives 125 * 4 / 2 = 250.
    EXPECT_EQ(dg.block_num(), c.mode == jvapi::DGM_RAID10 ? c.pd_ids.size() * (smallest / 16)
                                                          : smallest / 8 * c.halves / 2);
    ASSERT_EQ(dg.physical_drives_map().size(), static_cast<int>(c.pd_ids.size()));
    for (size_t i = 0; i < c.pd_ids.size(); ++i) {
      // Slot i holds the i-th requested drive: for the RAID5 request slot 0 is PD 2.
      EXPECT_EQ(dg.physical_drives_map().at(static_cast<int>(i)), nqn(c.pd_ids[i]));
      EXPECT_EQ(file.pd_map_v3().at(c.pd_ids[i]).dg_id(), 0);
      EXPECT_TRUE(file.pd_map_v3().at(c.pd_ids[i]).flags() & jvapi::PDF_USED);
    }
    // The event carries the group id as text; 20009 is raised for a create and 20010 for a delete.
    EXPECT_EQ(dg_events().back(), std::make_pair(20009, std::string("0")));
    EXPECT_EQ(pushed(), all_kinds());
    EXPECT_EQ(access().dgs().at(0)->members.size(), c.pd_ids.size());
    // The drives can form the next group at once.
    EXPECT_TRUE(remove({0}).failed_dgs().empty());
    EXPECT_FALSE(driver->dg_exists(0));
  }
}

TEST_F(DriveGroupOpsTest, DeleteReportsRefusedIdsAndDeletesTheRest) {
  populate();
  start();
  const uint64_t epoch = msg().config_epoch(), version = kicks();
  // Empties what was pushed so far, so that the check after the delete sees that request alone.
  pushed();
  LogCapture& log = captured();
  // One group that can go, one that does not exist and one that still has two VDs. The deletable
  // one comes first and must go in spite of the others.
  auto reply = remove({0, 5, 1});
  EXPECT_EQ(pushed(), all_kinds());
  ASSERT_EQ(reply.failed_dgs_size(), 2);
  EXPECT_EQ(reply.failed_dgs(0).id(), 5u);
  // The codes are the gRPC status numbers: 5 is NOT_FOUND and 9 is FAILED_PRECONDITION. Failures
  // keep the order of the request.
  EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG5 not found");
  EXPECT_EQ(reply.failed_dgs(1).id(), 1u);
  EXPECT_EQ(reply.failed_dgs(1).code(), 9u);
  EXPECT_EQ(reply.failed_dgs(1).error_message(), "DG1 still has 2VD(s)");
  EXPECT_TRUE(log.has("warning DeleteDG: DG5 not found"));
  EXPECT_TRUE(log.has("warning DeleteDG: DG1 still has 2VD(s)"));

  EXPECT_FALSE(access().dgs().contains(0));
  EXPECT_FALSE(driver->dg_exists(0));
  EXPECT_TRUE(driver->dg_exists(1));
  // One relaunch for the whole request.
  EXPECT_EQ(kicks(), version + 1);
  const jvapi::JolvoConfig file = saved();
  EXPECT_GT(file.config_epoch(), epoch);
  EXPECT_FALSE(file.dg_map().contains(0));
  EXPECT_TRUE(file.dg_map().contains(1));
  for (int id : {10, 11}) {
    // The former members must be free both in memory and on file, or they would come back as
    // members after a restart.
    EXPECT_EQ(pd(id)->dg_id, -1);
    EXPECT_EQ(pd(id)->state, jvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(file.pd_map_v3().at(id).dg_id(), -1);
    EXPECT_EQ(file.pd_map_v3().at(id).flags() & jvapi::PDF_USED, 0u);
  }
  EXPECT_EQ(dg_events(), (std::vector<std::pair<int, std::string>>{{20010, "0"}}));

  // Only refusals, or nothing at all: no save, no relaunch.
  for (const auto& ids : {std::vector<uint32_t>{1, 0, 4000000000u}, std::vector<uint32_t>{}}) {
    const uint64_t e = msg().config_epoch(), k = kicks();
    // DG0 is gone by now, so it is refused too. 4000000000 does not fit a signed 32-bit id and
    // must be reported as a failure like the others.
    EXPECT_EQ(remove(ids).failed_dgs_size(), static_cast<int>(ids.size()));
    EXPECT_TRUE(pushed().empty());
    EXPECT_EQ(msg().config_epoch(), e);
    EXPECT_EQ(kicks(), k);
  }
  EXPECT_EQ(dg_events().size(), 1u);
}

TEST_F(DriveGroupOpsTest, AGroupNamedTwiceIsDeletedOnce) {
  populate();
  start();
  LogCapture& log = captured();
  auto reply = remove({0, 0, 5, 5});
  // The repeated unknown id is reported once, and the second 0 is not reported as missing although
  // the group is already deleted.
  ASSERT_EQ(reply.failed_dgs_size(), 1);
  EXPECT_EQ(reply.failed_dgs(0).id(), 5u);
  EXPECT_EQ(log.count("DG0: Delete DG0 start"), 1);
  EXPECT_EQ(dg_events(), (std::vector<std::pair<int, std::string>>{{20010, "0"}}));
  EXPECT_FALSE(driver->dg_exists(0));
  // No destroy may be left waiting for the driver, since it could later hit a new group with the
  // same id.
  EXPECT_TRUE(service->take_deferred_dg_destroys().empty());
}

TEST_F(DriveGroupOpsTest, NewGroupsTakeTheLowestFreeId) {
  for (int i = 0; i < 6; ++i) nvme_pd(i, i);
  start();
  for (int dg = 0; dg < 3; ++dg) {
    jvapi::DriveGroupCreateReply reply;
    // Group n takes PDs 2n and 2n + 1, so deleting DG1 frees PDs 2 and 3.
    ASSERT_TRUE(create(create_request(jvapi::DGM_RAID1, {2u * dg, 2u * dg + 1}), &reply).ok());
    EXPECT_EQ(reply.dg_id(), dg);
  }
  remove({1});
  jvapi::DriveGroupCreateReply reply;
  // A single drive is enough for RAID0. The gap at 1 is filled before id 3 is used.
  ASSERT_TRUE(create(create_request(jvapi::DGM_RAID0, {3}), &reply).ok());
  EXPECT_EQ(reply.dg_id(), 1);
  EXPECT_EQ(saved().dg_map().at(1).physical_drives_map().at(0), nqn(3));
}

// A spare of only the deleted group is no spare after a restart; one that also serves every
// group stays a spare of them.
TEST_F(DriveGroupOpsTest, SparesReleasedByADeleteStayReleasedAfterARestart) {
  populate();
  // PD 14 serves DG0 and also every group, while PD 5 serves DG0 only; the delete must treat the
  // two differently.
  spare(14, 0);
  spare(14, -1);
  start();
  // Makes sure the flag was set to begin with, otherwise its absence after the delete would prove
  // nothing.
  ASSERT_TRUE(pd(5)->flags & jvapi::PDF_HOTSPARE);
  remove({0});
  EXPECT_FALSE(pd(5)->flags & jvapi::PDF_HOTSPARE);
  const jvapi::JolvoConfig file = saved();
  EXPECT_FALSE(file.hotspares().contains(0));
  EXPECT_FALSE(file.pd_map_v3().at(5).flags() & jvapi::PDF_HOTSPARE);

  // The checks are repeated after this, to show that the release was stored and not just applied
  // to the running service.
  restart();
  EXPECT_FALSE(pd(5)->flags & jvapi::PDF_HOTSPARE);
  EXPECT_EQ(pd(5)->state, jvapi::PDS_UNCONFIGURED_GOOD);
  std::set<int> served;
  // -2 is the answer for a drive that serves no group. The set is filled by the next call, which
  // must leave only -1 in it.
  EXPECT_EQ(access().hotspares().get_spare_dgs(nqn(5), served), -2);
  ASSERT_EQ(access().hotspares().get_spare_dgs(fake_guid(14), served), 0);
  EXPECT_EQ(served, std::set<int>{-1});
  EXPECT_TRUE(pd(14)->flags & jvapi::PDF_HOTSPARE);
  // A new group 0 may use the former spare.
  jvapi::DriveGroupCreateReply reply;
  // The former spare is named first, so a leftover spare mark would get the request refused, as
  // for PD 5 in the refusal table.
  ASSERT_TRUE(create(create_request(jvapi::DGM_RAID1, {5, 0}), &reply).ok());
  EXPECT_EQ(reply.dg_id(), 0);
}

TEST_F(DriveGroupOpsTest, EditChangesEachAttribute) {
  populate();
  // This flag is what the edit requests treat as the failed state; without it rescue_mode and
  // marker are refused, as the DG0 rows show.
  add_dg(2, {15, 16}).set_flags(jvapi::DGF_INCONSISTENT);
  add_dg(3, {17, 18}).set_flags(jvapi::DGF_INCONSISTENT);
  start();
  auto dg = [&](int id) { return access().dgs().at(id); };
  struct Step {
    int dg_id;
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
    bool saved;
  };
  // The rows run in order and build on each other: "HIGH" is stored, so "high" is then refused as
  // unchanged. Speed values ignore case, but attribute names and the locating values do not. The
  // group is looked up before the attribute, so "nonsense" on DG7 reports the group. On DG3,
  // marker "online" succeeds without a change, while "forced_online" clears the failed state,
  // after which rescue mode is refused.
  const std::vector<Step> steps = {
      {7, "nonsense", "x", grpc::StatusCode::NOT_FOUND, "DG7 not found", false},
      {0, "rebuild_speed", "HIGH", grpc::StatusCode::OK, "", true},
      {0, "rebuild_speed", "high", grpc::StatusCode::FAILED_PRECONDITION,
       "DriveGroupEdit: rebuild_speed is already high", false},
      {0, "rebuild_speed", "Extreme", grpc::StatusCode::INVALID_ARGUMENT,
       "DriveGroupEdit: invalid speed value: extreme", false},
      {0, "Rebuild_speed", "low", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed", false},
      {0, "locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start", false},
      {0, "locating", "start", grpc::StatusCode::OK, "", true},
      {0, "rescue_mode", "on", grpc::StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state", false},
      {0, "marker", "forced_online", grpc::StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state", false},
      {2, "rescue_mode", "off", grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: off", false},
      {2, "rescue_mode", "on", grpc::StatusCode::OK, "", true},
      {2, "rescue_mode", "on", grpc::StatusCode::FAILED_PRECONDITION, "DG2 is already in rescue mode", false},
      {3, "marker", "online", grpc::StatusCode::OK, "", false},
      {3, "marker", "forced_online", grpc::StatusCode::OK, "", true},
      {3, "rescue_mode", "on", grpc::StatusCode::FAILED_PRECONDITION, "DG3 is not in failed state", false},
  };
  LogCapture& log = captured();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.attr + " " + s.val + " on DG" + std::to_string(s.dg_id));
    const uint64_t epoch = msg().config_epoch();
    const Snapshot before = snapshot();
    grpc::Status st = edit(s.dg_id, s.attr, s.val);
    // Compared before the epoch checks, and also for rows that return OK without saving.
    if (!s.saved) expect_unchanged(before);
    EXPECT_EQ(st.error_code(), s.code);
    EXPECT_EQ(st.error_message(), s.text);
    // A relaunch may save again on its own.
    if (s.saved)
      EXPECT_GT(msg().config_epoch(), epoch);
    else
      EXPECT_EQ(msg().config_epoch(), epoch);
  }
  EXPECT_TRUE(log.has("info DG0: rebuild speed changed to high"));
  EXPECT_TRUE(log.has("warning DriveGroupEdit: rebuild_speed is already high"));
  EXPECT_TRUE(log.has("warning DriveGroupEdit: DG7 not found"));
  EXPECT_TRUE(log.has("info DG0: Start locating"));
  const jvapi::JolvoConfig file = saved();
  EXPECT_EQ(dg(0)->rebuild_speed, jvapi::RBS_HIGH);
  EXPECT_EQ(file.dg_map().at(0).rebuild_speed(), jvapi::RBS_HIGH);
  for (int id : {10, 11}) {
    EXPECT_TRUE(pd(id)->flags & jvapi::PDF_LOCATING);
    EXPECT_TRUE(file.pd_map_v3().at(id).flags() & jvapi::PDF_LOCATING);
  }
  EXPECT_TRUE(file.dg_map().at(2).flags() & jvapi::DGF_RESCUE);
  // Rescue mode is added to the failed state and does not replace it, which is why the marker edit
  // at the end still works on DG2.
  EXPECT_TRUE(file.dg_map().at(2).flags() & jvapi::DGF_INCONSISTENT);
  EXPECT_FALSE(file.dg_map().at(3).flags() & jvapi::DGF_INCONSISTENT);
  EXPECT_FALSE(dg(3)->flags & jvapi::DGF_INCONSISTENT);

  // The changes the kernels must see relaunch them; the speed of an idle group does not.
  uint64_t version = kicks();
  ASSERT_TRUE(edit(1, "rebuild_speed", "low").ok());
  EXPECT_EQ(kicks(), version);
  ASSERT_TRUE(edit(0, "locating", "stop").ok());
  for (int id : {10, 11}) EXPECT_FALSE(saved().pd_map_v3().at(id).flags() & jvapi::PDF_LOCATING);
  EXPECT_EQ(kicks(), version);
  // DG2 is still flagged as failed here, and bringing it online relaunches the kernels exactly
  // once.
  ASSERT_TRUE(edit(2, "marker", "forced_online").ok());
  EXPECT_EQ(kicks(), version + 1);
}

TEST_F(DriveGroupOpsTest, LocatingWithoutAnLedManagerOnlyMarksTheMembers) {
  populate();
  start();
  // Dropped after the start, so the edits meet a running service without it. They must still
  // succeed and save the flag.
  access().drop_led_manager();
  ASSERT_TRUE(edit(0, "locating", "start").ok());
  for (int id : {10, 11}) EXPECT_TRUE(saved().pd_map_v3().at(id).flags() & jvapi::PDF_LOCATING);
  ASSERT_TRUE(edit(0, "locating", "stop").ok());
  for (int id : {10, 11}) EXPECT_FALSE(saved().pd_map_v3().at(id).flags() & jvapi::PDF_LOCATING);
}

// populate() and start() are not called, so DG0 and the drives do not exist either. Getting the
// not-activated text and UNAVAILABLE, and not a missing id, shows that the gate comes before any
// lookup.
TEST_F(DriveGroupOpsTest, GatedBeforeStart) {
  jvapi::DriveGroupDeleteRequest r;
  r.add_dg_ids(0);
  jvapi::DriveGroupDeleteReply reply;
  EXPECT_EQ(service->DriveGroupDelete(nullptr, &r, &reply).error_message(), kNotActivatedText);
  EXPECT_EQ(create(create_request(jvapi::DGM_RAID1, {0, 1})).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(edit(0, "locating", "start").error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace

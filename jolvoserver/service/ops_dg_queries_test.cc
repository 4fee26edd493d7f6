/*
 * Checks the drive group and drive queries on a simulated machine, along with the helpers that
 * turn speeds and drive types into words. The fixture writes a configuration, starts the service,
 * stops the kernels and then sets the live values by hand, so that the replies are the same in
 * each run. One test prints the replies as protobuf text, joins them and compares the whole with a
 * stored file. Another sends ids that must be refused and checks code, message, log and that the
 * lists stay empty. The word test needs no service.
 */
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <cstdlib>

#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/query_words.h"
#include "jolvoserver/service/testing/dg_machine.h"

namespace {

std::string text_of(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(m, &out);
  return out;
}

// A file that cannot be opened gives an empty string, so the comparison fails with a diff instead
// of a crash.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// DG0: RAID1 over simulated drives 10 and 11 with one VD; DG2: RAID1 over NVMe PDs 0 and 1, in
// rescue mode at the high speed; NVMe PD 2 a spare of DG0 and DG2, NVMe PD 3 a spare of every
// DG, simulated drive 14 free. DG2 reports progress and DG0 runs a check.
class DriveGroupQueryTest : public DgMachineTest {
 protected:
  // The steps depend on their order: configuration records first, then start(), then the live
  // values, which a running kernel would overwrite.
  void populate() {
    for (int i = 0; i < 4; ++i) nvme_pd(i, i);
    add_dg(0, {10, 11}, 1);
    auto& dg2 = add_dg(2, {0, 1});
    for (int i = 0; i < 4; ++i) nvme_pd(i, i);
    // Membership is kept on both sides, so both are set: the drive's record gets the group id and
    // the used flag, and the group's map gets the drive's name.
    for (int i : {0, 1}) {
      auto& r = (*msg().mutable_pd_map_v3())[i];
      r.set_dg_id(2);
      r.set_flags(r.flags() | jvapi::PDF_USED);
      (*dg2.mutable_physical_drives_map())[i] = nqn(i);
    }
    dg2.set_rebuild_speed(jvapi::RBS_HIGH);
    dg2.set_flags(jvapi::DGF_RESCUE);
    dg2.set_uuid(0x2222);
    add_pd(14);
    // Runs after the last drive is added so that each record gets a fixed uuid, for example 0x500E
    // for PD 14; the stored text could not match otherwise.
    for (auto& [id, r] : *msg().mutable_pd_map_v3()) r.set_uuid(0x5000 + static_cast<uint64_t>(id));
    spare(2, 0);
    spare(2, 2);
    spare(3, -1);
    start();
    // The kernels write the progress fields while they run: stop them to set our own.
    access().locked_stop_gpu_thread();
    IPCPage* ipc = service->ipc_page();
    // Shows up as rebuilding_dg_id in the entries of other groups and drives too, not just in
    // those of DG2.
    ipc_store(ipc->progress_dg, 2);
    ipc_store(ipc->dg_current[0][5], 1);
    access().locked([&] {
      auto p = pd(2);
      // Bytes within a run of 256 all differ, because 7 is odd, so a field read from a wrong
      // offset changes the output: byte 3 is 22, and byte 37 is 260 cut down to 4.
      for (size_t i = 0; i < p->smart_log.size(); ++i) p->smart_log[i] = static_cast<uint8_t>(i * 7 + 1);
      // The page's own temperature bytes are now 8 and 15, or 3848, so a reply that took the value
      // from the page would stand out against 38.
      p->temperature = 38;
    });
  }
};

// Every reply of a populated machine, against the reviewed table.
TEST_F(DriveGroupQueryTest, RepliesOfAPopulatedMachine) {
  populate();
  std::string out;
  // ASSERT_TRUE returns from the lambda only. A failed query adds no text and the test goes on, to
  // fail again at the comparison.
  auto add = [&](const std::string& title, const grpc::Status& s, const google::protobuf::Message& reply) {
    ASSERT_TRUE(s.ok()) << title << ": " << s.error_message();
    out += "# " + title + "\n" + text_of(reply);
  };
  {
    jvapi::DriveGroupListRequest r;
    r.set_all(true);
    r.add_dg_ids(7);  // ignored with all
    jvapi::DriveGroupListReply reply;
    add("DriveGroupList all", service->DriveGroupList(nullptr, &r, &reply), reply);
  }
  {
    jvapi::DriveGroupListRequest r;
    for (int id : {2, 0, 2}) r.add_dg_ids(id);
    jvapi::DriveGroupListReply reply;
    add("DriveGroupList 2 0 2", service->DriveGroupList(nullptr, &r, &reply), reply);
  }
  {
    jvapi::DriveGroupListIDRequest r;
    jvapi::DriveGroupListIDReply reply;
    add("DriveGroupListID", service->DriveGroupListID(nullptr, &r, &reply), reply);
  }
  for (int id : {0, 2}) {
    jvapi::DriveGroupDescribeRequest r;
    r.set_dg_id(id);
    jvapi::DriveGroupDescribeReply reply;
    add("DriveGroupDescribe " + std::to_string(id), service->DriveGroupDescribe(nullptr, &r, &reply), reply);
  }
  struct PdList {
    const char* title;
    int dg_id;
    bool all, free;
  };
  // DG5 does not exist, which shows that all skips the group check. The third row expects the
  // union of free drives and DG2's members, the last a plain group filter.
  for (const auto& l : {PdList{"all", 5, true, false}, PdList{"free", -1, false, true},
                        PdList{"free and DG2", 2, false, true}, PdList{"DG0", 0, false, false}}) {
    jvapi::PhysicalDriveListRequest r;
    r.set_dg_id(l.dg_id);
    r.set_all(l.all);
    r.set_free(l.free);
    jvapi::PhysicalDriveListReply reply;
    add(std::string("PhysicalDriveList ") + l.title, service->PhysicalDriveList(nullptr, &r, &reply), reply);
  }
  {
    jvapi::PhysicalDriveListIDRequest r;
    jvapi::PhysicalDriveListIDReply reply;
    add("PhysicalDriveListID", service->PhysicalDriveListID(nullptr, &r, &reply), reply);
  }
  // PD 2 carries the patterned health page and serves two groups as a spare; PD 14 is a free
  // simulated drive.
  for (int id : {2, 14}) {
    jvapi::PhysicalDriveDescribeRequest r;
    r.set_pd_id(id);
    jvapi::PhysicalDriveDescribeReply reply;
    add("PhysicalDriveDescribe " + std::to_string(id), service->PhysicalDriveDescribe(nullptr, &r, &reply), reply);
  }
  const std::string golden = std::string(JOLVO_SERVICE_TESTDATA) + "/dg_pd_queries.txt";
  // Any value of the variable, even an empty one, rewrites the file. The temporary stream is
  // closed at the end of this statement, so the next line reads the full text and passes; the new
  // file must be checked by eye.
  if (std::getenv("JOLVO_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << out;
  EXPECT_EQ(out, slurp(golden));
}

TEST_F(DriveGroupQueryTest, UnknownIdsAreRefused) {
  populate();
  // Added after the start, so PD 20 has a record but no open drive: its guid is found and the
  // second lookup fails.
  nvme_pd(20, 7);
  (*msg().mutable_pd_map_v3())[20].set_guid("nqn.2014-08.org.example:absent");
  LogCapture& log = captured();
  {
    jvapi::DriveGroupDescribeRequest r;
    r.set_dg_id(7);
    jvapi::DriveGroupDescribeReply reply;
    grpc::Status s = service->DriveGroupDescribe(nullptr, &r, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "DG7 not found");
    EXPECT_TRUE(log.has("warning DriveGroupDescribe: DG7 not found"));
  }
  {
    jvapi::DriveGroupListRequest r;
    // DG0 exists, yet it must not appear in the reply, and of the two unknown ids only the first,
    // 7, is reported.
    for (int id : {0, 7, 9}) r.add_dg_ids(id);
    jvapi::DriveGroupListReply reply;
    grpc::Status s = service->DriveGroupList(nullptr, &r, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "DG7 not found");
    EXPECT_EQ(reply.drive_groups_size(), 0);
    EXPECT_TRUE(log.has("warning ListDG: DG7 not found"));
    r.clear_dg_ids();
    EXPECT_TRUE(service->DriveGroupList(nullptr, &r, &reply).ok());
    EXPECT_EQ(reply.drive_groups_size(), 0);
  }
  // In turn: an id without a record, a record without a drive, and a negative id.
  for (int id : {25, 20, -1}) {
    jvapi::PhysicalDriveDescribeRequest r;
    r.set_pd_id(id);
    jvapi::PhysicalDriveDescribeReply reply;
    grpc::Status s = service->PhysicalDriveDescribe(nullptr, &r, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "PD" + std::to_string(id) + " not found");
  }
  // -1 marks a drive without a group, but without the free flag it is looked up like any other id
  // and refused.
  for (int id : {-1, 1}) {
    jvapi::PhysicalDriveListRequest r;
    r.set_dg_id(id);
    jvapi::PhysicalDriveListReply reply;
    grpc::Status s = service->PhysicalDriveList(nullptr, &r, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "DG" + std::to_string(id) + " not found");
    EXPECT_EQ(reply.physical_drives_size(), 0);
  }
  // Refused drive ids are not logged, unlike refused group ids.
  EXPECT_FALSE(log.has("PD25"));
}

// The speeds use the enum names, while the types are given as plain numbers and so also pin the
// enum values, which clients see.
TEST(QueryWords, SpeedsAndDriveTypes) {
  const std::vector<std::pair<int, std::string>> speeds = {
      {jvapi::RBS_LOW, "low"}, {jvapi::RBS_NORMAL, "normal"}, {jvapi::RBS_HIGH, "high"}, {32, "(null)"}, {0, "(null)"}};
  for (const auto& [v, word] : speeds) EXPECT_EQ(rebuild_speed_to_string(v), word) << v;
  const std::vector<std::pair<int, std::string>> types = {
      {1, "NVME_PCI"},        {2, "NVME_FABRIC"},    {3, "SCSI"},   {4, "FAKE"},
      {5, "GENERIC_BLK"},     {6, "NVME_FABRIC_NS"}, {0, "UNKNOWN"}, {7, "UNKNOWN"}};
  for (const auto& [v, word] : types) EXPECT_EQ(pd_type_to_string(v), word) << v;
}

}  // namespace

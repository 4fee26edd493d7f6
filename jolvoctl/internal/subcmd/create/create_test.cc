/*
 * Runs the `create` command line against a fake gRPC server and checks exit codes, both output
 * streams and the recorded protobuf requests. A test first registers a canned reply or a handler
 * for a method on server_, then calls run(), then reads the requests back with requests_of(). A
 * registered reply also serves later runs in the same test until it is replaced. Recorded requests
 * add up as well, which is why the checks take back(), fixed indexes or a count noted beforehand.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "jolvoapi_private.pb.h"
#include "jolvoctl/testing/cli.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Private;
using testing::Public;

class Create : public CliTest {};

TEST_F(Create, RequestsResultsAndRefusals) {
  ::jvapi::PhysicalDriveCreateReply pds;
  auto* a = pds.add_pds();
  a->set_reqname("nqn.a");
  a->set_guid("nqn.a");
  a->set_pd_id(0);
  auto* b = pds.add_pds();
  b->set_reqname("nqn.b");
  b->set_code(9);
  b->set_error_message("in use");
  server_.reply(Public("PhysicalDriveCreate"), pds);
  auto r = run({"create", "pd", "nqn.a", "nqn.b", "-q"});
  EXPECT_EQ(r.code, 1001);
  // The summary, the success and the failure lines are expected together on the error stream, with
  // the overall failure first.
  EXPECT_EQ(r.err,
            "Create physical drive failed: Failed to create some PD(s)\n"
            "Create physical drive PD0 (nqn.a) successfully.\n"
            "Create physical drive nqn.b failed: in use\n");
  auto j = run({"create", "pd", "nqn.a", "nqn.b", "-q", "--format", "json"});
  // The reply sets a guid for nqn.a, yet the word must not appear anywhere in the JSON.
  EXPECT_EQ(j.out.find("Guid"), std::string::npos);
  EXPECT_NE(j.out.find("\"RequestedDevice\": \"nqn.b\""), std::string::npos);

  // The seven refused runs below must add seven requests in total, so an extra creation request
  // sent by one of them would break the sum.
  size_t before = server_.requests().size();
  // rfind with position 0 returns 0 when the text starts with the prefix, so the rest of the
  // message stays unchecked.
  EXPECT_EQ(run({"create", "pd", "/dev/nvme0-1"}).err.rfind("Create physical drive failed: Device does not exist: /dev/nvme0", 0), 0u);
  EXPECT_EQ(run({"create", "pd", "nqn.a", "-s", "100MB"}).err.rfind("Create physical drive failed: Size is not valid", 0), 0u);
  EXPECT_EQ(run({"create", "dg", "Raid5", "0"}).err.rfind("Create drive group failed: Unsupported DG mode Raid5", 0), 0u);
  EXPECT_EQ(run({"create", "dg", "RAID1", "0", "32"}).code, 3);
  EXPECT_EQ(run({"create", "dg", "RAID1", "0", "1", "-b", "-f"}).code, 3);
  EXPECT_EQ(run({"create", "vd", "0", "0"}).code, 14);
  EXPECT_EQ(run({"create", "vd", "x"}).code, 3);
  EXPECT_EQ(server_.requests().size(), before + 7);
  // A size without digits or with a sign is named as it was typed.
  for (const char* size : {"-1G", "+5", "abc", "1.2.3G", ".5G"}) {
    auto bad = run({"create", "vd", "3", size});
    EXPECT_EQ(bad.code, 3) << size;
    EXPECT_EQ(bad.err.rfind(std::string("Create virtual drive failed: Specified VD size in incorrect format: not a size: \"") +
                                size + "\" (digits, with an optional fraction and unit, as in 100G, 1.5TiB or 4,096)",
                            0),
              0u)
        << bad.err;
  }

  // The canned reply still holds the failed nqn.b, so the code is 1001 although the request is
  // what matters here. 100MiB is 100 * 1048576 = 104857600 bytes.
  EXPECT_EQ(run({"create", "pd", "nqn.a", "-s", "100MiB", "-f", "-q"}).code, 1001);
  auto pr = server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate")).back();
  EXPECT_EQ(pr.restricted_size(), 104857600u);
  EXPECT_TRUE(pr.door_bell_forward());

  ::jvapi::DriveGroupCreateReply dg;
  dg.set_dg_id(2);
  server_.reply(Public("DriveGroupCreate"), dg);
  // The repeated 1 is sent once and the order of first appearance is kept: 1 1 0 becomes {1, 0}.
  // The lower-case mode is accepted, and -z asks for foreground initialisation.
  auto d = run({"create", "dg", "raid10", "1", "1", "0", "-q", "-z"});
  EXPECT_EQ(d.err, "Create drive group successfully.\nCreate drive group DG2 successfully.\n");
  auto dr = server_.requests_of<::jvapi::DriveGroupCreateRequest>(Public("DriveGroupCreate")).back();
  EXPECT_EQ(std::vector<uint32_t>(dr.pd_ids().begin(), dr.pd_ids().end()), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(dr.mode(), ::jvapi::DGM_RAID10);
  EXPECT_EQ(dr.init_type(), ::jvapi::DGIT_FOREGROUND);

  ::jvapi::ExtendedVirtualDriveCreateReply vd;
  vd.set_vd_id(3);
  server_.reply(Private("ExtendedVirtualDriveCreate"), vd);
  EXPECT_EQ(run({"create", "vd", "1", "10GiB"}).err, "Create virtual drive successfully.\nCreate virtual drive DG1/VD3 successfully.\n");
  EXPECT_EQ(run({"create", "vd", "1"}).code, 0);
  // Index 0 is the 10GiB run, so none of the refused vd runs above reached this method. 10GiB is
  // 10 * 1073741824 = 10737418240 bytes, and leaving the size out sets all_size instead.
  auto vr = server_.requests_of<::jvapi::ExtendedVirtualDriveCreateRequest>(Private("ExtendedVirtualDriveCreate"));
  EXPECT_EQ(vr[0].size(), 10737418240u);
  EXPECT_FALSE(vr[0].all_size());
  EXPECT_TRUE(vr[1].all_size());
}

// Every mode of the schema but unknown is offered under its name without the prefix, in either
// case, and the request carries that mode.
TEST_F(Create, ModesAreTheSchemasOwn) {
  server_.reply(Public("DriveGroupCreate"), ::jvapi::DriveGroupCreateReply());
  const google::protobuf::EnumDescriptor* modes = ::jvapi::DriveGroupMode_descriptor();
  std::string listed;
  for (int i = 0; i < modes->value_count(); ++i) {
    if (modes->value(i)->number() == ::jvapi::DGM_UNKNOWN) continue;
    // Drops the four characters of the DGM_ prefix, so DGM_RAID10 gives RAID10.
    const std::string word = modes->value(i)->name().substr(4);
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& typed : {word, lower}) {
      SCOPED_TRACE(typed);
      // Four drives are given for each mode. A refusal stops the test here, because back() below
      // would otherwise read an earlier request or none.
      ASSERT_EQ(run({"create", "dg", typed, "0", "1", "2", "3", "-q"}).code, 0);
      EXPECT_EQ(server_.requests_of<::jvapi::DriveGroupCreateRequest>(Public("DriveGroupCreate")).back().mode(),
                modes->value(i)->number());
    }
    listed += (listed.empty() ? "" : ", ") + word;
  }
  // The words follow the order of declaration in the schema, so a new mode changes this string and
  // the help line checked next.
  EXPECT_EQ(listed, "RAID0, RAID1, RAID10, RAID5, RAID6");
  EXPECT_NE(run({"create", "dg", "--help"}).out.find("\n  Mode: " + listed + "\n"), std::string::npos);
}

// Switch values reach the requests as given: "=false" asks for nothing dangerous.
TEST_F(Create, SwitchValuesInRequests) {
  server_.reply(Public("PhysicalDriveCreate"), ::jvapi::PhysicalDriveCreateReply());
  server_.reply(Public("DriveGroupCreate"), ::jvapi::DriveGroupCreateReply());
  server_.reply(Private("ExtendedVirtualDriveCreate"), ::jvapi::ExtendedVirtualDriveCreateReply());
  EXPECT_EQ(run({"create", "pd", "nqn.a", "-q", "--dblfwd=0"}).code, 0);
  EXPECT_EQ(run({"create", "pd", "nqn.a", "-q=true", "--dblfwd=True"}).code, 0);
  auto pds = server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate"));
  ASSERT_EQ(pds.size(), 2u);
  EXPECT_FALSE(pds[0].door_bell_forward());
  EXPECT_TRUE(pds[1].door_bell_forward());

  // A cleared switch does not count towards the exclusive init flags.
  EXPECT_EQ(run({"create", "dg", "RAID1", "0", "1", "-q", "--force-clean=false", "-b"}).code, 0);
  EXPECT_EQ(run({"create", "dg", "RAID1", "0", "1", "-q", "--force-clean=F"}).code, 0);
  auto dgs = server_.requests_of<::jvapi::DriveGroupCreateRequest>(Public("DriveGroupCreate"));
  ASSERT_EQ(dgs.size(), 2u);
  EXPECT_EQ(dgs[0].init_type(), ::jvapi::DGIT_BACKGROUND);
  EXPECT_EQ(dgs[1].init_type(), ::jvapi::DGIT_DEFAULT);

  EXPECT_EQ(run({"create", "vd", "0", "--force-clean=0"}).code, 0);
  EXPECT_FALSE(server_.requests_of<::jvapi::ExtendedVirtualDriveCreateRequest>(Private("ExtendedVirtualDriveCreate"))
                   .back()
                   .force_clean());

  // A value the flag parser rejects ends the run before anything is sent, so the count stays the
  // same, unlike the refusals in the first test.
  size_t before = server_.requests().size();
  auto bad = run({"create", "dg", "RAID1", "0", "1", "--force-clean=maybe"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.err.rfind("Create drive group failed: invalid argument \"maybe\" for \"-f, --force-clean\" flag", 0), 0u)
      << bad.err;
  EXPECT_EQ(server_.requests().size(), before);
}

// A slow create shows its dots with the default output only; under JSON standard output is the
// document alone.
TEST_F(Create, ProgressDotsStayOutOfJson) {
  // Builds a handler that waits 1.3 seconds before answering, long enough for dots to appear. The
  // reply is captured by value because the handler is called after slow() has returned.
  auto slow = [](auto reply) {
    return [reply](const std::string&, std::string* out) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      *out = reply.SerializeAsString();
      return grpc::Status::OK;
    };
  };
  ::jvapi::PhysicalDriveCreateReply pds;
  pds.add_pds()->set_reqname("nqn.a");
  server_.on(Public("PhysicalDriveCreate"), slow(pds));
  ::jvapi::DriveGroupCreateReply dg;
  dg.set_dg_id(1);
  server_.on(Public("DriveGroupCreate"), slow(dg));

  auto plain = run({"create", "pd", "nqn.a"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_FALSE(plain.out.empty());
  // Nothing but dots may be on standard output, not even a newline.
  EXPECT_EQ(plain.out.find_first_not_of('.'), std::string::npos) << plain.out;
  for (auto args : {std::vector<std::string>{"create", "pd", "nqn.a", "--format", "json"},
                    std::vector<std::string>{"create", "dg", "RAID0", "0", "--format", "json"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 0) << args[1] << r.err;
    // A dot printed ahead of the document would break this check, and text after it would make
    // parse() throw.
    EXPECT_EQ(r.out.rfind("{", 0), 0u) << r.out;
    EXPECT_NO_THROW(nlohmann::ordered_json::parse(r.out)) << r.out;
  }
}

}  // namespace
}  // namespace jolvoctl

// Input the server must refuse, through the client and through a bare gRPC stub: every request
// gets a status, the server keeps running and its configuration stays as it was.
#include <grpcpp/grpcpp.h>

#include <functional>

#include <google/protobuf/util/message_differencer.h>

#include "jolvoapi_public_service.grpc.pb.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Sends requests that must be refused along two routes, the command-line client and a generated
// gRPC stub, to a server that already holds one small valid setup. SetUp builds that setup and
// then keeps the saved configuration in before_. Each test walks a table of cases, checks how each
// one is answered, and ends with expect_unchanged, which compares the state with before_. The
// cases of a test share one server and run in order, so a request that went through would upset
// later cases as well as the final check.
class BadInputTest : public E2eTest {
 protected:
  // The group takes PDs 0 and 1 and leaves 2 and 3 free, which the cases rely on: a group over 2
  // and 3 must fail for its mode or count, not because a drive is taken. The snapshot comes last,
  // or it would miss the group or the VD.
  void SetUp() override {
    E2eTest::SetUp();
    start_server();
    create_pds(4);
    ctl_expect({"create", "dg", "RAID1", "0", "1"});
    ctl_expect({"create", "vd", "0", "1G"});
    before_ = without_epoch(saved_config());
  }
  // The configuration apart from its save counter.
  static jvapi::JolvoConfig without_epoch(jvapi::JolvoConfig c) {
    // The parameter is a copy, so clearing the counter leaves the caller's configuration alone.
    // Left in, a save that changed nothing else would make the comparison fail.
    c.clear_config_epoch();
    return c;
  }
  // Looks at the saved configuration and at the live lists, since either could change without the
  // other. The group count is an ASSERT because the next check indexes dgs[0]; it leaves this
  // function, not the calling test.
  void expect_unchanged() {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(without_epoch(saved_config()), before_));
    json dgs = ctl_json({"list", "dg"});
    ASSERT_EQ(dgs.size(), 1u) << dgs.dump(2);
    EXPECT_EQ(dgs[0].at("VdNum"), 1);
    EXPECT_EQ(ctl_json({"list", "pd"}).size(), 4u);
  }
  jvapi::JolvoConfig before_;
};

TEST_F(BadInputTest, ClientPassesTheServersRefusalsOn) {
  struct Case {
    std::vector<std::string> args;
    int code;  // the JSON's ErrorCode; the exit status is its low byte; -1: any failure
    const char* message;  // in the result line
    const char* log;      // the server's error line, when it writes one
  };
  // Cases with a known code run twice, so a refusal must also leave things such that the same
  // command is refused again in the same way.
  const Case cases[] = {
      {{"describe", "pd", "20"}, 5, "", ""},
      {{"describe", "dg", "3"}, 5, "", ""},
      {{"describe", "vd", "0", "7"}, 5, "", ""},
      // The client sends a repeated id once, so the group is one PD short.
      {{"create", "dg", "RAID1", "2", "2"}, 9, "Invalid number of PDs for RAID1: 1", "CreateDG: Invalid number"},
      {{"create", "dg", "RAID1", "2", "9"}, 5, "", "CreateDG: "},
      {{"create", "dg", "RAID5", "2", "3"}, 9, "Invalid number of PDs for RAID5: 2", "CreateDG: Invalid number"},
      {{"create", "dg", "RAID1", "0", "2"}, 9, "PD0", "CreateDG: PD0"},
      {{"create", "vd", "2"}, 5, "DG2 not found", "CreateVD: DG2 not found"},
      {{"create", "vd", "0", "1T"}, -1, "No enough size", "CreateVD: DG0: No enough size"},
      {{"delete", "vd", "0", "5"}, 1001, "Failed to delete some VDs.", ""},
      {{"delete", "pd", "0"}, -1, "", ""},
      {{"edit", "pd", "0", "hotspare", "3"}, -1, "", ""},
      // Refused by the client before any call.
      {{"create", "dg", "RAID7", "2", "3"}, 3, "", ""},
      {{"edit", "dg", "0", "rebuild_speed", "ultra"}, 3, "", ""},
      {{"describe", "pd", "x"}, 3, "", ""},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    // An empty text means that no error line is announced for the case.
    if (*c.log) expect_error_line(c.log);
    Ctl r = ctl(c.args);
    // An exit status holds eight bits: 1001 & 0xFF is 233, while small codes such as 5 or 9 come
    // through as they are.
    if (c.code >= 0) {
      EXPECT_EQ(r.code, c.code & 0xFF) << r.err;
    } else {
      EXPECT_NE(r.code, 0) << r.err;
    }
    EXPECT_TRUE(holds(r.err, " failed: ")) << r.err;
    if (*c.message) {
      EXPECT_TRUE(holds(r.err, c.message)) << r.err;
    }
    if (c.code >= 0) {
      std::vector<std::string> args = c.args;
      // The second run asks for JSON, whose ErrorCode is not cut to a byte, so 1001 can be told
      // from 233 here.
      args.insert(args.end(), {"--format", "json"});
      json parsed = ctl(args).parsed();
      EXPECT_EQ(parsed.at("ErrorCode"), c.code) << parsed.dump(2);
      // Only the partial failure of a multi-id command has a result to show.
      EXPECT_EQ(parsed.at("Result").is_null(), c.code != 1001) << parsed.dump(2);
    }
  }
  expect_unchanged();
}

// Each case is a closure that fills one request and returns its status, so that a single loop can
// apply the same checks to calls of different request types.
TEST_F(BadInputTest, BareStubRequestsOutOfEveryRangeGetAStatus) {
  // Whatever the server logs of these refusals is expected here; a crash or a sanitizer report is not.
  for (const char* prefix : {"CreatePD", "CreateDG: ", "CreateVD: ", "EditDG: ", "EditPD: ", "DeleteVD: ", "DescribePD",
                             "ConfigEdit", "EditConfig", "DeletePD: ", "Failed to", "Invalid", "PDCreate", "StartCC", "Cannot find the WWID: "})
    expect_error_line(prefix);
  auto stub = jvapi::JolvoAPIPublic::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  // One MiB, which is below gRPC's default receive limit of 4 MiB, so the size alone does not make
  // the library reject the message before a handler sees it.
  const std::string huge(1 << 20, 'n');
  using Call = std::function<grpc::Status(grpc::ClientContext*)>;
  struct Case {
    const char* what;
    Call call;
  };
  // The closures hold stub and huge by reference and must not outlive this function.
  const Case cases[] = {
      {"PD id far out of range",
       [&](grpc::ClientContext* c) {
         jvapi::PhysicalDriveDescribeRequest q;
         q.set_pd_id(-2147483647);
         jvapi::PhysicalDriveDescribeReply r;
         return stub->PhysicalDriveDescribe(c, q, &r);
       }},
      {"DG of an unknown mode number",
       [&](grpc::ClientContext* c) {
         jvapi::DriveGroupCreateRequest q;
         // The cast sends a number for which the enum has no name, as a foreign client could.
         q.set_mode(static_cast<jvapi::DriveGroupMode>(99));
         q.add_pd_ids(2);
         q.add_pd_ids(3);
         jvapi::DriveGroupCreateReply r;
         return stub->DriveGroupCreate(c, q, &r);
       }},
      {"DG of one PD listed twice",
       [&](grpc::ClientContext* c) {
         jvapi::DriveGroupCreateRequest q;
         q.set_mode(jvapi::DGM_RAID1);
         q.add_pd_ids(2);
         // Both entries go out as written; nothing on this side merges them.
         q.add_pd_ids(2);
         jvapi::DriveGroupCreateReply r;
         return stub->DriveGroupCreate(c, q, &r);
       }},
      {"DG of PD ids beyond every range",
       [&](grpc::ClientContext* c) {
         jvapi::DriveGroupCreateRequest q;
         q.set_mode(jvapi::DGM_RAID1);
         // Read as signed 32-bit numbers these two would be -1 and -2147483648, so a check for the
         // upper bound alone would miss them after such a conversion.
         q.add_pd_ids(0xFFFFFFFFu);
         q.add_pd_ids(0x80000000u);
         jvapi::DriveGroupCreateReply r;
         return stub->DriveGroupCreate(c, q, &r);
       }},
      {"VD on a negative DG",
       [&](grpc::ClientContext* c) {
         jvapi::VirtualDriveCreateRequest q;
         q.set_dg_id(-5);
         // An ordinary 1 GiB, so that the group id is what gets refused.
         q.set_size(uint64_t{1} << 30);
         jvapi::VirtualDriveCreateReply r;
         return stub->VirtualDriveCreate(c, q, &r);
       }},
      {"VD larger than any drive",
       [&](grpc::ClientContext* c) {
         jvapi::VirtualDriveCreateRequest q;
         q.set_dg_id(0);
         // The largest 64-bit value, 18446744073709551615: adding to it or rounding it up wraps
         // round to a small size that would seem to fit.
         q.set_size(~uint64_t{0});
         jvapi::VirtualDriveCreateReply r;
         return stub->VirtualDriveCreate(c, q, &r);
       }},
      {"PD of an empty and of an oversized device name",
       [&](grpc::ClientContext* c) {
         jvapi::PhysicalDriveCreateRequest q;
         q.add_nvme_devs("");
         q.add_nvme_devs("nqn." + huge);
         jvapi::PhysicalDriveCreateReply r;
         // The call may return OK while its devices failed, so a device's code is turned into the
         // returned status below; otherwise the loop's check for a failed status would not hold.
         grpc::Status s = stub->PhysicalDriveCreate(c, q, &r);
         // Per-device results ride in the reply; the call fails as a whole when none was made.
         // Each device is answered in the reply; the call itself succeeds when it was heard out.
         EXPECT_EQ(r.pds_size(), 2);
         for (auto& pd : r.pds()) {
           EXPECT_NE(pd.code(), 0) << pd.ShortDebugString().substr(0, 300);
           // The first failing device sets the status, and s.ok() keeps later ones from replacing
           // it. A failure of the call itself is kept too.
           if (s.ok() && pd.code() != 0) s = grpc::Status(static_cast<grpc::StatusCode>(pd.code()), pd.error_message());
         }
         return s;
       }},
      {"DG edit of an empty attribute",
       [&](grpc::ClientContext* c) {
         jvapi::DriveGroupEditRequest q;
         q.set_dg_id(0);
         jvapi::DriveGroupEditReply r;
         return stub->DriveGroupEdit(c, q, &r);
       }},
      {"DG edit of an oversized value",
       [&](grpc::ClientContext* c) {
         jvapi::DriveGroupEditRequest q;
         q.set_dg_id(0);
         q.set_attr("rebuild_speed");
         q.set_val(huge);
         jvapi::DriveGroupEditReply r;
         return stub->DriveGroupEdit(c, q, &r);
       }},
      {"PD edit of a PD id out of range",
       [&](grpc::ClientContext* c) {
         jvapi::PhysicalDriveEditRequest q;
         q.set_pd_id(1000);
         q.set_attr("marker");
         q.set_val("offline");
         jvapi::PhysicalDriveEditReply r;
         return stub->PhysicalDriveEdit(c, q, &r);
       }},
      {"VD delete of ids beyond every range",
       [&](grpc::ClientContext* c) {
         jvapi::VirtualDriveDeleteRequest q;
         q.set_dg_id(0xFFFFFFFFu);
         q.add_vd_ids(0xFFFFFFFFu);
         jvapi::VirtualDriveDeleteReply r;
         return stub->VirtualDriveDelete(c, q, &r);
       }},
      {"SED key for an empty GUID",
       [&](grpc::ClientContext* c) {
         jvapi::ConfigEditRequest q;
         // Indexing the two maps creates their entries, so the request carries one GUID with one
         // range key, under index 0.
         q.set_type(jvapi::CT_SED);
         (*(*q.mutable_sed_conf()->mutable_key_map())[""].mutable_range_key())[0] = "secret";
         jvapi::ConfigEditReply r;
         return stub->ConfigEdit(c, q, &r);
       }},
      {"config edit of an unknown type number",
       [&](grpc::ClientContext* c) {
         jvapi::ConfigEditRequest q;
         q.set_type(static_cast<jvapi::ConfigType>(77));
         jvapi::ConfigEditReply r;
         return stub->ConfigEdit(c, q, &r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A ClientContext serves a single RPC, so each case needs a new one.
    grpc::ClientContext context;
    // Turns a handler that hangs into DEADLINE_EXCEEDED, which is rejected below, instead of
    // blocking the test.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Status s = c.call(&context);
    EXPECT_FALSE(s.ok());
    // An answer of the server, not of the channel.
    EXPECT_NE(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
    EXPECT_NE(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << s.error_message();
    EXPECT_FALSE(s.error_message().empty());
    // A refusal may quote part of the input but not the whole 1 MiB value. Status messages travel
    // in the trailing metadata, which gRPC limits far more tightly than message bodies.
    EXPECT_LT(s.error_message().size(), 4096u);
  }
  // A request of an unknown severity is a query: it is answered, whatever it finds.
  {
    grpc::ClientContext context;
    jvapi::EventListRequest q;
    q.set_severity(static_cast<jvapi::EventSeverity>(12345));
    // The highest possible end time, so the query also meets the edge of the time range.
    q.set_endtime(~uint64_t{0});
    jvapi::EventListReply r;
    grpc::Status s = stub->EventList(&context, q, &r);
    EXPECT_NE(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  }
  // A new client process gets an answer after all the calls above, which shows that the server
  // still takes connections.
  EXPECT_EQ(ctl_expect({"list", "pd"}).code, 0);
  expect_unchanged();
}

}  // namespace
}  // namespace e2e

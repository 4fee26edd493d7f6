/*
 * Runs the list commands against a fake server and checks exit code, standard output, standard
 * error and the requests that reached the server. A test first registers a canned reply or failure
 * per method on server_, then calls run() with the command line, then reads the output or the
 * recorded requests. A registered reply keeps serving later runs until it is replaced, and
 * recorded requests pile up within a test, so checks use back() or a count taken beforehand. The
 * md tests also swap the process-wide md reader, and the output file test starts the built program
 * instead of calling run().
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/internal/jvutils/format.h"
#include "jolvoctl/internal/mdutil/md.h"
#include "jolvoctl/testing/cli.h"
#include "jolvoctl/testing/run.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

class List : public CliTest {};

// The header cells of a rendered table, in order.
std::vector<std::string> headers(const std::string& table) {
  // The first line of a table is its top border, so it is read and dropped; the second holds the
  // headers. Output without a second line gives an empty vector.
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  std::vector<std::string> cells;
  size_t pos = 0;
  // The bar takes three bytes in UTF-8, so the offsets below step by bar.size() and not by one.
  const std::string bar = "│";
  while ((pos = line.find(bar, pos)) != std::string::npos) {
    size_t next = line.find(bar, pos + bar.size());
    if (next == std::string::npos) break;
    cells.push_back(jvutils::TrimSpace(line.substr(pos + bar.size(), next - pos - bar.size())));
    // The closing bar of one cell is the opening bar of the next, so the search resumes on it. The
    // last bar has no partner and ends the loop.
    pos = next;
  }
  return cells;
}

::jvapi::PhysicalDriveInfo pd(int id, int dg, int slot, const std::string& guid) {
  ::jvapi::PhysicalDriveInfo p;
  p.set_pd_id(id);
  p.set_dg_id(dg);
  p.set_slot_id(slot);
  // The trailing blanks here and in the model imitate padded device fields; the JSON check expects
  // the GUID back without them.
  p.set_guid(guid + "  ");
  p.set_model("M1 ");
  // 7500000000 sectors of 512 bytes make 3840000000000 bytes, the "3.8 TB" of the table and the
  // Capacity of the JSON.
  p.set_sector_num(7500000000ULL);
  p.set_state(::jvapi::PDS_ONLINE);
  p.set_numa_node(-1);
  return p;
}

// The rows sit on the edges of the format. One decimal is shown below ten units and none from
// there on: 9999 is 9.999 kB and becomes "10 kB", but 9.76 KiB and so "9.8 KiB". 999949 stays
// "1000 kB" and does not move up to MB. The last row is the largest value the type holds.
TEST(SizeText, DecimalAndBinary) {
  struct Case {
    uint64_t n;
    const char* dec;
    const char* bin;
  } cases[] = {{7, "7 B", "7 B"},           {512, "512 B", "512 B"},      {999, "999 B", "999 B"},
               {1000, "1.0 kB", "1000 B"}, {9999, "10 kB", "9.8 KiB"},    {999949, "1000 kB", "976 KiB"},
               {3840000000000ULL, "3.8 TB", "3.5 TiB"}, {UINT64_MAX, "18 EB", "16 EiB"}};
  for (auto& c : cases) {
    EXPECT_EQ(jvutils::SizeText(c.n), c.dec) << c.n;
    EXPECT_EQ(jvutils::BinarySizeText(c.n), c.bin) << c.n;
  }
  EXPECT_EQ(jvutils::ExactSizeText(999), "999 B");
  EXPECT_EQ(jvutils::ExactSizeText(1500000000), "1.5 GB (1500000000 B)");
}

TEST_F(List, RequestsFromFlags) {
  server_.reply(Public("PhysicalDriveList"), ::jvapi::PhysicalDriveListReply());
  // The exit codes are gRPC status numbers: 3 is INVALID_ARGUMENT, 5 is NOT_FOUND. A row with
  // calls 0 must be settled before any list request is sent, so its last three values are not
  // compared.
  struct Case {
    std::vector<std::string> args;
    int code;
    int calls;
    int dg_id;
    bool all, free;
  } cases[] = {
      {{"list", "pd"}, 0, 1, -1, true, false},
      {{"list", "pd", "--free"}, 0, 1, -1, false, true},
      {{"list", "pd", "--free", "--dg-id=-1"}, 0, 1, -1, false, true},
      {{"list", "pd", "-d", "2"}, 0, 1, 2, false, false},
      {{"list", "pd", "--free", "--dg-id=0"}, 3, 0, 0, false, false},
      {{"list", "pd", "--free", "--dg-id=5"}, 3, 0, 0, false, false},
      {{"list", "pd", "--dg-id=5"}, 5, 0, 0, false, false},
      {{"list", "pd", "extra"}, 3, 0, 0, false, false},
  };
  for (auto& c : cases) {
    // Requests of earlier rows stay recorded, so the row's own calls are the growth over this
    // count.
    size_t before = server_.requests_of<::jvapi::PhysicalDriveListRequest>(Public("PhysicalDriveList")).size();
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << r.err;
    auto reqs = server_.requests_of<::jvapi::PhysicalDriveListRequest>(Public("PhysicalDriveList"));
    // This has to be an ASSERT: with no request recorded, reqs.back() below would be undefined.
    ASSERT_EQ(reqs.size() - before, static_cast<size_t>(c.calls)) << c.args.back();
    if (c.calls) {
      EXPECT_EQ(reqs.back().dg_id(), c.dg_id);
      EXPECT_EQ(reqs.back().all(), c.all);
      EXPECT_EQ(reqs.back().free(), c.free);
    }
  }
  // The 68 characters are the message with its newline; whatever the command prints after it is
  // left unchecked.
  EXPECT_EQ(run({"list", "pd", "--free", "--dg-id=0"}).err.substr(0, 68),
            "List physical drive failed: Cannot specify DG when listing free PDs\n");
  EXPECT_EQ(run({"list", "pd", "--dg-id=5"}).err, "List physical drive failed: DG5 not found\n");

  server_.reply(Public("DriveGroupList"), ::jvapi::DriveGroupListReply());
  server_.reply(Public("VirtualDriveList"), ::jvapi::VirtualDriveListReply());
  // The range is expanded and the ids are split by who owns them: 0, 1 and 2 go to the server,
  // while 5 belongs to md and must be left out of the request.
  EXPECT_EQ(run({"list", "dg", "--dg-id=0-2,5"}).code, 0);
  EXPECT_EQ(run({"list", "dg", "--dg-id=5"}).code, 0);  // md only: no call
  auto dg = server_.requests_of<::jvapi::DriveGroupListRequest>(Public("DriveGroupList"));
  // Two runs but one request, because the second run named just DG 5.
  ASSERT_EQ(dg.size(), 1u);
  EXPECT_EQ(std::vector<int>(dg[0].dg_ids().begin(), dg[0].dg_ids().end()), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(dg[0].all());
  auto bad = run({"list", "dg", "-d", "x"});
  EXPECT_EQ(bad.code, 3);
  // rfind with position 0 can match at the start alone, so this is a "starts with" check; the
  // parser's own wording after the prefix stays free.
  EXPECT_EQ(bad.err.rfind("List drive group failed: Specified DG ID in incorrect format: ", 0), 0u) << bad.err;

  EXPECT_EQ(run({"list", "vd", "--vd-id=1"}).code, 0);
  EXPECT_EQ(run({"list", "vd"}).code, 0);
  auto vd = server_.requests_of<::jvapi::VirtualDriveListRequest>(Public("VirtualDriveList"));
  ASSERT_EQ(vd.size(), 2u);
  // A VD filter by itself must not turn into a DG filter, and it also clears the "all" flag
  // checked below.
  EXPECT_EQ(vd[0].dg_ids_size(), 0);
  EXPECT_EQ(std::vector<int>(vd[0].vd_ids().begin(), vd[0].vd_ids().end()), std::vector<int>{1});
  EXPECT_FALSE(vd[0].all());
  EXPECT_TRUE(vd[1].all());
  EXPECT_EQ(run({"list", "vd", "-v", "a-"}).err.rfind("List virtual drive failed: Specified VD ID in incorrect format: ", 0), 0u);
}

TEST_F(List, PhysicalDriveTableAndJson) {
  ::jvapi::PhysicalDriveListReply reply;
  // GUIDs long enough that no cell wraps at the longest GUID's width.
  *reply.add_physical_drives() = pd(3, 0, 2, "nqn.c-0123456789-0123456789");
  *reply.add_physical_drives() = pd(1, -1, -1, "nqn.a-0123456789-0123456789");
  // Position 452 of 1000 gives the 45.20% looked for in the state cell.
  auto rebuild = pd(2, 0, 1, "nqn.b-0123456789-0123456789");
  rebuild.set_state(::jvapi::PDS_REBUILD);
  rebuild.set_rebuild_cur_pos(452);
  rebuild.set_rebuild_end_pos(1000);
  rebuild.set_rebuilding_dg_id(0);
  *reply.add_physical_drives() = rebuild;
  server_.reply(Public("PhysicalDriveList"), reply);
  auto r = run({"list", "pd"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "List physical drive successfully.\n");
  // Header order, no (N) marker at three rows, N/A cells, sorted by PD ID.
  EXPECT_EQ(headers(r.out), (std::vector<std::string>{"PD ID", "DG ID", "DEVICE PATH", "NQN/WWID", "MODEL", "CAPACITY",
                                                      "SLOT ID", "NUMA NODE", "STATE"}));
  // Three rows carry no row count in the first header; the fourth drive added further down brings
  // the "(4)".
  EXPECT_EQ(r.out.find("(3)"), std::string::npos);
  EXPECT_LT(r.out.find("nqn.a"), r.out.find("nqn.b"));
  EXPECT_LT(r.out.find("nqn.b"), r.out.find("nqn.c"));
  EXPECT_NE(r.out.find("│     1 │ N/A   │"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3.8 TB"), std::string::npos);
  // The state cell wraps at the longest GUID's width.
  EXPECT_NE(r.out.find("REBUILD (45.20%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("in-progress)"), std::string::npos) << r.out;

  *reply.add_physical_drives() = pd(0, 1, 0, "nqn.0");
  server_.reply(Public("PhysicalDriveList"), reply);
  EXPECT_EQ(headers(run({"list", "pd"}).out)[0], "PD ID (4)");

  auto j = run({"list", "pd", "--format", "json"});
  auto doc = nlohmann::ordered_json::parse(j.out);
  ASSERT_EQ(doc["Result"].size(), 4u);
  // Rows are sorted by PD ID, so index 1 is PD 1, the drive built with group and slot -1; index 0
  // is the PD 0 added last.
  auto& first = doc["Result"][1];
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they were printed; the plain json type would sort them by name
  // and hide a change of order.
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"PdId", "DgId", "Devpath", "Guid", "Model", "Serial", "Capacity", "SlotId",
                                            "State", "Progress", "Status", "Numa"}));
  EXPECT_EQ(first["DgId"], "N/A");
  EXPECT_EQ(first["SlotId"], "N/A");
  EXPECT_EQ(first["Guid"], "nqn.a-0123456789-0123456789");
  EXPECT_EQ(first["Capacity"], 3840000000000ULL);
}

TEST_F(List, EmptyListsAndServerFailures) {
  server_.reply(Public("NVMeDriveList"), ::jvapi::NVMeDriveListReply());
  server_.reply(Public("DriveGroupList"), ::jvapi::DriveGroupListReply());
  server_.reply(Public("VirtualDriveList"), ::jvapi::VirtualDriveListReply());
  server_.reply(Public("PhysicalDriveList"), ::jvapi::PhysicalDriveListReply());
  struct Case {
    const char* object;
    const char* line;
  } cases[] = {{"nd", "No NVMe drives can be listed\n"},
               {"pd", "No PDs can be listed\n"},
               {"dg", "No DGs can be listed\n"},
               {"vd", "No VDs can be listed\n"}};
  for (auto& c : cases) {
    auto r = run({"list", c.object});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // The notice goes to standard error and standard output stays empty, so a script reading the
    // table gets nothing to parse.
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    auto j = run({"list", c.object, "--format", "json"});
    // An empty list is "[]" in JSON, while the failed call further down gives "null"; readers can
    // tell the two apart.
    EXPECT_EQ(j.out, "{\n    \"ErrorCode\": 0,\n    \"ErrorMessage\": \"\",\n    \"Result\": []\n}\n");
    EXPECT_EQ(j.err.find("can be listed"), std::string::npos);
  }
  // The server's status code, here 14, becomes the exit code, and its text follows the command's
  // own prefix.
  server_.fail(Public("DriveGroupList"), grpc::Status(static_cast<grpc::StatusCode>(14), "server busy"));
  auto f = run({"list", "dg", "--format", "json"});
  EXPECT_EQ(f.code, 14);
  EXPECT_EQ(f.err, "List drive group failed: server busy\n");
  EXPECT_NE(f.out.find("\"Result\": null"), std::string::npos);
}

TEST_F(List, NvmeFiltersDgStatesAndVdOrder) {
  ::jvapi::NVMeDriveListReply nd;
  // The paths are out of order to show the sorting, and the third drive is bound, which must keep
  // it out of the listing. Only the first element names std::tuple; the braces after it are
  // converted to that type.
  for (auto [path, numa, bound] : {std::tuple{"/dev/nvme1n1", 0, false}, {"/dev/nvme0n1", 1, false}, {"/dev/nvme2n1", 0, true}}) {
    auto* d = nd.add_nvme_drives();
    d->set_dev_path(path);
    d->set_numa_node(numa);
    d->set_binded(bound);
    d->set_nqn(std::string("nqn.") + path);
    d->set_capacity(512);
  }
  server_.reply(Public("NVMeDriveList"), nd);
  auto all = run({"list", "nd"});
  EXPECT_EQ(headers(all.out),
            (std::vector<std::string>{"DEVICE PATH", "MODEL", "NQN/WWID", "NSID", "CAPACITY", "NUMA NODE", "ADDRESS"}));
  EXPECT_LT(all.out.find("/dev/nvme0n1"), all.out.find("/dev/nvme1n1"));
  EXPECT_EQ(all.out.find("/dev/nvme2n1"), std::string::npos);
  // Node 0 has nvme1n1 and the bound nvme2n1, so nvme0n1 on node 1 has to disappear.
  auto numa = run({"list", "nd", "-n", "0"});
  EXPECT_EQ(numa.out.find("/dev/nvme0n1"), std::string::npos);

  ::jvapi::DriveGroupListReply dg;
  auto* g = dg.add_drive_groups();
  g->set_dg_id(0);
  g->set_mode(::jvapi::DGM_RAID5);
  g->set_state(::jvapi::DGS_RECOVERY);
  // 1000 blocks of 4096 bytes are 4096000 bytes, shown as "4.1 MB".
  g->set_block_num(1000);
  server_.reply(Public("DriveGroupList"), dg);
  auto d = run({"list", "dg"});
  EXPECT_EQ(headers(d.out), (std::vector<std::string>{"DG ID", "MODE", "VD NUM", "CAPACITY", "FREE", "USED", "STATE"}));
  EXPECT_NE(d.out.find("RECOVERY (in-progress)"), std::string::npos);
  EXPECT_NE(d.out.find("RAID5"), std::string::npos);
  EXPECT_NE(d.out.find("4.1 MB"), std::string::npos);

  ::jvapi::VirtualDriveListReply vd;
  // The digits of each device path are DG then VD, so /dev/jvd12 is VD 2 of DG 1. The server sends
  // DG 1 first, and the listing must move DG 0 ahead of it. VD 0 is the one exported.
  for (auto [dgid, vdid] : {std::pair{1, 2}, {1, 0}, {0, 5}}) {
    auto* v = vd.add_virtual_drives();
    v->set_dg_id(dgid);
    v->set_vd_id(vdid);
    v->set_state(::jvapi::DGS_OPTIMAL);
    v->set_exported(vdid == 0);
    v->set_dev_path("/dev/jvd" + std::to_string(dgid) + std::to_string(vdid));
  }
  server_.reply(Public("VirtualDriveList"), vd);
  auto v = run({"list", "vd"});
  EXPECT_EQ(headers(v.out), (std::vector<std::string>{"VD ID", "DG ID", "SIZE", "DEVICE PATH", "STATE", "EXPORTED"}));
  EXPECT_LT(v.out.find("/dev/jvd05"), v.out.find("/dev/jvd12"));
  EXPECT_LT(v.out.find("/dev/jvd12"), v.out.find("/dev/jvd10"));  // stable within DG 1
  EXPECT_NE(v.out.find("Yes"), std::string::npos);
  EXPECT_NE(v.out.find("OPTIMAL"), std::string::npos);
}

// An md configuration with DG 5 (PDs 32, 33) and one VD.
class FixtureMD : public mdutil::EmptyMDReader {
 public:
  // Clearing first makes repeated loads give the same configuration, whatever the caller's message
  // held before.
  Error LoadMDConfig(::jvapi::MDConfig* c) override {
    c->Clear();
    auto& g = (*c->mutable_dg_map())[5];
    g.set_id(5);
    g.set_mode("raid1");
    g.set_capacity(2000);
    (*g.mutable_pds())[32] = "nqn.md0";
    auto& v = (*g.mutable_vds())[0];
    v.set_id(0);
    v.set_dg_id(5);
    v.set_capacity(1500);
    v.set_md_uuid("u-1");
    // Both drives name DG 5 as their group although the group's own map holds just PD 32. The
    // listing by DG must still return two rows.
    for (int id : {32, 33}) {
      auto& p = (*c->mutable_pd_map())[id];
      p.set_id(id);
      p.set_dg_id(5);
      // Subtracting 32 gives the names nqn.md0 and nqn.md1; the blanks around them must be gone in
      // the listing.
      p.set_guid(" nqn.md" + std::to_string(id - 32) + " ");
      p.set_slot_id("7");
    }
    return {};
  }
};

TEST_F(List, MdObjectsAreMergedIn) {
  // SetReader hands back the reader it replaces. The fixture stays in force for the whole process
  // until that one is put back.
  auto saved = mdutil::SetReader(std::make_unique<FixtureMD>());
  server_.reply(Public("PhysicalDriveList"), ::jvapi::PhysicalDriveListReply());
  server_.reply(Public("DriveGroupList"), ::jvapi::DriveGroupListReply());
  server_.reply(Public("VirtualDriveList"), ::jvapi::VirtualDriveListReply());
  auto p = run({"list", "pd", "--dg-id=5", "--format", "json"});
  // Restored before the first ASSERT, which would leave the test early and let the fixture leak
  // into later ones.
  mdutil::SetReader(std::move(saved));
  EXPECT_EQ(p.code, 0);
  auto doc = nlohmann::ordered_json::parse(p.out);
  ASSERT_EQ(doc["Result"].size(), 2u);
  EXPECT_EQ(doc["Result"][0]["Guid"], "nqn.md0");
  EXPECT_EQ(doc["Result"][0]["State"], "MISSING");
  EXPECT_EQ(doc["Result"][0]["SlotId"], "7");
  // DG 5 is answered from the md configuration alone, so the server must not be asked, even though
  // a reply is ready.
  EXPECT_TRUE(server_.requests_of<::jvapi::PhysicalDriveListRequest>(Public("PhysicalDriveList")).empty());

  saved = mdutil::SetReader(std::make_unique<FixtureMD>());
  // A mixed filter: DG 0 goes to the server, whose reply is empty, and DG 5 comes from md.
  auto g = run({"list", "dg", "--dg-id=0,5"});
  auto v = run({"list", "vd", "--format", "json"});
  mdutil::SetReader(std::move(saved));
  EXPECT_NE(g.out.find("raid1"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("OFFLINE"), std::string::npos);
  auto vdoc = nlohmann::ordered_json::parse(v.out);
  ASSERT_EQ(vdoc["Result"].size(), 1u);
  // No array exists for the fixture's UUID "u-1", which is the "OFFLINE" case of
  // MDVirtualDriveState.
  EXPECT_EQ(vdoc["Result"][0]["State"], "OFFLINE");
  EXPECT_EQ(vdoc["Result"][0]["Exported"], false);
}

// The template is found by event type, the "code" 7, and then by message version, the "1" that
// event() sets.
const char* kTable = R"({"pd_offline": {"code": 7, "severity": "warning",
  "messages": {"1": "PD ${pd} went offline in ${dg}"}}})";

::jvapi::EventInfo event(uint64_t id, uint64_t epoch, int sev, uint64_t type, std::map<std::string, std::string> keys) {
  ::jvapi::EventInfo e;
  e.set_id(id);
  e.set_epoch(epoch);
  // The severity is passed as a plain number and cast, with 10 for INFO, 20 for WARNING and 30 for
  // ERROR in the lines expected below.
  e.set_severity(static_cast<::jvapi::EventSeverity>(sev));
  e.set_event_type(type);
  e.set_message_version(1);
  for (auto& [k, v] : keys) (*e.mutable_event_keys())[k] = v;
  return e;
}

TEST_F(List, EventRequestsLinesAndOrder) {
  // Times are read and printed in the local zone, so it is pinned before the run; tzset makes the
  // C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  write_event_table(kTable);
  ::jvapi::EventListReply reply;
  *reply.add_event_list() = event(9, 1698796900, 30, 7, {{"pd", "3"}});
  *reply.add_event_list() = event(5, 1698796800, 10, 0, {{"detail", "hello"}});
  *reply.add_event_list() = event(4, 1698796800, 20, 99, {});
  server_.reply(Public("EventList"), reply);
  // The hour may have one digit, as in "0:00:00", and WARN is accepted as another word for
  // WARNING.
  auto r = run({"list", "ev", "-s", "WARN", "--start-time", "2023-11-01 00:00:00", "--end-time", "2023-11-30 0:00:00"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "List event successfully.\n");
  // The events arrive as 9, 5, 4 and must print as 4, 5, 9, oldest first. Type 99 has no template
  // and leaves the text empty, type 0 prints its "detail" key, and a placeholder without a key,
  // here ${dg}, stays as written.
  EXPECT_EQ(r.out,
            "[2023-11-01 00:00:00 +0000 UTC][WARNING] \n"
            "[2023-11-01 00:00:00 +0000 UTC][INFO] hello\n"
            "[2023-11-01 00:01:40 +0000 UTC][ERROR] PD 3 went offline in ${dg}\n");
  auto req = server_.requests_of<::jvapi::EventListRequest>(Public("EventList")).back();
  EXPECT_EQ(req.starttime(), 1698796800u);
  // 29 days of 86400 seconds after the start, 1698796800 + 2505600.
  EXPECT_EQ(req.endtime(), 1701302400u);
  EXPECT_EQ(req.severity(), 20);
  EXPECT_EQ(req.eventtypes_size(), 0);

  // Severity words match in upper, lower or mixed case, and an empty word sends 0, which is no
  // severity.
  for (auto [word, sev] : {std::pair{"Fatal", 50}, {"info", 10}, {"warning", 20}, {"CRITICAL", 40}, {"", 0}}) {
    EXPECT_EQ(run({"list", "ev", "-s", word}).code, 0);
    EXPECT_EQ(server_.requests_of<::jvapi::EventListRequest>(Public("EventList")).back().severity(), sev) << word;
  }
  size_t calls = server_.requests().size();
  auto bad = run({"list", "ev", "-s", "error"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.err.rfind("List event failed: Unknown severity: error\n", 0), 0u);
  auto date = run({"list", "ev", "--start-time=2023-11-01"});
  EXPECT_EQ(date.code, 3);
  EXPECT_EQ(date.err.rfind("List event failed: Parsing datetime \"2023-11-01\" as \"yyyy-MM-dd hh:mm:ss\" failed\n\n", 0), 0u);
  // 2023 is not a leap year, so a well-formed date that does not exist must be refused as well.
  EXPECT_EQ(run({"list", "ev", "--end-time=2023-02-29 00:00:00"}).code, 3);
  EXPECT_EQ(server_.requests().size(), calls + 3);  // only the Pings

  // Default window: one calendar year back to now.
  uint64_t before = static_cast<uint64_t>(time(nullptr));
  run({"list", "ev"});
  auto d = server_.requests_of<::jvapi::EventListRequest>(Public("EventList")).back();
  EXPECT_GE(d.endtime(), before);
  EXPECT_LE(d.endtime(), before + 5);
  // A calendar year is 365 or 366 days; 365.5 with a tolerance of 0.6 admits both on whatever day
  // the test runs.
  EXPECT_NEAR(static_cast<double>(d.endtime() - d.starttime()), 365.5 * 86400, 0.6 * 86400);
}

// An event log the worker has not trimmed yet: the reply passes gRPC's default 4 MiB.
TEST_F(List, EventListPastTheDefaultMessageSize) {
  write_event_table(kTable);
  ::jvapi::EventListReply reply;
  for (uint64_t i = 0; i < 100000; ++i)
    *reply.add_event_list() =
        event(i + 1, 1698796800 + i, 20, 7, {{"pd", std::to_string(i % 32)}, {"dg", "DG0"}, {"st_old", "PDS_ONLINE"}});
  // Guards the test itself: if the events shrank below 4 MiB, the run would pass without proving
  // anything about the limit.
  ASSERT_GT(reply.ByteSizeLong(), size_t{4} << 20);
  server_.reply(Public("EventList"), reply);
  auto r = run({"list", "ev"});
  EXPECT_EQ(r.code, 0) << r.err.substr(0, 300);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 100000);
  // The last event has i = 99999, and 99999 % 32 is 31. Searching just the last 100 characters
  // shows that the end of the list arrived.
  EXPECT_NE(r.out.find("PD 31 went offline in DG0\n", r.out.size() - 100), std::string::npos);
}

TEST_F(List, EventTextTableMissing) {
  std::filesystem::remove(machine_.host_path("C:\\Program Files\\Tessaradisk\\l10n\\en-us.json"));
  server_.reply(Public("EventList"), ::jvapi::EventListReply());
  auto r = run({"list", "ev"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("Get Event List failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nList event failed: "), std::string::npos);
  // The text table is loaded before the server is asked, so a missing one ends the command without
  // an event request.
  EXPECT_EQ(server_.requests_of<::jvapi::EventListRequest>(Public("EventList")).size(), 0u);
}

// A file that cannot be opened reads as an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(List, EventOutputFile) {
  write_event_table(kTable);
  ::jvapi::EventListReply reply;
  *reply.add_event_list() = event(1, 1698796800, 10, 0, {{"detail", "into the file"}});
  server_.reply(Public("EventList"), reply);
  std::string file = machine_.folder() + "/events.txt";
  std::string port = std::to_string(server_.port());
  testing::Environment env{{"JOLVO_MACHINE", machine_.folder()}, {"TZ", "UTC"}};
  // A separate process is used here, so the machine folder and time zone go in through its
  // environment.
  auto r = testing::RunProgram({testing::JolvoctlBin(), "list", "ev", "-o", file, "--daemon-port", port}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "List event successfully.\n");
  EXPECT_EQ(read(file), "[2023-11-01 00:00:00 +0000 UTC][INFO] into the file\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto j = testing::RunProgram({testing::JolvoctlBin(), "list", "ev", "-o", file, "--format", "json", "--daemon-port", port}, env);
  EXPECT_EQ(j.err, "List event successfully.\n");
  // Parsing succeeds only if the second run replaced the file's text; the earlier event line left
  // in front would not be valid JSON.
  auto doc = nlohmann::ordered_json::parse(read(file));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["Result"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "Epoch", "Severity", "MessageVersion", "EventType", "Message"}));

  // A refused argument leaves the file as it was, and makes none.
  std::string kept = read(file);
  std::string fresh = machine_.folder() + "/fresh.txt";
  for (std::vector<std::string> flags : {std::vector<std::string>{"-s", "bogus"},
                                         std::vector<std::string>{"--start-time", "2023-13-01 00:00:00"},
                                         std::vector<std::string>{"--end-time", "yesterday"}}) {
    // Each bad flag is tried on an existing file and on a path not yet there: arguments must be
    // checked before the output is opened, or the first would be emptied and the second created.
    for (const std::string& target : {file, fresh}) {
      std::vector<std::string> argv = {testing::JolvoctlBin(), "list", "ev", "-o", target, "--daemon-port", port};
      argv.insert(argv.end(), flags.begin(), flags.end());
      auto bad = testing::RunProgram(argv, env);
      EXPECT_EQ(bad.exit_code, 3) << flags[0];
      EXPECT_NE(bad.err.find("List event failed: "), std::string::npos) << bad.err;
    }
    EXPECT_EQ(read(file), kept) << flags[0];
    EXPECT_FALSE(std::filesystem::exists(fresh)) << flags[0];
  }
}

}  // namespace
}  // namespace jolvoctl

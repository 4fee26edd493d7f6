/*
 * Checks the exact text of result lines, JSON envelopes and state words, along with the client's
 * name tables against the protobuf schema. The Output tests share a small command tree and capture
 * both streams, while the format setting lives outside the fixture and is reset for each test. The
 * States tests need no fixture: they change one message step by step, so an expectation there
 * depends on the fields set before it.
 */
#include "jolvoctl/internal/jvoutput/result.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "jolvoctl/internal/jvoutput/state.h"
#include "jolvoctl/pkg/common/execute.h"
#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::jvoutput {
namespace {

// A record with a scalar, a string, a plain list and a list of nested records, to show how each of
// these converts to JSON.
struct DgRecord {
  uint32_t DgId = 0;
  std::string Name;
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<FailedIdStatus> FailedPdIds;
};
JOLVO_JSON_RECORD(DgRecord, DgId, Name, SuccessfulPdIds, FailedPdIds)

class Output : public ::testing::Test {
 protected:
  // Builds jolvoctl > create > physical_drive. The setting outlives a test, so without the reset
  // here a test that chose "json" would affect the next one.
  Output() {
    auto& verb = root.add(std::make_unique<Command>("create"));
    cmd = &verb.add(std::make_unique<Command>("physical_drive <nqn>..."));
    SetSetting("format", "default");
  }
  Command root{"jolvoctl"};
  // Points into the tree that `root` owns, so it is valid only as long as the fixture.
  Command* cmd;
};

// Covers the three ways to a pair: no error gives 0, a plain error gives 2, and a status error
// keeps its own code. gRPC's NOT_FOUND and NonExistError both come out as 5.
TEST_F(Output, CodesOfErrors) {
  EXPECT_EQ(ExtractCodeMessage({}), (std::pair<uint32_t, std::string>{0, ""}));
  EXPECT_EQ(ExtractCodeMessage(Error::Plain("open x: no such file")),
            (std::pair<uint32_t, std::string>{2, "open x: no such file"}));
  EXPECT_EQ(ExtractCodeMessage(NonExistError("DG%d does not exist", 2)),
            (std::pair<uint32_t, std::string>{5, "DG2 does not exist"}));
  EXPECT_EQ(ExtractCodeMessage(CommandPartialError("Failed to delete some PDs.")).first, 1001u);
  EXPECT_EQ(ExtractCodeMessage(FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "PD9 not found"))),
            (std::pair<uint32_t, std::string>{5, "PD9 not found"}));
}

TEST_F(Output, ResultLinesNameVerbAndObject) {
  CapturedStreams io;
  OutputCommandResult(*cmd, GeneralError("Size is not valid"));
  PrintCommandResult(*cmd, {}, "PD%d", 3);
  PrintCommandResult(*cmd, SyntaxError("bad"));
  EXPECT_EQ(io.err(),
            "Create physical drive failed: Size is not valid\n"
            "Create physical drive PD3 successfully.\n"
            "Create physical drive failed: bad\n");
  // Without a record the default format leaves standard output empty.
  EXPECT_EQ(io.out(), "");
  // A direct child of the root takes its verb from the root's name, which gives "Jolvoctl".
  root.add(std::make_unique<Command>("version"));
  EXPECT_EQ(VerbWord(*root.children().back()), "Jolvoctl");
  EXPECT_EQ(ObjectWords(*cmd), "physical drive");
}

TEST_F(Output, PrinterRunsAfterTheLineOnlyWithoutJson) {
  DgRecord r{.DgId = 1};
  int printed = 0;
  // Held as a std::function of the exact type, so that the same object can be passed to both calls
  // and the count in `printed` spans them.
  std::function<void(Command&, const DgRecord&)> printer = [&](Command&, const DgRecord& rec) {
    ++printed;
    Out() << "DG" << rec.DgId << "\n";
  };
  {
    CapturedStreams io;
    OutputCommandResult<DgRecord>(*cmd, {}, r, printer);
    EXPECT_EQ(io.err(), "Create physical drive successfully.\n");
    EXPECT_EQ(io.out(), "DG1\n");
  }
  SetSetting("format", "json");
  {
    CapturedStreams io;
    OutputCommandResult<DgRecord>(*cmd, {}, r, printer);
    // Still 1 from the first block: the JSON form did not call the printer.
    EXPECT_EQ(printed, 1);
    EXPECT_EQ(io.out().substr(0, 1), "{");
  }
}

TEST_F(Output, JsonEnvelope) {
  SetSetting("format", "json");
  DgRecord r{.DgId = 0,
             .Name = "a<b>&c",
             .SuccessfulPdIds = {0, 2},
             .FailedPdIds = {{.Id = 1, .ErrorCode = 9, .ErrorMessage = "PD1 busy"}}};
  CapturedStreams io;
  // The explicit <DgRecord> is needed because R cannot be deduced from a nullptr printer.
  OutputCommandResult<DgRecord>(*cmd, {}, r, nullptr);
  EXPECT_EQ(io.out(), R"({
    "ErrorCode": 0,
    "ErrorMessage": "",
    "Result": {
        "DgId": 0,
        "Name": "a\u003cb\u003e\u0026c",
        "SuccessfulPdIds": [
            0,
            2
        ],
        "FailedPdIds": [
            {
                "Id": 1,
                "ErrorCode": 9,
                "ErrorMessage": "PD1 busy"
            }
        ]
    }
}
)");
  EXPECT_EQ(io.err(), "Create physical drive successfully.\n");
}

TEST_F(Output, JsonOfFailureHasNullResultAndSurvivesInvalidUtf8) {
  SetSetting("format", "json");
  CapturedStreams io;
  OutputCommandResult(*cmd, Error::Status(5, "PD\xff not found"));
  // The byte 0xFF is never valid in UTF-8, so the JSON has U+FFFD (EF BF BD) in its place, while
  // the result line below keeps the raw byte.
  EXPECT_EQ(io.out(), "{\n    \"ErrorCode\": 5,\n    \"ErrorMessage\": \"PD\xef\xbf\xbd not found\",\n    \"Result\": null\n}\n");
  EXPECT_EQ(io.err(), "Create physical drive failed: PD\xff not found\n");
  EXPECT_EQ(EncodeJson(ordered_json::array()), "[]");
}

// The client's own name tables must name every value the schema lists, as the schema does.
TEST(States, NameTablesMatchTheSchema) {
  // Walks the schema's values, so a value added there without an entry in the client's table fails
  // here. `name` is generic because each lambda has a type of its own.
  auto each = [](const google::protobuf::EnumDescriptor* d, auto name) {
    for (int i = 0; i < d->value_count(); ++i)
      EXPECT_EQ(name(d->value(i)->number()), d->value(i)->name()) << d->name();
  };
  each(jvapi::PhysicalDriveState_descriptor(), [](int v) { return PDStateName(v); });
  each(jvapi::DriveGroupState_descriptor(), [](int v) { return DGStateName(v); });
  each(jvapi::DriveGroupState_descriptor(), [](int v) { return EnumName(static_cast<jvapi::DriveGroupState>(v)); });
  each(jvapi::DriveGroupMode_descriptor(), [](int v) { return EnumName(static_cast<jvapi::DriveGroupMode>(v)); });
  EXPECT_EQ(PDStateName(2), "2");  // a gap in the enum
  EXPECT_EQ(DGStateName(-1), "-1");
  EXPECT_EQ(EnumName(static_cast<jvapi::DriveGroupMode>(42)), "");
  EXPECT_EQ(EnumName(static_cast<jvapi::DriveGroupState>(42)), "");
}

TEST(States, TransformAndWords) {
  EXPECT_EQ(TransformState("PDS_ONLINE"), "ONLINE");
  EXPECT_EQ(TransformState("PDS_UNCONFIGURED_GOOD"), "UNCONFIGURED_GOOD");
  EXPECT_EQ(TransformState(PDStateName(42)), "42");

  jvapi::PhysicalDriveInfo pd;
  pd.set_state(jvapi::PDS_REBUILD);
  pd.set_rebuild_cur_pos(1);
  pd.set_rebuild_end_pos(4);
  pd.set_dg_state(jvapi::DGS_RECOVERY);
  pd.set_dg_id(1);
  pd.set_rebuilding_dg_id(1);
  pd.set_hotspare("global");
  // Position 1 of 4 gives 25.00%, and equal group IDs give "in-progress". The hotspare is set but
  // does not show during a rebuild.
  EXPECT_EQ(GetPDAState(pd), (StateWords{"REBUILD", "25.00%", "in-progress"}));
  // From here only one field changes at a time: first the IDs differ, then the group's state
  // decides the status.
  pd.set_rebuilding_dg_id(0);
  EXPECT_EQ(GetPDAState(pd).status, "pending");
  pd.set_dg_state(jvapi::DGS_RESCUE);
  EXPECT_EQ(GetPDAState(pd).status, "failed");
  pd.set_dg_state(jvapi::DGS_RESYNC);
  EXPECT_EQ(GetPDAState(pd).status, "pending");
  pd.set_dg_state(jvapi::DGS_OPTIMAL);
  EXPECT_EQ(GetPDAState(pd).status, "in-progress");
  // Out of the rebuild state the hotspare appears, and the positions still set in the message no
  // longer give a progress.
  pd.set_state(jvapi::PDS_ONLINE);
  EXPECT_EQ(GetPDAState(pd), (StateWords{"ONLINE (HOTSPARE: global)", "", ""}));
  pd.set_state(jvapi::PDS_REBUILD);
  pd.set_rebuild_end_pos(0);
  pd.set_rebuild_cur_pos(0);
  // Searches for a part of the text because printf may put a sign before "nan".
  EXPECT_NE(GetPDAState(pd).progress.find("nan%"), std::string::npos) << "a zero end prints as the format gives it";

  jvapi::DriveGroupAbstract dg;
  dg.set_state(jvapi::DGS_OPTIMAL);
  dg.set_cc_running(true);
  dg.set_cc_error(true);
  EXPECT_EQ(GetDGAState(dg), (StateWords{"OPTIMAL(cc!)", "", ""}));
  dg.set_cc_running(false);
  dg.set_state(jvapi::DGS_INIT);
  dg.set_sync_cur_pos(1);
  dg.set_sync_end_pos(3);
  dg.set_dg_id(2);
  dg.set_rebuilding_dg_id(2);
  // With the check stopped only the error mark is left, "(!)"; position 1 of 3 gives 33.33%.
  EXPECT_EQ(GetDGAState(dg), (StateWords{"INIT(!)", "33.33%", "in-progress"}));
  dg.set_cc_error(false);
  dg.set_state(jvapi::DGS_RECOVERY);
  dg.set_rebuilding_dg_id(0);
  // The positions are still 1 and 3, but a recovery shows no progress; ID 2 against 0 makes it
  // pending.
  EXPECT_EQ(GetDGAState(dg), (StateWords{"RECOVERY", "", "pending"}));
}

}  // namespace
}  // namespace jolvoctl::jvoutput

/*
 * Tests the `edit` commands at three levels: in process against a scripted server, the key file
 * reader on its own, and the built program on a terminal or with piped input. The in-process tests
 * queue server replies and prompt answers first, call run, and then compare exit codes, text and
 * the requests received. Requests pile up on the server during a test, so most checks take a count
 * before a command and compare it afterwards. Refused input has to show that no edit was sent, and
 * several tests also search the output, and one the log, for pieces of the key.
 */
#include "jolvoctl/internal/subcmd/edit/edit.h"

#include "jolvoapi_private.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "jolvoctl/testing/cli.h"
#include "jolvoctl/testing/run.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;
using testing::Private;

class Commands : public CliTest {};

// Sets which drive groups the server reports. The hotspare check compares IDs with this list, so
// it has to be set before the command runs.
void existing_dgs(testing::ScriptedServer& s, std::vector<uint32_t> ids) {
  ::jvapi::DriveGroupListIDReply r;
  for (auto id : ids) r.add_dg_ids(id);
  s.reply(Public("DriveGroupListID"), r);
}

// Covers how hotspare words become one value, which word an error blames, and what is reported
// when some of the drives fail.
TEST_F(Commands, EditPhysicalDriveRequestsAndPartialFailure) {
  existing_dgs(server_, {0, 1, 2});
  server_.on(Public("PhysicalDriveEdit"), [](const std::string& bytes, std::string* out) {
    ::jvapi::PhysicalDriveEditRequest req;
    req.ParseFromString(bytes);
    // Empty bytes are a valid protobuf message with default values, so the client can parse this
    // as a reply.
    out->clear();
    // PD1 alone fails, which lets one range command show both outcomes.
    if (req.pd_id() == 1) return grpc::Status(static_cast<grpc::StatusCode>(9), "PD1 is busy");
    return grpc::Status::OK;
  });
  // `val` is what the server should receive, not what was typed; it is not compared when `code` is
  // not 0.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string val;
  } cases[] = {
      {{"edit", "pd", "0", "hotspare", "0-1", "2"}, 0, "0,1,2"},
      {{"edit", "pd", "0", "hotspare", "1,1"}, 0, "1"},
      {{"edit", "pd", "0", "hotspare", "global"}, 0, "global"},
      {{"edit", "pd", "0", "marker", "offline"}, 0, "offline"},
      {{"edit", "pd", "0", "hotspare", "4"}, 3, ""},
      {{"edit", "pd", "0", "hotspare", "3"}, 3, ""},
      {{"edit", "pd", "32", "marker", "offline"}, 3, ""},
      {{"edit", "pd", "0", "marker"}, 3, ""},
  };
  for (auto& c : cases) {
    size_t before = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit")).size();
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[4] << r.err;
    auto reqs = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit"));
    // A refused command must send no edit at all, and an accepted one for a single drive sends
    // exactly one.
    ASSERT_EQ(reqs.size() - before, c.code ? 0u : 1u) << c.args[4];
    if (!c.code) {
      EXPECT_EQ(reqs.back().val(), c.val);
      EXPECT_EQ(reqs.back().attr(), c.args[3]);
    }
  }
  // A word value takes nothing after it: the extra word is the one blamed; in a list of DG IDs,
  // the word that is none.
  const size_t sent_before = server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit")).size();
  // "global" is a complete value on its own, so the 0 behind it is the word blamed.
  auto extra = run({"edit", "pd", "5", "hotspare", "global", "0"});
  EXPECT_EQ(extra.code, 3);
  EXPECT_EQ(extra.err.rfind("Edit physical drive failed: Unexpected argument after hotspare global: 0\n", 0), 0u)
      << extra.err;
  // Here the first word is a DG ID, so the words are read as a list and "global" is the one that
  // does not fit.
  auto word_in_list = run({"edit", "pd", "5", "hotspare", "0", "global"});
  EXPECT_EQ(word_in_list.code, 3);
  EXPECT_EQ(word_in_list.err.rfind("Edit physical drive failed: Specified DG ID incorrect format: ", 0), 0u)
      << word_in_list.err;
  EXPECT_NE(word_in_list.err.find("global"), std::string::npos) << word_in_list.err;
  EXPECT_EQ(server_.requests_of<::jvapi::PhysicalDriveEditRequest>(Public("PhysicalDriveEdit")).size(), sent_before);

  // PD2 is still edited after PD1 has failed. The overall error comes first with code 1001, then
  // the successes, then the failure.
  auto r = run({"edit", "pd", "0-2", "marker", "offline"});
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.err,
            "Edit physical drive failed: Failed to edit some PDs.\n"
            "Edit physical drive PD0 successfully.\n"
            "Edit physical drive PD2 successfully.\n"
            "Edit physical drive PD1 failed: PD1 is busy\n");
  // With the only drive failing, the success list is null rather than [], and the server's status
  // code 9 appears unchanged in the JSON.
  auto j = run({"edit", "pd", "1", "marker", "offline", "--format", "json"});
  EXPECT_NE(j.out.find("\"SuccessfulPdIds\": null"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"ErrorCode\": 9,\n"), std::string::npos);

  server_.reply(Public("DriveGroupEdit"), ::jvapi::DriveGroupEditReply());
  // "fast" is not in the attribute table, so the command is refused on the client with the
  // accepted values listed.
  auto dg = run({"edit", "dg", "0", "rebuild_speed", "fast"});
  EXPECT_EQ(dg.code, 3);
  EXPECT_EQ(dg.err.rfind("Edit drive group failed: Invalid rebuild_speed value: fast (Expects: [low normal high])", 0), 0u)
      << dg.err;
  EXPECT_EQ(run({"edit", "dg", "0", "rebuild_speed", "high", "extra"}).err.rfind(
                "Edit drive group failed: Requires exactly 3 argument(s)", 0),
            0u);
  EXPECT_EQ(run({"edit", "dg", "0", "rebuild_speed", "high"}).err, "Edit drive group successfully.\n");
  auto sent = server_.requests_of<::jvapi::DriveGroupEditRequest>(Public("DriveGroupEdit"));
  // Of the three drive group commands above, the first two were refused locally; the single
  // request belongs to the last.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].attr(), "rebuild_speed");
  EXPECT_EQ(sent[0].val(), "high");
}

// Feeds whole files to the reader and compares the message, the warnings and the keys by GUID. The
// cases cover line ends, blanks, duplicates, byte-order marks and broken UTF-8.
TEST(SedKeyFile, Table) {
  std::string path = ::testing::TempDir() + "/keys.txt";
  struct Case {
    std::string text;
    std::string error;
    std::map<std::string, std::string> keys;
  } cases[] = {
      {"\n nqn.x , k1 \r\n\n", "", {{"nqn.x", "k1"}}},
      {"nqn.a,1\nnqn.a,2\nt10.b,\n", "", {{"nqn.a", "2"}, {"t10.b", ""}}},
      {"nqn.a,1\nnqn.b,se,cret\n", "Invalid format in file " + path + ", line 2", {}},
      {"abc,1\n", "Invalid GUID in file " + path + ", line 1: abc", {}},
      // A byte-order mark in front is no part of the GUID.
      {"\xEF\xBB\xBFnqn.x,k1\n", "", {{"nqn.x", "k1"}}},
      {"\xEF\xBB\xBF\xEF\xBB\xBFnqn.x,k1\n", "Invalid GUID in file " + path + ", line 1: \xEF\xBB\xBFnqn.x", {}},
      // Blanks inside an NQN are the drive's own; blanks inside a key are dropped.
      {"  nqn.2014.08.org.nvmexpress:1e4b1e4cSN01    Model X  Y   ,  k 1 \n",
       "",
       {{"nqn.2014.08.org.nvmexpress:1e4b1e4cSN01    Model X  Y", "k1"}}},
      {" abc def ,1\n", "Invalid GUID in file " + path + ", line 1: abc def", {}},
      // The request carries texts: bytes that are no UTF-8 are refused with their line.
      {"nqn.a,1\nnqn.b,k\xff" "ey\n", "Invalid key in file " + path + ", line 2: not UTF-8 text", {}},
      {"nqn.a,\xc3(\n", "Invalid key in file " + path + ", line 1: not UTF-8 text", {}},
      {"\nnqn.\xe9,1\n", "Invalid GUID in file " + path + ", line 2: not UTF-8 text", {}},
      {"nqn.a,cl\xc3\xa9\xe2\x82\xac\n", "", {{"nqn.a", "cl\xc3\xa9\xe2\x82\xac"}}},
  };
  for (auto& c : cases) {
    // Opening truncates, so the cases can share one path. The temporary stream closes here, before
    // the reader opens the file.
    std::ofstream(path) << c.text;
    ::jvapi::SedConfig conf;
    std::vector<std::string> warnings;
    Error e = edit::ReadSedKey(path, &conf, &warnings);
    EXPECT_EQ(e.message(), c.error);
    // A GUID given twice says which key is used.
    bool twice = c.text.rfind("nqn.a,1\nnqn.a,2", 0) == 0;
    EXPECT_EQ(warnings, twice ? std::vector<std::string>{"Warning: nqn.a is given on lines 1 and 2 of file " + path +
                                                         ": the key of line 2 is used"}
                              : std::vector<std::string>{});
    std::map<std::string, std::string> got;
    // The reader stores a key under range 0, so that entry must exist for each GUID.
    for (auto& [g, k] : conf.key_map()) got[g] = k.range_key().at(0);
    // After an error the keys are not compared: lines ahead of the faulty one may already be in
    // `conf`, as with "nqn.a,1" in the third case.
    if (c.error.empty()) {
      EXPECT_EQ(got, c.keys);
    }
  }
}

// Follows the SED key through both routes, prompt and file, and through the ways each can be
// refused.
TEST_F(Commands, EditConfigSed) {
  server_.reply(Public("ConfigEdit"), ::jvapi::ConfigEditReply());
  // The scripted prompter hands out its answers in place of a terminal, so one has to be queued
  // before each run that asks for a key.
  prompter_->answers.push_back(std::string("s3cret-key"));
  auto r = run({"edit", "config", "sed", "nqn.2014-08.org:dev1"});
  EXPECT_EQ(r.code, 0);
  // The line end comes from the command itself, since the one typed is not echoed.
  EXPECT_EQ(r.out, "Enter Key: \n");
  EXPECT_EQ(r.err, "Edit config successfully.\n");
  auto req = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).back();
  EXPECT_EQ(req.type(), ::jvapi::CT_SED);
  EXPECT_EQ(req.sed_conf().key_map().at("nqn.2014-08.org:dev1").range_key().at(0), "s3cret-key");

  // An empty key goes as it is: it replaces the stored one. Text that is no UTF-8 sends nothing.
  std::string keys = machine_.folder() + "/keys.txt";
  std::ofstream(keys) << "nqn.2014-08.org:dev1,\n";
  // The file route asks nothing, so no answer is queued here.
  EXPECT_EQ(run({"edit", "config", "sed", "file", keys}).code, 0);
  req = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).back();
  EXPECT_EQ(req.sed_conf().key_map().at("nqn.2014-08.org:dev1").range_key().at(0), "");
  size_t edits = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).size();
  // The first line is good and the second holds a byte that is not UTF-8. The whole file is
  // refused, so the key for dev1 is not sent either.
  std::ofstream(keys) << "nqn.2014-08.org:dev1,good\nnqn.2014-08.org:dev2,Zq9\xff\n";
  auto not_text = run({"edit", "config", "sed", "file", keys});
  EXPECT_EQ(not_text.code, 3);
  EXPECT_EQ(not_text.err.rfind("Edit config failed: Invalid key in file " + keys + ", line 2: not UTF-8 text\n", 0), 0u)
      << not_text.err;
  // \xc3 opens a two-byte character whose second byte is missing, as when typing or pasting is cut
  // short.
  prompter_->answers.push_back(std::string("Zq9\xc3"));
  auto typed = run({"edit", "config", "sed", "nqn.2014-08.org:dev1"});
  EXPECT_EQ(typed.code, 3);
  EXPECT_EQ(typed.err.rfind("Edit config failed: Invalid key: not UTF-8 text\n", 0), 0u) << typed.err;
  // "Zq9" starts both bad keys, so finding it in any of these texts would mean that an error
  // message quotes a key.
  for (auto* text : {&not_text.out, &not_text.err, &typed.out, &typed.err}) EXPECT_EQ(text->find("Zq9"), std::string::npos);
  EXPECT_EQ(server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).size(), edits);

  size_t before = server_.requests().size();
  // Stands for Ctrl+C at the prompt. It has to end as a cancelled operation with code 1, not as a
  // failed read with code 3.
  prompter_->answers.push_back(std::string(jvutils::kInterrupt));
  auto interrupted = run({"edit", "config", "sed", "nqn.2014-08.org:dev1"});
  EXPECT_EQ(interrupted.code, 1);
  EXPECT_EQ(interrupted.err, "Edit config failed: operation canceled\n");
  EXPECT_EQ(server_.requests().size(), before + 1);  // the liveness check alone
  before = server_.requests().size();
  EXPECT_EQ(run({"edit", "config", "led", "led.yaml"}).err.rfind("Edit config failed: Unknown config:  led\n", 0), 0u);
  auto bad = run({"edit", "config", "sed", "abc"});
  // A malformed GUID on the command line gives 9, while wrong argument counts and faults in a key
  // file give 3.
  EXPECT_EQ(bad.code, 9);
  EXPECT_EQ(bad.err, "Edit config failed: Invalid GUID: abc\n");
  auto file = run({"edit", "config", "sed", "file", "/nonexistent/keys"});
  EXPECT_EQ(file.code, 3);
  EXPECT_EQ(file.err.rfind("Edit config failed: open /nonexistent/keys: ", 0), 0u) << file.err;
  // "Edit config failed: open " is 25 characters long, so the first mention of the path starts at
  // 25. Searching from 30 passes over it and would find only a repeat.
  EXPECT_EQ(file.err.find("/nonexistent/keys", 30), std::string::npos) << file.err;  // named once
  // Three commands ran since the count was taken, and each made one request without getting as far
  // as an edit.
  EXPECT_EQ(server_.requests().size(), before + 3);

  // A typed GUID that is not UTF-8 is refused as a bad GUID, and no edit is sent.
  edits = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).size();
  auto not_utf8 = run({"edit", "config", "sed", "nqn.\xe9"});
  EXPECT_EQ(not_utf8.code, 9);
  EXPECT_EQ(not_utf8.err, "Edit config failed: Invalid GUID: nqn.\xe9\n");
  EXPECT_EQ(server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).size(), edits);
}

// The real program: a key typed at the terminal is not echoed and reaches neither output nor log.
TEST_F(Commands, SedKeyNeverShown) {
  server_.reply(Public("ConfigEdit"), ::jvapi::ConfigEditReply());
  std::string port = std::to_string(server_.port());
  testing::Environment env{{"JOLVO_MACHINE", machine_.folder()}};
  testing::TerminalSession session({testing::JolvoctlBin(), "edit", "config", "sed", "nqn.2014-08.org:d", "--daemon-port", port},
                                   env);
  // The key must not be sent before the prompt shows: echo is switched off just ahead of it, and
  // earlier input would be echoed by the terminal.
  ASSERT_TRUE(session.expect("Enter Key: ")) << session.seen();
  // Enter arrives as a carriage return when the terminal is in raw mode.
  session.send("Zq9-key-typed\r");
  testing::ProgramRun tty;
  // The program is waited for first, so that seen() then holds the outcome as well as the prompt.
  tty.exit_code = session.wait();
  tty.out = session.seen();
  EXPECT_EQ(tty.exit_code, 0) << tty.out;
  EXPECT_NE(tty.out.find("Enter Key: \r\n"), std::string::npos) << tty.out;  // the outcome on a line of its own
  EXPECT_NE(tty.out.find("Edit config successfully."), std::string::npos);
  auto sent = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sed_conf().key_map().at("nqn.2014-08.org:d").range_key().at(0), "Zq9-key-typed");

  // A key passed as an extra word is refused by the argument count. The log check below shows that
  // this word was not recorded either.
  auto piped = testing::RunProgram({testing::JolvoctlBin(), "edit", "config", "sed", "nqn.2014-08.org:d", "Zq9-extra",
                                    "--daemon-port", port},
                                   env, "Zq9-key-piped\n");
  EXPECT_EQ(piped.exit_code, 3);
  // Without a terminal the key is not read, although a line is waiting on the input.
  auto no_tty = testing::RunProgram({testing::JolvoctlBin(), "edit", "config", "sed", "nqn.2014-08.org:d", "--daemon-port", port},
                                    env, "Zq9-key-piped\n");
  EXPECT_EQ(no_tty.exit_code, 3);
  EXPECT_EQ(no_tty.err.rfind("Edit config failed: Failed to read key\n", 0), 0u) << no_tty.err;

  std::ifstream in(machine_.host_path("C:\\Program Files\\Tessaradisk\\logs\\jolvoctl.log"));
  std::stringstream log;
  log << in.rdbuf();
  // Proves that the log was written and found. A missing file would read as empty text, and the
  // search for the key would then pass without meaning.
  EXPECT_NE(log.str().find("edit config sed"), std::string::npos);
  for (auto* text : {&tty.out, &piped.out, &piped.err, &no_tty.out, &no_tty.err}) EXPECT_EQ(text->find("Zq9"), std::string::npos);
  EXPECT_EQ(log.str().find("Zq9"), std::string::npos) << log.str();
}

// Keys at the key prompt (raw terminal): only what is typed as text becomes the key.
TEST_F(Commands, SedKeyPromptControlKeys) {
  server_.reply(Public("ConfigEdit"), ::jvapi::ConfigEditReply());
  std::string port = std::to_string(server_.port());
  testing::Environment env{{"JOLVO_MACHINE", machine_.folder()}};
  // The literals in `keys` are split after some escapes because a hex escape takes in every hex
  // digit that follows: \x01c would be one escape instead of Ctrl+A and the letter c.
  struct Case {
    const char* what;
    std::string keys;
    int code;
    std::string key;
    bool bell;
    std::string later;  // typed after a pause
  } cases[] = {
      {"Ctrl+U clears the line", "wrong\x15" "right\r", 0, "right", false, ""},
      {"Tab and Ctrl+A are refused", "a\tb\x01" "c\r", 0, "abc", true, ""},
      {"Backspace removes a two-byte character", "x\xc3\xa9\x7f" "y\r", 0, "xy", false, ""},
      {"Backspace removes a three-byte character", "a\xe2\x82\xac\x7f\x7f" "b\r", 0, "b", false, ""},
      {"Ctrl+H is Backspace", "ab\x08" "c\r", 0, "ac", false, ""},
      {"Ctrl+D inside a line is refused", "ab\x04" "c\r", 0, "abc", true, ""},
      {"special keys leave no bytes behind", "a\x1b[3~b\x1b[A\x1bOPc\r", 0, "abc", true, ""},
      {"Ctrl+D on an empty line gives up", "\x04", 3, "", false, ""},
      {"Ctrl+D after Ctrl+U gives up", "ab\x15\x04", 3, "", false, ""},
      {"Esc then Enter ends the line", "ab\x1b\r", 0, "ab", true, ""},
      {"Esc then a letter keeps the letter", "a\x1b" "bc\r", 0, "abc", true, ""},
      {"a lone Esc waits for nothing", "x\x1b", 0, "xy", true, "y\r"},
  };
  // Each case starts a program of its own, while the server and its list of requests are shared;
  // hence the count taken at the start.
  for (auto& c : cases) {
    size_t before = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit")).size();
    testing::TerminalSession session(
        {testing::JolvoctlBin(), "edit", "config", "sed", "nqn.2014-08.org:d", "--daemon-port", port}, env);
    ASSERT_TRUE(session.expect("Enter Key: ")) << c.what << session.seen();
    // The prompt is printed before the reader switches to raw mode. Until then the terminal still
    // edits lines itself and would handle Backspace, Ctrl+U or Ctrl+D in place of the program.
    ASSERT_TRUE(session.wait_for_raw_mode()) << c.what;
    session.send(c.keys);
    if (!c.later.empty()) {
      // Gives the reader time to settle that the Esc stands alone. Sent at once, the y would
      // arrive right behind it and the case would repeat "Esc then a letter".
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      session.send(c.later);
    }
    EXPECT_EQ(session.wait(20), c.code) << c.what << session.seen();
    // Compared both ways: a refused key must ring the bell, and plain editing keys must not.
    EXPECT_EQ(session.seen().find('\a') != std::string::npos, c.bell) << c.what;
    auto sent = server_.requests_of<::jvapi::ConfigEditRequest>(Public("ConfigEdit"));
    // Giving up sends no edit and reports a failed read; the checks below expect a request, so the
    // loop moves on.
    if (c.code) {
      EXPECT_EQ(sent.size(), before) << c.what;
      EXPECT_NE(session.seen().find("Edit config failed: Failed to read key"), std::string::npos) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << c.what;
    // Shows that Backspace works by character: in "a", a three-byte character, two Backspaces and
    // "b", the first removes three bytes, the second the a, and "b" is left.
    EXPECT_EQ(sent.back().sed_conf().key_map().at("nqn.2014-08.org:d").range_key().at(0), c.key) << c.what;
  }
}

}  // namespace
}  // namespace jolvoctl

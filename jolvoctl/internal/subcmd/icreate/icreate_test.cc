/*
 * Runs the icreate commands against a fake server whose replies are set by method name before a
 * run and whose recorded requests are checked after it. One group of tests answers the prompts
 * from a script and compares exit codes, messages and requests. The other starts the real program
 * on a pseudo-terminal, sends key bytes and reads what was drawn. For the menu tests the captured
 * bytes are replayed into rows of text, so that a redraw is judged by what a user would see and
 * not by the raw output.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "jolvoapi_public.pb.h"
#include "jolvoctl/internal/jvutils/prompt.h"
#include "jolvoctl/testing/cli.h"
#include "jolvoctl/testing/run.h"

namespace jolvoctl {
namespace {

using testing::CliTest;
using testing::Public;

// The scripted answers are taken in the order of the prompts. The recorded questions and menus
// outlast a run, so tests clear them before a run whose prompts they look at afresh.
class ICreate : public CliTest {};

::jvapi::NVMeDriveListReply nvme(int n) {
  ::jvapi::NVMeDriveListReply r;
  // No drive is marked as bound, so all of them are offered, and the nodes alternate 0, 1, 0. The
  // model stays unset, which leaves "Model:" empty in the menu.
  for (int i = 0; i < n; ++i) {
    auto* d = r.add_nvme_drives();
    d->set_nqn("nqn.dev" + std::to_string(i));
    d->set_dev_path("/dev/nvme" + std::to_string(i) + "n1");
    d->set_capacity(3840000000000ULL);
    d->set_numa_node(i % 2);
  }
  return r;
}

// Covers a partly failed creation, a refusal, an empty choice and an empty drive list, in that
// order. The create request is counted after the first three, so those runs share one server
// record.
TEST_F(ICreate, PhysicalDriveFlow) {
  server_.reply(Public("NVMeDriveList"), nvme(3));
  ::jvapi::PhysicalDriveCreateReply reply;
  auto* ok = reply.add_pds();
  ok->set_pd_id(4);
  ok->set_guid("nqn.dev0");
  // The failed drive gets no ID, which is why its line is expected to name the GUID while the
  // successful one reads "PD4 (nqn.dev0)".
  auto* bad = reply.add_pds();
  bad->set_guid("nqn.dev2");
  bad->set_code(9);
  bad->set_error_message("busy");
  server_.reply(Public("PhysicalDriveCreate"), reply);
  // Choosing 0 and 2 leaves a gap, so a request built from the first two drives would be noticed.
  prompter_->answers = {std::vector<int>{0, 2}, true};
  auto r = run({"icreate", "pd", "-f", "--format", "json"});
  // The partial failure decides the exit code, although one drive was created.
  EXPECT_EQ(r.code, 1001);
  EXPECT_EQ(r.out, "");  // never JSON
  EXPECT_EQ(r.err,
            "Icreate physical drive PD4 (nqn.dev0) successfully.\n"
            "Icreate physical drive nqn.dev2 failed: busy\n"
            "Icreate physical drive failed: Failed to create some PDs\n");
  EXPECT_EQ(prompter_->asked, (std::vector<std::string>{"Choose one or more NVMe devices:", "Create new physical drive now?"}));
  // 3840000000000 bytes divided by 2^40 is about 3.49, shown as 3.5 TiB.
  EXPECT_EQ(prompter_->menus[0][1], "NUMA:1, Device Path:/dev/nvme1n1, NQN/WWID:nqn.dev1, Model:, Capacity:3.5 TiB");
  auto req = server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate")).back();
  EXPECT_EQ(std::vector<std::string>(req.nvme_devs().begin(), req.nvme_devs().end()),
            (std::vector<std::string>{"nqn.dev0", "nqn.dev2"}));
  EXPECT_TRUE(req.door_bell_forward());

  prompter_->answers = {std::vector<int>{1}, false};
  EXPECT_EQ(run({"icreate", "pd"}).err, "Icreate physical drive failed: operation canceled\n");
  // There is no second answer because the command should stop before the confirmation.
  prompter_->answers = {std::vector<int>{}};
  EXPECT_EQ(run({"icreate", "pd"}).code, 1);
  // The one request is from the first run; the refusal and the empty choice added none.
  EXPECT_EQ(server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate")).size(), 1u);

  server_.reply(Public("NVMeDriveList"), nvme(0));
  // Earlier runs left their questions here; without clearing them the check for no prompt at all
  // would fail.
  prompter_->asked.clear();
  auto none = run({"icreate", "pd"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Icreate physical drive failed: No available NVMe drives\n");
  EXPECT_TRUE(prompter_->asked.empty());
}

TEST_F(ICreate, DriveGroupAndVirtualDrive) {
  ::jvapi::PhysicalDriveListReply pds;
  // The IDs are neither sorted nor equal to their menu positions, so sending positions 0 and 1 in
  // place of 3 and 1 would show up in the request.
  for (int id : {3, 1}) {
    auto* p = pds.add_physical_drives();
    p->set_pd_id(id);
    p->set_guid("nqn.p" + std::to_string(id));
    p->set_sector_num(2);
  }
  server_.reply(Public("PhysicalDriveList"), pds);
  ::jvapi::DriveGroupCreateReply dg;
  dg.set_dg_id(1);
  server_.reply(Public("DriveGroupCreate"), dg);
  // Position 2 of the mode menu is RAID10, followed by both drives and a yes.
  prompter_->answers = {2, std::vector<int>{0, 1}, true};
  auto r = run({"icreate", "dg"});
  EXPECT_EQ(r.err, "Icreate drive group DG1 successfully.\n");
  auto lreq = server_.requests_of<::jvapi::PhysicalDriveListRequest>(Public("PhysicalDriveList")).back();
  EXPECT_EQ(lreq.dg_id(), -1);
  EXPECT_TRUE(lreq.free());
  EXPECT_FALSE(lreq.all());
  auto req = server_.requests_of<::jvapi::DriveGroupCreateRequest>(Public("DriveGroupCreate")).back();
  EXPECT_EQ(req.mode(), ::jvapi::DGM_RAID10);
  EXPECT_EQ(std::vector<uint32_t>(req.pd_ids().begin(), req.pd_ids().end()), (std::vector<uint32_t>{3, 1}));
  // The command does not set this field, so the request carries its default.
  EXPECT_EQ(req.init_type(), ::jvapi::DGIT_DEFAULT);
  EXPECT_EQ(prompter_->menus[1][0], "PD ID:3, NQN/WWID:nqn.p3, Model:, Capacity:1.0 kB");
  prompter_->answers = {0, std::vector<int>{}, false};
  EXPECT_EQ(run({"icreate", "dg"}).code, 1);

  ::jvapi::DriveGroupListReply dgs;
  auto* g = dgs.add_drive_groups();
  g->set_dg_id(2);
  g->set_mode(::jvapi::DGM_RAID5);
  // 1000 blocks of 4096 bytes are 4096000 bytes: "4.1 MB" in the menu and the exact number in the
  // size prompt. The other block counts stay unset and show as "0 B".
  g->set_free_block_num(1000);
  server_.reply(Public("DriveGroupList"), dgs);
  ::jvapi::VirtualDriveCreateReply vd;
  // Zero is a valid ID here and has to be printed as VD0, not dropped as missing.
  vd.set_vd_id(0);
  server_.reply(Public("VirtualDriveCreate"), vd);
  prompter_->asked.clear();
  // A lone blank is an empty answer after trimming, so the whole free space is requested.
  prompter_->answers = {0, std::string(" "), true};
  auto v = run({"icreate", "vd"});
  // The echoed choice has no line break of its own, so the result line follows the closing brace
  // directly.
  EXPECT_EQ(v.err, "{DG ID: 2, Mode: DGM_RAID5, VD Num: 0, Capacity: 0 B, Free: 4.1 MB, Used: 0 B 0}"
                   "Icreate virtual drive VD0 in DG2 successfully.\n");
  EXPECT_EQ(prompter_->asked[1], "Virtual drive size (default: 4096000):");
  auto vr = server_.requests_of<::jvapi::VirtualDriveCreateRequest>(Public("VirtualDriveCreate")).back();
  EXPECT_EQ(vr.size(), 4096000u);
  EXPECT_FALSE(vr.all_size());
  prompter_->answers = {0, std::string("100G"), true};
  EXPECT_EQ(run({"icreate", "vd"}).code, 0);
  // G is a decimal unit: 100 times 10^9 bytes.
  EXPECT_EQ(server_.requests_of<::jvapi::VirtualDriveCreateRequest>(Public("VirtualDriveCreate")).back().size(), 100000000000u);
  // Only two answers are given because a refused size ends the command before the confirmation.
  prompter_->answers = {0, std::string("0")};
  auto zero = run({"icreate", "vd"});
  EXPECT_EQ(zero.code, 2);
  // The echoed choice stands in front of the message, so the text is searched for and not compared
  // as a whole.
  EXPECT_NE(zero.err.find("Icreate virtual drive in DG2 failed: VD size MUST greater than 0\n"), std::string::npos);
  prompter_->answers = {0, std::string("10X")};
  auto unit = run({"icreate", "vd"});
  EXPECT_EQ(unit.code, 2);
  // The unit typed as X is reported in lower case.
  EXPECT_NE(unit.err.find("Icreate virtual drive in DG2 failed: unhandled size name: x\n"), std::string::npos) << unit.err;
  prompter_->answers = {0, std::string("abc")};
  auto letters = run({"icreate", "vd"});
  EXPECT_EQ(letters.code, 2);
  EXPECT_NE(letters.err.find("Icreate virtual drive in DG2 failed: not a size: \"abc\" (digits, with an optional "
                             "fraction and unit, as in 100G, 1.5TiB or 4,096)\n"),
            std::string::npos)
      << letters.err;
  // The two requests are from the blank answer and 100G; the three refused sizes sent nothing.
  EXPECT_EQ(server_.requests_of<::jvapi::VirtualDriveCreateRequest>(Public("VirtualDriveCreate")).size(), 2u);
  server_.reply(Public("DriveGroupList"), ::jvapi::DriveGroupListReply());
  // With no group to choose, the selection itself fails. That path reports a syntax error, hence 3
  // and not the 2 of a refused size.
  EXPECT_EQ(run({"icreate", "vd"}).code, 3);
}

// The menu offers the schema's modes but unknown, in its order, and the choice reaches the request.
TEST_F(ICreate, ModeMenuIsTheSchemas) {
  ::jvapi::PhysicalDriveListReply pds;
  pds.add_physical_drives()->set_pd_id(0);
  server_.reply(Public("PhysicalDriveList"), pds);
  server_.reply(Public("DriveGroupCreate"), ::jvapi::DriveGroupCreateReply());
  // The expected words are read from the schema's descriptor, so a mode added there but absent
  // from the menu makes the test fail.
  const google::protobuf::EnumDescriptor* modes = ::jvapi::DriveGroupMode_descriptor();
  std::vector<std::string> words;
  std::vector<int> values;
  for (int i = 0; i < modes->value_count(); ++i) {
    if (modes->value(i)->number() == ::jvapi::DGM_UNKNOWN) continue;
    // Cuts the four characters of "DGM_", so DGM_RAID10 becomes RAID10.
    words.push_back(modes->value(i)->name().substr(4));
    values.push_back(modes->value(i)->number());
  }
  for (size_t choice = 0; choice < words.size(); ++choice) {
    SCOPED_TRACE(words[choice]);
    // Cleared in each round because the mode menu is looked up as the first one recorded.
    prompter_->menus.clear();
    prompter_->answers = {static_cast<int>(choice), std::vector<int>{0}, true};
    ASSERT_EQ(run({"icreate", "dg"}).code, 0);
    ASSERT_FALSE(prompter_->menus.empty());
    EXPECT_EQ(prompter_->menus[0], words);
    EXPECT_EQ(server_.requests_of<::jvapi::DriveGroupCreateRequest>(Public("DriveGroupCreate")).back().mode(),
              values[choice]);
  }
  // The loop compares the menu with the schema; this pins the words and their order as well, so a
  // change in the schema itself is noticed.
  EXPECT_EQ(words, (std::vector<std::string>{"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"}));
}

// Ctrl+C at any prompt cancels, as answering no does; nothing is created.
TEST_F(ICreate, CtrlCAtEveryPromptCancels) {
  server_.reply(Public("NVMeDriveList"), nvme(2));
  ::jvapi::PhysicalDriveListReply pds;
  pds.add_physical_drives()->set_pd_id(0);
  server_.reply(Public("PhysicalDriveList"), pds);
  ::jvapi::DriveGroupListReply dgs;
  dgs.add_drive_groups()->set_free_block_num(10);
  server_.reply(Public("DriveGroupList"), dgs);
  const std::string kC = jvutils::kInterrupt;
  // The number of answers is also the number of prompts expected: for "dg" with {0, kC} the
  // command asks twice and must not go on to a third question.
  struct Case {
    std::string object;
    std::deque<testing::ScriptedPrompter::Answer> answers;  // the last one is Ctrl+C
  } cases[] = {
      {"pd", {kC}},
      {"pd", {std::vector<int>{0}, kC}},
      {"dg", {kC}},
      {"dg", {0, kC}},
      {"dg", {0, std::vector<int>{0}, kC}},
      {"vd", {kC}},
      {"vd", {0, kC}},
      {"vd", {0, std::string("1G"), kC}},
  };
  const std::map<std::string, std::string> names = {
      {"pd", "physical drive"}, {"dg", "drive group"}, {"vd", "virtual drive"}};
  for (auto& c : cases) {
    prompter_->asked.clear();
    prompter_->answers = c.answers;
    auto r = run({"icreate", c.object});
    std::string at = c.object + " at prompt " + std::to_string(c.answers.size());
    EXPECT_EQ(r.code, 1) << at;
    EXPECT_EQ(prompter_->asked.size(), c.answers.size()) << at;
    std::string line = "Icreate " + names.at(c.object) + " failed: operation canceled\n";
    ASSERT_GE(r.err.size(), line.size()) << at;
    // Compared at the end of the output because the virtual drive command echoes the chosen group
    // first.
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << at << r.err;
    // The interrupt marker is an internal signal between prompter and command and must not reach
    // the user on either stream.
    EXPECT_EQ((r.out + r.err).find(kC), std::string::npos) << at << r.out << r.err;
  }
  // Looks at the calls of all the cases together, so one creation in any of them fails the test.
  for (auto& m : server_.methods()) EXPECT_EQ(m.find("Create"), std::string::npos) << m;
}

// The terminal prompter on a pseudo-terminal.
class ICreateTerminal : public CliTest {
 protected:
  // Puts the program's path first and this test's server port last, so the started process talks
  // to the fake server.
  std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), testing::JolvoctlBin());
    args.push_back("--daemon-port");
    args.push_back(std::to_string(server_.port()));
    return args;
  }
  // machine_ belongs to a base class and is therefore constructed before this initializer reads
  // it.
  testing::Environment env_{{"JOLVO_MACHINE", machine_.folder()}};
};

TEST_F(ICreateTerminal, PagingThirteenEntriesAndEnterMeansNo) {
  server_.reply(Public("NVMeDriveList"), nvme(13));
  server_.reply(Public("PhysicalDriveCreate"), ::jvapi::PhysicalDriveCreateReply());
  testing::TerminalSession s(argv({"icreate", "pd"}), env_);
  ASSERT_TRUE(s.expect("Choose one or more NVMe devices:")) << s.seen();
  EXPECT_TRUE(s.expect("nvme11n1"));
  // The thirteenth entry must still be hidden, or the keys below would not prove that the page
  // moves.
  EXPECT_EQ(s.seen().find("nvme12n1"), std::string::npos);  // 12 a page
  // A blank marks the first entry, then twelve presses of cursor down lead from index 0 to 12,
  // where the second blank marks the last.
  std::string keys = " ";
  for (int i = 0; i < 12; ++i) keys += "\x1b[B";
  s.send(keys + " ");
  ASSERT_TRUE(s.expect("nvme12n1")) << s.seen();
  s.send("\r");
  ASSERT_TRUE(s.expect("Create new physical drive now?")) << s.seen();
  // Enter without a letter takes the default, which is no, so the command exits with 1 and creates
  // nothing.
  s.send("\r");
  EXPECT_EQ(s.wait(), 1);
  EXPECT_NE(s.seen().find("Icreate physical drive failed: operation canceled"), std::string::npos) << s.seen();
  EXPECT_TRUE(server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate")).empty());

  testing::TerminalSession yes(argv({"icreate", "pd"}), env_);
  ASSERT_TRUE(yes.expect("NVMe devices:"));
  // Marks index 0, moves down twice, marks index 2 and accepts, so the entry passed over must be
  // missing from the request.
  yes.send(" \x1b[B\x1b[B \r");
  ASSERT_TRUE(yes.expect("now?"));
  yes.send("y\r");
  EXPECT_EQ(yes.wait(), 0) << yes.seen();
  auto req = server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate"));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(req[0].nvme_devs().begin(), req[0].nvme_devs().end()),
            (std::vector<std::string>{"nqn.dev0", "nqn.dev2"}));
}

// The rows a terminal `columns` wide and `height` high shows after `bytes`, scrolled-off ones
// included (the screen is the last `height` rows from `screen_top`): text with the wrap after
// the last column, carriage return, line feed, cursor up (not above the screen) and erase below.
struct Screen {
  std::vector<std::string> rows;
  // An index into rows; the rows before it have scrolled off and can no longer be reached by the
  // cursor.
  size_t screen_top = 0;
};
// Replays the bytes once from start to end, keeping a cursor in row and col. Each byte from 0x20
// up takes one column, so the widths are right for ASCII text but not for multi-byte characters.
Screen screen_of(const std::string& bytes, size_t columns, size_t height) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0, screen_top = 0;
  // Moves down one row, adding it if it is new. With a height of 24 and the screen at the top,
  // reaching row 24 makes row 1 the first visible one.
  auto next_row = [&] {
    if (++row == rows.size()) rows.emplace_back();
    if (row == screen_top + height) ++screen_top;  // the top row scrolls off
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2, n = 0;
      // Tells a missing number, which means one row up, from a number that was written out.
      bool given = false;
      for (; j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j])); ++j, given = true)
        n = n * 10 + static_cast<size_t>(bytes[j] - '0');
      // A sequence cut off by the end of the capture is dropped.
      if (j == bytes.size()) break;
      // The move is limited to the rows still on the screen: from row 30 with the top at 10, a
      // request for 25 rows up ends at row 10. This is how a redraw of a menu that is too tall
      // leaves a copy behind.
      if (bytes[j] == 'A') row -= std::min(row - screen_top, given ? n : 1);
      // After a full row col equals columns, one past the last cell; moving up brings it back onto
      // that cell.
      if (bytes[j] == 'A') col = std::min(col, columns - 1);
      if (bytes[j] == 'J') {
        // Keeps the text left of the cursor and drops the rest of the row and all rows below. The
        // minimum prevents a short row from being lengthened.
        rows[row].resize(std::min(rows[row].size(), col));
        rows.resize(row + 1);
      }
      // Leaves i on the final letter, so the loop goes on behind the sequence. Letters other than
      // A and J are passed over without effect.
      i = j;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      // The column stays as it is; a carriage return is what resets it.
      next_row();
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      // Eighty characters at width 80 still fill one row, and a line break after them does not
      // produce an empty second one. The 81st character is what opens the next row.
      if (col == columns) {  // the wrap waits for the next character
        next_row();
        col = 0;
      }
      std::string& r = rows[row];
      // Fills the gap with blanks when the cursor stands beyond the row's text.
      if (r.size() < col + 1) r.resize(col + 1, ' ');
      r[col++] = c;
    }
  }
  return {rows, screen_top};
}
std::vector<std::string> screen_after(const std::string& bytes, size_t columns) {
  // The height is far above what these tests print, so nothing scrolls off and the result holds
  // all the rows.
  return screen_of(bytes, columns, 100000).rows;
}

// `count` free drives whose menu entries are about 255 characters, as the default machine's.
::jvapi::NVMeDriveListReply long_entry_drives(int count) {
  ::jvapi::NVMeDriveListReply list;
  for (int i = 0; i < count; ++i) {
    auto* d = list.add_nvme_drives();
    // Counting from 1000 keeps the digits at four, so the entries have equal length. The blanks at
    // the end of the NQN stay in the entry, while those of the model are trimmed.
    d->set_nqn("nqn.2014.08.org.nvmexpress:1e4b1e4cSIMN0000" + std::to_string(1000 + i) +
               "    Simulated NVMe Controller With A Long Model Name      ");
    d->set_dev_path("\\\\?\\scsi#disk&ven_nvme&prod_simulated_nvme#" + std::to_string(i));
    d->set_model("Simulated NVMe Controller With A Long Model Name   ");
    d->set_capacity(3840000000000ULL);
  }
  return list;
}

// Entries wider than an 80-column terminal: every redraw replaces the menu, none is left behind.
TEST_F(ICreateTerminal, LongEntriesAtEightyColumns) {
  server_.reply(Public("NVMeDriveList"), long_entry_drives(13));
  testing::TerminalSession s(argv({"icreate", "pd"}), env_, 80);
  ASSERT_TRUE(s.expect("(1-12 of 13)")) << s.seen();
  // Marks the entries at index 1 and 3; each key causes a redraw that could leave old rows behind.
  s.send("\x1b[B \x1b[B\x1b[B ");
  ASSERT_TRUE(s.expect("[x]")) << s.seen();
  // The menu reads single keys in raw mode, so Enter is held back until the terminal is in it.
  ASSERT_TRUE(s.wait_for_raw_mode());
  s.send("\r");
  ASSERT_TRUE(s.expect("Create new physical drive now?")) << s.seen();
  s.send("\r");
  EXPECT_EQ(s.wait(), 1);
  std::vector<std::string> rows = screen_after(s.seen(), 80);
  int headers = 0, entries = 0, chosen = 0, wrapped = 0;
  for (auto& r : rows) {
    headers += r.find("? Choose one or more NVMe devices:") != std::string::npos;
    entries += r.find("Device Path:") != std::string::npos;
    chosen += r.find("[x]") != std::string::npos;
    // Counts rows that hold an entry's end but not its beginning, which proves that the entries
    // really wrapped at this width.
    wrapped += r.find("Capacity:") != std::string::npos && r.find("Device Path:") == std::string::npos;
  }
  std::string shown;
  for (auto& r : rows) shown += r + "\n";
  EXPECT_EQ(wrapped, 12) << shown;  // each entry goes on over further rows
  // A second header would be the remains of an earlier drawing.
  EXPECT_EQ(headers, 1) << shown;
  EXPECT_EQ(entries, 12) << shown;
  EXPECT_EQ(chosen, 2) << shown;
}

// The default machine's drives at 80x24: the menu of entries of four rows each stays on the
// screen (header, cursor and marks), and no redraw leaves a copy behind in the scrollback.
TEST_F(ICreateTerminal, MenuFitsTheTerminalsHeight) {
  server_.reply(Public("NVMeDriveList"), long_entry_drives(8));
  server_.reply(Public("PhysicalDriveCreate"), ::jvapi::PhysicalDriveCreateReply());
  // Eight entries of four rows need 32 rows, more than the screen has, so the menu must show a
  // part of them and move it with the cursor.
  constexpr size_t kRows = 24;
  testing::TerminalSession s(argv({"icreate", "pd"}), env_, 80, kRows);
  ASSERT_TRUE(s.expect("NVMe devices:")) << s.seen();
  ASSERT_TRUE(s.wait_for_raw_mode());
  // The text waited for does not come; the wait is there to collect output until it runs out, so
  // its result is ignored.
  auto settle = [&] { s.expect("\x01 not drawn", 1); };  // reads what the last keys drew
  // Down to the last entry, choosing the second and the last.
  s.send("\x1b[B \x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B ");
  settle();
  // Replays everything seen so far. The header is counted twice, over all rows and over the
  // visible ones: one overall means no scrolled-off copy, one visible means the menu's top is
  // still on the screen.
  auto look = [&](const std::string& when, const std::string& cursor_on) {
    Screen screen = screen_of(s.seen(), 80, kRows);
    std::string shown;
    int headers = 0, all_headers = 0, cursor = 0;
    for (size_t i = 0; i < screen.rows.size(); ++i) {
      const std::string& r = screen.rows[i];
      bool header = r.find("? Choose one or more NVMe devices:") != std::string::npos;
      all_headers += header;
      if (i < screen.screen_top) continue;
      shown += r + "\n";
      headers += header;
      // The cursor mark and the drive's path must be in the same row. The path ends before column
      // 80, and the comma in "nvme#7," closes the number.
      cursor += r.rfind("> ", 0) == 0 && r.find(cursor_on) != std::string::npos;
    }
    EXPECT_EQ(all_headers, 1) << when << ": copies in the scrollback\n" << shown;
    EXPECT_EQ(headers, 1) << when << "\n" << shown;
    EXPECT_EQ(cursor, 1) << when << "\n" << shown;
    return shown;
  };
  std::string at_last = look("at the last entry", "nvme#7,");
  EXPECT_NE(at_last.find("> [x] NUMA"), std::string::npos) << at_last;
  s.send("\x1b[B");  // round to the first
  settle();
  std::string at_first = look("back at the first entry", "nvme#0,");
  // The mark set on the second entry has to be drawn again after that entry was out of view.
  EXPECT_NE(at_first.find("[x]"), std::string::npos) << at_first;  // the second entry
  s.send("\r");
  ASSERT_TRUE(s.expect("Create new physical drive now?")) << s.seen();
  s.send("y\r");
  EXPECT_EQ(s.wait(), 0) << s.seen();
  auto req = server_.requests_of<::jvapi::PhysicalDriveCreateRequest>(Public("PhysicalDriveCreate"));
  ASSERT_EQ(req.size(), 1u);
  // Both marks survive the scrolling and reach the request.
  EXPECT_EQ(req[0].nvme_devs_size(), 2);
}

TEST_F(ICreateTerminal, CtrlCAtTheModeMenu) {
  testing::TerminalSession s(argv({"icreate", "dg"}), env_);
  ASSERT_TRUE(s.expect("Drive group RAID mode:")) << s.seen();
  // The byte a terminal sends for Ctrl+C.
  s.send("\x03");
  EXPECT_EQ(s.wait(), 1);
  EXPECT_NE(s.seen().find("Icreate drive group failed: operation canceled"), std::string::npos) << s.seen();
  EXPECT_EQ(s.seen().find("failed: ^C"), std::string::npos) << s.seen();
  // Besides the ping nothing was called: the mode is asked before the drives are listed.
  EXPECT_EQ(server_.methods(), std::vector<std::string>{testing::Public("Ping")});
}

}  // namespace
}  // namespace jolvoctl

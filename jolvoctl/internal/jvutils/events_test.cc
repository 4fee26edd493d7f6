/*
 * Checks how event messages are filled in and how their table is loaded from disk. The placeholder
 * cases call ParseAndReplace directly. The table test writes JSON to the simulated machine's file
 * and loads it again with GetEventL10nMap after each write, going from a missing file through good
 * and refused tables to duplicate codes.
 */
#include "jolvoctl/internal/jvutils/events.h"

#include <gtest/gtest.h>

#include <fstream>

#include "port/sim/builder.h"

namespace jolvoctl::jvutils {
namespace {

// Unknown names, unclosed placeholders and ones broken by a newline stay as written, and a lone
// "$" at the end is plain text.
TEST(Events, PlaceholderTable) {
  std::map<std::string, std::string> keys{{"pd_id", "3"}, {"dg_id", "1"}};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"PD${pd_id} went from ${st_old}", "PD3 went from ${st_old}"},
      {"PD${pd_id} and PD${pd_id}", "PD3 and PD3"},
      {"open ${pd_id", "open ${pd_id"},
      {"empty ${} stays", "empty ${} stays"},
      {"line ${pd\n_id} break", "line ${pd\n_id} break"},
      {"${dg_id}${pd_id}$", "13$"},
      {"no placeholders", "no placeholders"},
  };
  for (auto& c : cases) EXPECT_EQ(ParseAndReplace(c.in, keys), c.out) << c.in;
  // An empty name is looked up like any other, so "${}" stays only when "" is no key.
  EXPECT_EQ(ParseAndReplace("empty ${} filled", {{"", "E"}}), "empty E filled");
  // Replaced text is not scanned again.
  EXPECT_EQ(ParseAndReplace("${a}", {{"a", "${b}"}, {"b", "x"}}), "${b}");
}

TEST(Events, NumaNode) {
  EXPECT_EQ(NumaNodeStr(-1), "N/A");
  EXPECT_EQ(NumaNodeStr(0), "0");
  EXPECT_EQ(NumaNodeStr(1), "1");
}

TEST(Events, TableIsKeyedByCode) {
  // Must outlive the loads below, which read the file through this machine.
  sim::TestMachine m{sim::MachineBuilder()};
  std::string path = m.host_path("C:\\Program Files\\Tessaradisk\\l10n\\en-us.json");
  EXPECT_TRUE(GetEventL10nMap().error);  // no table yet

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. Each later write replaces the whole file.
  std::ofstream(path) << R"({"PD_ADDED": {"code": 101, "severity": "info", "messages": {"1": "PD${pd_id} added"}},
                             "DG_FAILED": {"code": 202, "severity": "critical", "messages": {"1": "DG${dg_id} failed"}}})";
  auto r = GetEventL10nMap();
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events["101"].Severity, "info");
  EXPECT_EQ(r.events["202"].Messages.at("1"), "DG${dg_id} failed");

  // Entries the server's catalog refuses refuse the table here too.
  const std::string good = R"("severity": "info", "messages": {"0": "t"})";
  // Each entry breaks one rule for code, severity or messages. Even 101.0 is refused, so a code
  // must be written as an integer.
  const std::string refused[] = {
      R"({"code": "x", )" + good + "}",
      "{" + good + "}",  // no code
      R"({"code": 101.5, )" + good + "}",
      R"({"code": 101.0, )" + good + "}",
      R"({"code": -3, )" + good + "}",
      R"({"code": 1e300, )" + good + "}",
      R"({"code": 101, "messages": {"0": "t"}})",
      R"({"code": 101, "severity": 1, "messages": {"0": "t"}})",
      R"({"code": 101, "severity": "info"})",
      R"({"code": 101, "severity": "info", "messages": {"v1": "t"}})",
      R"({"code": 101, "severity": "info", "messages": {"1": 5}})",
  };
  for (const std::string& entry : refused) {
    // The valid PD_ADDED entry beside it shows that one bad entry refuses the whole table.
    std::ofstream(path) << R"({"PD_ADDED": {"code": 5, )" << good << R"(}, "PD_BAD": )" << entry << "}";
    EXPECT_TRUE(GetEventL10nMap().error) << entry;
  }
  std::ofstream(path) << "{not json";
  EXPECT_TRUE(GetEventL10nMap().error);

  // Two names of one code: the first in name order stays. Versions are read as numbers; codes
  // take all 64 bits.
  std::ofstream(path) << R"({"b": {"code": 7, "severity": "fatal", "messages": {"0": "second"}},
                             "a": {"code": 7, "severity": "info", "messages": {"01": "first"}},
                             "c": {"code": 18446744073709551615, "severity": "info", "messages": {"0": "top"}}})";
  r = GetEventL10nMap();
  ASSERT_FALSE(r.error) << r.error.message();
  // Three names but two codes: "a" and "b" share 7, and "a" wins although "b" is written first.
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events["7"].Severity, "info");
  // Version "01" is stored under "1", the decimal text of its number.
  EXPECT_EQ(r.events["7"].Messages, (std::map<std::string, std::string>{{"1", "first"}}));
  EXPECT_EQ(r.events["18446744073709551615"].Messages.at("0"), "top");
}

}  // namespace
}  // namespace jolvoctl::jvutils

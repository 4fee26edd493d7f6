#include "jolvoctl/internal/jvutils/events.h"

#include <gtest/gtest.h>

#include <fstream>

#include "port/sim/builder.h"

namespace jolvoctl::jvutils {
namespace {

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
  sim::TestMachine m{sim::MachineBuilder()};
  std::string path = m.host_path("C:\\Program Files\\Tessaradisk\\l10n\\en-us.json");
  EXPECT_TRUE(GetEventL10nMap().error);  // no table yet

  std::ofstream(path) << R"({"PD_ADDED": {"code": 101, "severity": "info", "messages": {"1": "PD${pd_id} added"}},
                             "DG_FAILED": {"code": 202, "severity": "critical", "messages": {"1": "DG${dg_id} failed"}}})";
  auto r = GetEventL10nMap();
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events["101"].Severity, "info");
  EXPECT_EQ(r.events["202"].Messages.at("1"), "DG${dg_id} failed");

  std::ofstream(path) << R"({"PD_ADDED": {"code": "x"}})";
  EXPECT_TRUE(GetEventL10nMap().error);
  std::ofstream(path) << "{not json";
  EXPECT_TRUE(GetEventL10nMap().error);
  // A code no 64-bit number holds is refused like any bad entry; a whole-valued one still reads.
  std::ofstream(path) << R"({"PD_ADDED": {"code": 1e300}})";
  EXPECT_EQ(GetEventL10nMap().error.message(), "event PD_ADDED has a code out of range");
  std::ofstream(path) << R"({"PD_ADDED": {"code": -9.3e18}})";
  EXPECT_TRUE(GetEventL10nMap().error);
  std::ofstream(path) << R"({"PD_ADDED": {"code": 101.0}})";
  EXPECT_EQ(GetEventL10nMap().events.count("101"), 1u);
}

}  // namespace
}  // namespace jolvoctl::jvutils

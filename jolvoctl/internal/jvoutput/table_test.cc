/*
 * Compares RenderTable's whole output, character by character, with drawn tables, so a change of
 * one blank or border fails. The vds helper builds the rows for the two layout tests, which differ
 * in row count and row rules; the wrapping test brings its own table. HeaderText is also checked
 * alone.
 */
#include "jolvoctl/internal/jvoutput/table.h"

#include <gtest/gtest.h>

namespace jolvoctl::jvoutput {
namespace {

// `rows` may be at most 4, the length of `paths`. Odd rows differ from even ones in SIZE and
// EXPORTED.
Table vds(size_t rows) {
  Table t{{"VD_ID", "DG_ID", "SIZE", "DEVICE_PATH", "STATE", "EXPORTED"}, {}};
  const char* paths[] = {"\\\\.\\PHYSICALDRIVE3", "\\\\.\\PHYSICALDRIVE4", "\\\\.\\PHYSICALDRIVE5", "\\\\.\\PHYSICALDRIVE6"};
  for (size_t i = 0; i < rows; ++i)
    t.rows.push_back({std::to_string(i), "0", i % 2 ? "1.2 TB" : "500 GB", paths[i], "OPTIMAL", i % 2 ? "Yes" : "No"});
  return t;
}

// Three rows is the most that leaves the first header without a count. Data lines look wider than
// the rules here only because each backslash is escaped; a path is 18 characters, its rule 20.
TEST(Table, ThreeRows) {
  EXPECT_EQ(RenderTable(vds(3), 0, false),
            "│───────│───────│────────│────────────────────│─────────│──────────│\n"
            "│ VD ID │ DG ID │  SIZE  │    DEVICE PATH     │  STATE  │ EXPORTED │\n"
            "│───────│───────│────────│────────────────────│─────────│──────────│\n"
            "│     0 │     0 │ 500 GB │ \\\\.\\PHYSICALDRIVE3 │ OPTIMAL │ No       │\n"
            "│     1 │     0 │ 1.2 TB │ \\\\.\\PHYSICALDRIVE4 │ OPTIMAL │ Yes      │\n"
            "│     2 │     0 │ 500 GB │ \\\\.\\PHYSICALDRIVE5 │ OPTIMAL │ No       │\n"
            "│───────│───────│────────│────────────────────│─────────│──────────│\n");
}

// The fourth row brings in the count, and its trailing blank counts too: "VD ID (4) " makes the
// first column 10 wide instead of 5.
TEST(Table, FourRowsCountInFirstHeaderAndRowLines) {
  EXPECT_EQ(RenderTable(vds(4), 0, true),
            "│────────────│───────│────────│────────────────────│─────────│──────────│\n"
            "│ VD ID (4)  │ DG ID │  SIZE  │    DEVICE PATH     │  STATE  │ EXPORTED │\n"
            "│────────────│───────│────────│────────────────────│─────────│──────────│\n"
            "│          0 │     0 │ 500 GB │ \\\\.\\PHYSICALDRIVE3 │ OPTIMAL │ No       │\n"
            "│────────────│───────│────────│────────────────────│─────────│──────────│\n"
            "│          1 │     0 │ 1.2 TB │ \\\\.\\PHYSICALDRIVE4 │ OPTIMAL │ Yes      │\n"
            "│────────────│───────│────────│────────────────────│─────────│──────────│\n"
            "│          2 │     0 │ 500 GB │ \\\\.\\PHYSICALDRIVE5 │ OPTIMAL │ No       │\n"
            "│────────────│───────│────────│────────────────────│─────────│──────────│\n"
            "│          3 │     0 │ 1.2 TB │ \\\\.\\PHYSICALDRIVE6 │ OPTIMAL │ Yes      │\n"
            "│────────────│───────│────────│────────────────────│─────────│──────────│\n");
}

// "three four" is exactly 10 characters and still fits the limit. The 11 characters of DESCRIPTION
// stay whole, so the limit does not cut headers.
TEST(Table, WrapsLongCellsAtBlanks) {
  Table t{{"ID", "DESCRIPTION"}, {{"7", "one two three four"}}};
  EXPECT_EQ(RenderTable(t, 10, false),
            "│────│─────────────│\n"
            "│ ID │ DESCRIPTION │\n"
            "│────│─────────────│\n"
            "│  7 │ one two     │\n"
            "│    │ three four  │\n"
            "│────│─────────────│\n");
}

TEST(Table, HeaderNames) {
  EXPECT_EQ(HeaderText("vd_id"), "VD ID");
  EXPECT_EQ(HeaderText("Size.Total"), "SIZE TOTAL");
  EXPECT_EQ(HeaderText("Ver 1.2"), "VER 1.2");
  // Underscores at the ends leave no blanks behind.
  EXPECT_EQ(HeaderText("_numa_"), "NUMA");
}

}  // namespace
}  // namespace jolvoctl::jvoutput

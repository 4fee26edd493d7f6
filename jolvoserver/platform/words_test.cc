/*
 * Checks the state words, the predicates and the splitter with tables of inputs and expected
 * results, and the exit of bugcheck_failed in a child process. The tables include numbers outside
 * the known states, which must fall to "unknown" and false.
 */
#include "jolvoserver/platform/words.h"

#include <gtest/gtest.h>

#include "jolvoserver/platform/bugcheck.h"

namespace {

// States 1 and 6 are the two with a word of their own that are not active.
TEST(WordsTest, DriveGroupStates) {
  struct Row {
    int state;
    const char* word;
    bool active;
  } table[] = {{0, "unknown", false},  {1, "offline", false}, {2, "optimal", true},
               {3, "degraded", true},  {4, "partially degraded", true}, {5, "recovery", true},
               {6, "failed", false},   {7, "init", true},     {8, "resync", true},
               {9, "rescue", true},    {10, "unknown", false}, {-3, "unknown", false}};
  for (auto& r : table) {
    EXPECT_EQ(dg_state_to_string(r.state), r.word) << r.state;
    EXPECT_EQ(is_dg_state_active(r.state), r.active) << r.state;
  }
}

// State 2 lies inside the range but has no word. State 7 is the one row where usable and active
// differ.
TEST(WordsTest, PhysicalDriveStates) {
  struct Row {
    int state;
    const char* word;
    bool active;
    bool usable;
  } table[] = {{0, "unknown", false, false},           {1, "online", true, true},
               {2, "unknown", false, false},           {3, "failed", false, false},
               {4, "offline", false, false},           {5, "rebuild", true, true},
               {6, "missing", false, false},           {7, "unconfigured good", false, true},
               {8, "unconfigured bad", false, false},  {9, "unknown", false, false},
               {42, "unknown", false, false}};
  for (auto& r : table) {
    EXPECT_EQ(pd_state_to_string(r.state), r.word) << r.state;
    EXPECT_EQ(is_pd_state_active(r.state), r.active) << r.state;
    EXPECT_EQ(is_pd_state_usable(r.state), r.usable) << r.state;
  }
}

// The row with an embedded NUL passes its length, 6, because a plain literal would end at the NUL
// and hide the cut. With no delimiters the whole text is one run.
TEST(WordsTest, SplitString) {
  struct Row {
    std::string text;
    std::string delimiters;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } table[] = {
      {"a,,b,", ",", {}, {"a", "b"}},
      {",,", ",", {}, {",,"}},
      {"", ",", {}, {""}},
      {"x y", " ", {"p", "q"}, {"p", "q", "x", "y"}},
      {" a;b c ", " ;", {}, {"a", "b", "c"}},
      {std::string("a,b\0,c", 6), ",", {}, {"a", "b"}},
      {"abc", "", {}, {"abc"}},
  };
  for (auto& r : table) {
    // Starts from the row's earlier entries, which shows that the splitter appends and does not
    // replace.
    auto out = r.before;
    split_string(r.text, r.delimiters, out);
    EXPECT_EQ(out, r.after) << r.text;
  }
}

// 999 is 0x3E7, so the expected status is 0xE7, or 231. The message is matched against what the
// child writes to stderr.
TEST(BugcheckDeathTest, LogsAndEndsWith999) {
  // The status keeps the low eight bits of the exit code.
  EXPECT_EXIT(bugcheck_failed("JolvoAsyncAPIService::Initialize", 16), ::testing::ExitedWithCode(999 & 0xFF),
              "BUGCHECK FAILED: JolvoAsyncAPIService::Initialize : 16");
}

}  // namespace

/*
 * Pins down the argument helpers by their results and by the exact text of their errors. The range
 * tests go from small tables to the limits: the cap on IDs, the top of 32 bits and arguments of
 * over 100,000 characters. The attribute tests cover checks, messages and completion. Several
 * cases fix behaviour that differs between similar functions, such as whether duplicates stay or a
 * reversed range is an error, so a change in shared helpers shows up here.
 */
#include "jolvoctl/internal/jvutils/args.h"

#include <gtest/gtest.h>

#include "jolvoctl/internal/jvoutput/status.h"

namespace jolvoctl::jvutils {
namespace {

using U = std::vector<uint32_t>;

// Runs with bounds 0 to 31. "32" and "-1" get the single-number message, while "3-1" and "0-32"
// get the range message.
TEST(ExpandRange, ListArgsTable) {
  struct Case {
    std::vector<std::string> args;
    U want;
    std::string error;
  } cases[] = {
      {{"0-2", "5"}, {0, 1, 2, 5}, ""},
      {{"0-2", "1", "5"}, {0, 1, 2, 5}, ""},
      {{"3-1"}, {}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
      {{"32"}, {}, "Out of range: Min=0, Max=31, Input=32"},
      {{"-1"}, {}, "Out of range: Min=0, Max=31, Input=-1"},
      {{"0-32"}, {}, "Invalid ID range: Min=0, Max=31, Input=0-32"},
      {{"2,0-1"}, {2, 0, 1}, ""},
  };
  for (auto& c : cases) {
    auto r = ExpandRangeIdListArgs(c.args, 0, 31);
    // A result without an error has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(r.error.message(), c.error) << c.args[0];
    EXPECT_EQ(r.value, c.want) << c.args[0];
  }
}

// Duplicates are dropped only by ExpandRangeIdListArgs. The 1 read before the empty part must not
// remain in the failed result.
TEST(ExpandRange, ListKeepsDuplicatesAndRefusesEmptyParts) {
  EXPECT_EQ(ExpandRangeIdList("1,1", 0, 31).value, (U{1, 1}));
  auto empty = ExpandRangeIdList("1,,2", 0, 31);
  EXPECT_TRUE(empty.error);
  EXPECT_TRUE(empty.value.empty());
  EXPECT_TRUE(ExpandRangeIdList("x", 0, 31).error);
  EXPECT_FALSE(ExpandRangeIdList("x", 0, 31).error.has_status());  // the reader's own error
}

// Status 3 marks the cap, which applies even where the bounds allow the whole range.
TEST(ExpandRange, HugeRangesAreRefusedWithStatus3) {
  uint32_t max = 0xFFFFFFFFu;
  for (auto r : {ExpandRangeIdListArgs({"0-4294967295"}, 0, max), ExpandRangeIdList("0-70000", 0, max)}) {
    EXPECT_TRUE(r.error);
    EXPECT_EQ(jvoutput::ExtractCodeMessage(r.error).first, 3u);
  }
  // Many parts add up too.
  std::string many;
  // Each part gives 40001 IDs and passes alone; the second brings the sum to 80002, above 65536.
  for (int i = 0; i < 3; ++i) many += i ? ",0-40000" : "0-40000";
  EXPECT_EQ(jvoutput::ExtractCodeMessage(ExpandRangeIdList(many, 0, max).error).first, 3u);
  // The largest range allowed still works, and the top of the type does not wrap.
  EXPECT_EQ(ExpandRangeIdList("0-65535", 0, max).value.size(), 65536u);
  // A 32-bit loop counter would wrap to 0 after the last ID and never end.
  EXPECT_EQ(ExpandRangeIdList("4294967294-4294967295", 0, max).value, (U{4294967294u, 4294967295u}));
}

TEST(ExpandRange, BoundsBeyond32BitsAreRangeErrors) {
  EXPECT_EQ(ExpandRangeIdList("0-99999999999", 0, 31).error.message(),
            "Invalid ID range: Min=0, Max=31, Input=0-99999999999");
  // Cut to 32 bits, these bounds would become 0-1 and pass.
  EXPECT_EQ(ExpandRangeIdList("4294967296-4294967297", 0, 0xFFFFFFFFu).error.message(),
            "Invalid ID range: Min=0, Max=4294967295, Input=4294967296-4294967297");
}

// Arguments of this length fit on a command line; matching them must not exhaust the stack.
TEST(ExpandRange, VeryLongArgumentsAreRefusedNotFatal) {
  std::string digits(120000, '1');
  std::string list;
  for (int i = 0; i < 40000; ++i) list += i ? ",1" : "1";
  std::string range = digits + "-" + digits;
  EXPECT_TRUE(ExpandRangeIdList(digits, 0, 31).error);
  EXPECT_TRUE(ExpandRangeIdList(range, 0, 31).error);
  // 40000 IDs are below the cap, so the length of the text alone is no reason to refuse it.
  EXPECT_EQ(ExpandRangeIdList(list, 0, 31).value.size(), 40000u);
  EXPECT_TRUE(IsValidVal(list, "0...15"));
  EXPECT_FALSE(IsValidVal(digits, "0...15"));
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme" + list, 0, 127).value.size(), 40000u);
  EXPECT_EQ(ParseRangedStr2Uint32({range}).error.message(), range);
  EXPECT_EQ(ParseRangedStr2Int32({digits}).error.message(), digits);
  // ParseRanged takes no comma lists: without a "-" the text is read as one number and fails at
  // the first comma.
  EXPECT_EQ(ParseRangedStr2Uint32({list}).error.message(), list);
}

// `u` and `s` run the same texts through the unsigned and the signed parser, which differ on
// "1-3x" and "-1".
TEST(ParseRanged, Table) {
  auto u = [](std::vector<std::string> t) { return ParseRangedStr2Uint32(t); };
  auto s = [](std::vector<std::string> t) { return ParseRangedStr2Int32(t); };
  EXPECT_EQ(u({"1-3x"}).value, (U{1, 2, 3}));
  EXPECT_EQ(s({"1-3x"}).error.message(), "1-3x");
  EXPECT_EQ(u({"1-2-3"}).error.message(), "1-2-3");
  EXPECT_EQ(s({"1-2-3"}).error.message(), "1-2-3");
  // A reversed range is an empty result here, not an error as in ExpandRangeId.
  EXPECT_FALSE(u({"3-1"}).error);
  EXPECT_TRUE(u({"3-1"}).value.empty());
  EXPECT_FALSE(s({"3-1"}).error);
  EXPECT_EQ(s({"-1", "2", "-1"}).value, (std::vector<int32_t>{-1, 2}));
  EXPECT_EQ(u({"-1"}).error.message(), "-1");
  EXPECT_EQ(u({"abc"}).error.message(), "abc");
  EXPECT_EQ(u({"0-2", "1", "5"}).value, (U{0, 1, 2, 5}));
  // One above the largest uint32_t.
  EXPECT_EQ(u({"4294967296"}).error.message(), "4294967296");
  // Unbounded ranges are capped.
  for (auto e : {u({"0-4294967295"}).error, s({"0-2147483647"}).error}) {
    EXPECT_EQ(jvoutput::ExtractCodeMessage(e).first, 3u) << e.message();
  }
}

TEST(ExpandRangeArg, DevicePathsAndOthers) {
  auto r = ExpandRangeArg({"nqn.", "/dev/nvme"}, "/dev/nvme0-2,5", 0, 127);
  EXPECT_EQ(r.value, (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme5"}));
  // "0n1" is no ID list, so the path comes back as it is.
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0n1", 0, 127).value, (std::vector<std::string>{"/dev/nvme0n1"}));
  // Once prefix and list fit, a bad range is an error and the text is not passed through. The
  // message shows only the ID part.
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme3-1", 0, 127).error.message(),
            "Invalid ID range: Min=0, Max=127, Input=3-1");
}

TEST(Attributes, ValidValuesAndMessages) {
  EXPECT_TRUE(IsValidVal("0-3,7", "0...15"));
  EXPECT_FALSE(IsValidVal("16", "0...15"));
  // ";" does not join IDs, so the text is refused before any bounds are compared.
  EXPECT_FALSE(IsValidVal("1;2", "0...15"));
  EXPECT_TRUE(IsValidVal("high", "high"));
  EXPECT_FALSE(IsValidVal("High", "high"));

  AttrTable table{{"rebuild_speed", {"low", "normal", "high"}}, {"locate", {"on", "off"}}};
  EXPECT_EQ(CheckValidAttr(table, {"locate", "on"}), "");
  EXPECT_EQ(CheckValidAttr(table, {"locate", "blink"}), "Invalid locate value: blink (Expects: [on off])");
  // Names are listed in the map's key order, not in the order written above.
  EXPECT_EQ(CheckValidAttr(table, {"colour", "red"}), "Unknown attribute: colour (Expects: [locate rebuild_speed])");
  EXPECT_EQ(GenerateValidAttrStr({{"locate", {"on", "off"}}}), "\n<Attribute> <Value>:\n  locate: on\n          off\n");

  EXPECT_EQ(CheckValidPrefix({"nqn.", "/dev/nvme"}, {"nqn.x", "/dev/sda"}),
            "Invalid prefix: /dev/sda (Expects: [nqn. /dev/nvme])");
  EXPECT_EQ(CheckValidPrefix({"nqn.", "/dev/nvme"}, {"/dev/nvme1"}), "");
  EXPECT_EQ(MinArgs({"a"}, 2), "Requires at least 2 argument(s)");
  EXPECT_EQ(MinArgs({"a", "b"}, 2), "");
  EXPECT_EQ(ExactArgs({"a", "b"}, 1), "Requires exactly 1 argument(s)");
  EXPECT_FALSE(IsValidGUID("NQN.2014-08.org"));
  // The prefix alone is enough; what follows is not checked.
  EXPECT_TRUE(IsValidGUID("naa."));
  EXPECT_TRUE(IsValidGUID("t10.ATA"));
}

TEST(Attributes, CompletionHelpers) {
  AttrTable table{{"rebuild_speed", {"low", "normal", "high"}}, {"locate", {"on", "off"}}};
  auto names = CompleteValidAttr(table, {}, "re");
  EXPECT_EQ(names.candidates, (std::vector<std::string>{"rebuild_speed"}));
  EXPECT_EQ(names.mode, CompletionAnswer::NoFileComp);
  auto all = CompleteValidAttr(table, {"locate"}, "");
  EXPECT_EQ(all.candidates, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(all.mode, CompletionAnswer::NoFileComp);
  // With part of a value typed the mode changes to NoSpace, even though both values still match.
  auto typed = CompleteValidAttr(table, {"locate"}, "o");
  EXPECT_EQ(typed.candidates, (std::vector<std::string>{"on", "off"}));
  EXPECT_EQ(typed.mode, CompletionAnswer::NoSpace);
  EXPECT_EQ(CompleteValidAttr(table, {"locate"}, "of").candidates, (std::vector<std::string>{"off"}));
  // With attribute and value both given there is nothing left to offer.
  EXPECT_TRUE(CompleteValidAttr(table, {"locate", "on"}, "").candidates.empty());

  AttrTable ids{{"spare", {"<DG_ID>", "global", "none"}}, {"member", {"<PD_ID>"}}};
  ReplaceExistIDs(ids, {"0", "2"}, {"5"});
  // "none" comes first because the last value moves into the placeholder's place before the IDs
  // are appended.
  EXPECT_EQ(ids["spare"], (std::vector<std::string>{"none", "global", "0", "2"}));
  EXPECT_EQ(ids["member"], (std::vector<std::string>{"5"}));
  // "3" fills the gap left by "1", and "9" is no candidate and changes nothing.
  EXPECT_EQ(RemoveExistArgs({"0", "1", "2", "3"}, {"1", "9"}), (std::vector<std::string>{"0", "3", "2"}));
}

}  // namespace
}  // namespace jolvoctl::jvutils

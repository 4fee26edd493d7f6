#include "metadata/event_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An entry as the test writes it: name, code, severity, then version -> text.
std::string show(const std::vector<EventTableEntry>& entries) {
  std::string out;
  for (const EventTableEntry& e : entries) {
    out += e.name + "=" + std::to_string(e.code) + "/" + e.severity + "{";
    for (const auto& [version, text] : e.messages) out += std::to_string(version) + ":" + text + ";";
    out += "} ";
  }
  return out;
}

TEST(EventTable, ReadsEntriesInNameOrder) {
  const struct {
    const char* text;
    const char* entries;
  } cases[] = {
      {"{}", ""},
      // The fuzz seed: members come in name order whatever the file's order.
      {R"({"PD_STATE_CHANGED":{"code":10000,"severity":"info","messages":{"0":"PD${pd_id} from ${st_old}","1":"v1 ${x}"}},
           "B":{"code":20000,"severity":"fatal","messages":{"0":"b"}}})",
       "B=20000/fatal{0:b;} PD_STATE_CHANGED=10000/info{0:PD${pd_id} from ${st_old};1:v1 ${x};} "},
      // Two keys of one version: the later in name order ("1" after "01") stands.
      {R"({"a":{"code":7,"severity":"warning","messages":{"1":"one","01":"zero one","0":"old"}}})",
       "a=7/warning{0:old;1:one;} "},
      // Two names of one code are both read; which one counts is the caller's.
      {R"({"b":{"code":7,"severity":"fatal","messages":{"0":"second"}},"a":{"code":7,"severity":"x","messages":{}}})",
       "a=7/x{} b=7/fatal{0:second;} "},
      // Codes take all 64 bits, versions 19 digits; a severity is kept as written.
      {R"({"c":{"code":18446744073709551615,"severity":"Info","messages":{"9999999999999999999":"top","0000":"z"}}})",
       "c=18446744073709551615/Info{0:z;9999999999999999999:top;} "},
      {R"({"d":{"code":0,"severity":"","messages":{"0":""},"extra":[1]}})", "d=0/{0:;} "},
  };
  for (const auto& c : cases) {
    std::vector<EventTableEntry> entries;
    std::string error;
    ASSERT_TRUE(read_event_table(c.text, &entries, &error)) << c.text << ": " << error;
    EXPECT_EQ(show(entries), c.entries) << c.text;
  }
}

TEST(EventTable, RefusesTheWholeTableForOneBadEntry) {
  const std::string good = R"("severity": "info", "messages": {"0": "t"})";
  const struct {
    std::string entry;  // the member "z" beside a good one
    std::string error;
  } cases[] = {
      {"5", "event z is not a JSON object"},
      {"[]", "event z is not a JSON object"},
      {R"({"code": "x"})", "event z has no code that is an unsigned integer"},  // the fuzz seed
      {"{" + good + "}", "event z has no code that is an unsigned integer"},
      {R"({"code": 101.5, )" + good + "}", "event z has no code that is an unsigned integer"},
      {R"({"code": 101.0, )" + good + "}", "event z has no code that is an unsigned integer"},
      {R"({"code": -3, )" + good + "}", "event z has no code that is an unsigned integer"},
      // Found by fuzzing: a float code no 64-bit integer holds.
      {R"({"code": 1e300, )" + good + "}", "event z has no code that is an unsigned integer"},
      {R"({"code": 18446744073709551616, )" + good + "}", "event z has no code that is an unsigned integer"},
      {R"({"code": 1, "messages": {"0": "t"}})", "event z has no severity text"},
      {R"({"code": 1, "severity": 1, "messages": {"0": "t"}})", "event z has no severity text"},
      {R"({"code": 1, "severity": "info"})", "event z has no messages object"},
      {R"({"code": 1, "severity": "info", "messages": ["t"]})", "event z has no messages object"},
      {R"({"code": 1, "severity": "info", "messages": {"v1": "t"}})",
       "event z has a message version 'v1' that is not a number"},
      {R"({"code": 1, "severity": "info", "messages": {"": "t"}})",
       "event z has a message version '' that is not a number"},
      {R"({"code": 1, "severity": "info", "messages": {"-1": "t"}})",
       "event z has a message version '-1' that is not a number"},
      {R"({"code": 1, "severity": "info", "messages": {" 1": "t"}})",
       "event z has a message version ' 1' that is not a number"},
      // Twenty digits, even of a value that would fit.
      {R"({"code": 1, "severity": "info", "messages": {"00000000000000000001": "t"}})",
       "event z has a message version '00000000000000000001' that is not a number"},
      {R"({"code": 1, "severity": "info", "messages": {"1": 5}})", "event z has a message 1 that is not text"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"a": {"code": 5, )" + good + R"(}, "z": )" + c.entry + "}";
    std::vector<EventTableEntry> entries(1);
    std::string error;
    EXPECT_FALSE(read_event_table(text, &entries, &error)) << text;
    EXPECT_EQ(error, c.error) << text;
    EXPECT_EQ(entries.size(), 1u) << text;  // left alone
  }
  std::string error;
  std::vector<EventTableEntry> entries;
  EXPECT_FALSE(read_event_table("[1]", &entries, &error));
  EXPECT_EQ(error, "event table is not a JSON object");
  for (const char* text : {"{not json", "", "{\"a\": 1", "{} {}"}) {
    error.clear();
    EXPECT_FALSE(read_event_table(text, &entries, &error)) << text;
    EXPECT_NE(error.find("parse error"), std::string::npos) << text << ": " << error;
  }
}

}  // namespace

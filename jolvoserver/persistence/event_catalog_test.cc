#include "jolvoserver/persistence/event_catalog.h"

#include <gtest/gtest.h>

namespace {

// The catalog's choice of a repeated code and a repeated version.
TEST(EventCatalogRepeats, TheFirstNameOfACodeAndTheLastKeyOfAVersionStand) {
  EventTypeMap types;
  EventJsonMap json_map;
  std::string error;
  ASSERT_TRUE(build_event_catalog(
      R"({"b.second": {"code": 7, "severity": "fatal", "messages": {"0": "second"}},
          "a.first": {"code": 7, "severity": "warning", "messages": {"1": "one", "01": "zero one", "0": "old"}}})",
      &types, &json_map, &error))
      << error;
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types.at(7).severity, 20);
  EXPECT_EQ(types.at(7).message_version, 1u);
  // Both keys are version 1; the map holds the later in name order ("1"), and so does the template.
  EXPECT_EQ(json_map.at("a.first").messages().at("1"), "one");
  EXPECT_EQ(types.at(7).message_template, "one");
  EXPECT_EQ(json_map.size(), 2u);  // every name is still listed
}

}  // namespace

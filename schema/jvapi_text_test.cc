#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "jolvoapi_private.pb.h"
#include "jolvoapi_public.pb.h"
#include "jvapi_text.h"

namespace {

TEST(EnumWordTest, NameOrDecimalNumber) {
  EXPECT_EQ(jvapi::enum_word(jvapi::LS_BLINK), "LS_BLINK");
  EXPECT_EQ(jvapi::enum_word(jvapi::CT_LED), "CT_LED");
  EXPECT_EQ(jvapi::enum_word(static_cast<jvapi::LedState>(77)), "77");
  EXPECT_EQ(jvapi::enum_word(static_cast<jvapi::LedState>(-3)), "-3");
  EXPECT_EQ(jvapi::enum_word(nullptr, 5), "5");
}

TEST(Utf8Test, ValidationAndReplacementTable) {
  struct Case {
    std::string in;
    bool valid;
    std::string out;
  } cases[] = {
      {"", true, ""},
      {"SIM NVMe SSD", true, "SIM NVMe SSD"},
      {"\xc3\xa9t\xc3\xa9", true, "\xc3\xa9t\xc3\xa9"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"SN\xff\xfe", false, "SN\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong NUL
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-16 surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"ab\xe2\x82", false, "ab\xef\xbf\xbd\xef\xbf\xbd"},  // cut short at the end
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(jvapi::is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(jvapi::valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(jvapi::is_valid_utf8(jvapi::valid_utf8(c.in)));
  }
}

// A device text with invalid bytes makes a saved configuration unreadable unless it is cleaned
// before it enters the message.
TEST(Utf8Test, CleanedConfigurationLoadsAgain) {
  jvapi::JolvoConfig config;
  config.set_config_ver(4);
  auto& pd = (*config.mutable_pd_map_v3())[3];
  pd.set_pd_id(3);
  pd.set_guid("nqn.2014-08.org.nvmexpress:uuid:\xff\x01serial");
  (*config.mutable_pd_map())["key\x80"].set_guid("ok");
  auto& dg = (*config.mutable_dg_map())[1];
  dg.set_name("dg\xc3");

  std::string bytes;
  ASSERT_TRUE(config.SerializeToString(&bytes));
  jvapi::JolvoConfig loaded;
  EXPECT_FALSE(loaded.ParseFromString(bytes)) << "invalid UTF-8 was accepted; the cleaning would be moot";

  EXPECT_EQ(jvapi::make_utf8_valid(config), 3);
  EXPECT_EQ(jvapi::make_utf8_valid(config), 0);
  ASSERT_TRUE(config.SerializeToString(&bytes));
  ASSERT_TRUE(loaded.ParseFromString(bytes));
  EXPECT_EQ(loaded.pd_map_v3().at(3).guid(), "nqn.2014-08.org.nvmexpress:uuid:\xef\xbf\xbd\x01serial");
  EXPECT_EQ(loaded.dg_map().at(1).name(), "dg\xef\xbf\xbd");
  EXPECT_EQ(loaded.pd_map().count("key\xef\xbf\xbd"), 1u);
  EXPECT_EQ(loaded.config_ver(), 4u);
}

// Each place alone: the check before the cleaning must see every one of them.
TEST(Utf8Test, EachPlaceOfATextIsCleanedAlone) {
  const std::vector<std::pair<const char*, std::function<void(jvapi::JolvoConfig&)>>> places = {
      {"map key", [](jvapi::JolvoConfig& c) { (*c.mutable_pd_map())["key\x80"].set_guid("ok"); }},
      {"map value's field", [](jvapi::JolvoConfig& c) { (*c.mutable_pd_map_v3())[3].set_guid("g\xff"); }},
      {"text value of a nested map",
       [](jvapi::JolvoConfig& c) { (*(*c.mutable_dg_map())[1].mutable_physical_drives_map())[0] = "g\xc3"; }},
      {"field of a nested map's value",
       [](jvapi::JolvoConfig& c) { (*(*c.mutable_dg_map())[1].mutable_virtual_drives_map())[2].set_name("v\xfe"); }},
  };
  for (const auto& [where, spoil] : places) {
    jvapi::JolvoConfig config;
    (*config.mutable_pd_map_v3())[1].set_guid("fine");
    (*config.mutable_dg_map())[1].set_name("fine too");
    spoil(config);
    std::string bytes;
    ASSERT_TRUE(config.SerializeToString(&bytes)) << where;
    EXPECT_FALSE(jvapi::wire_texts_valid(config.GetDescriptor(), bytes)) << where;
    EXPECT_EQ(jvapi::make_utf8_valid(config), 1) << where;
    ASSERT_TRUE(config.SerializeToString(&bytes)) << where;
    EXPECT_TRUE(jvapi::wire_texts_valid(config.GetDescriptor(), bytes)) << where;
    jvapi::JolvoConfig loaded;
    EXPECT_TRUE(loaded.ParseFromString(bytes)) << where;
  }
}

// The check on the wire form: only texts count, wherever they are; bytes that are no message's
// wire form are never taken for valid.
TEST(Utf8Test, WireFormCheckSeesTextsOnlyAndRefusesBrokenBytes) {
  jvapi::JolvoConfig config;
  auto& pd = (*config.mutable_pd_map_v3())[7];
  pd.set_guid("nqn.\xc3\xa9");  // two bytes of one character
  pd.set_uuid(~uint64_t{0});  // a varint of ten bytes
  pd.set_rebuild_pos(0xFFFFFFFFFFFFull);
  (*(*config.mutable_dg_map())[2].mutable_physical_drives_map())[1] = "g";
  std::string bytes;
  ASSERT_TRUE(config.SerializeToString(&bytes));
  const auto* type = config.GetDescriptor();
  EXPECT_TRUE(jvapi::wire_texts_valid(type, bytes));
  EXPECT_TRUE(jvapi::wire_texts_valid(type, ""));
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    // A cut inside a text or a length leaves bytes that are not a message; a cut between two
    // fields leaves a shorter message. Either way nothing is read past the end.
    std::string part = bytes.substr(0, cut);
    jvapi::JolvoConfig parsed;
    if (!parsed.ParseFromString(part)) {
      EXPECT_FALSE(jvapi::wire_texts_valid(type, part)) << cut;
    }
  }
  EXPECT_FALSE(jvapi::wire_texts_valid(type, std::string("\x0b", 1)));  // a group's start
  EXPECT_FALSE(jvapi::wire_texts_valid(type, std::string(11, '\xff')));  // a varint with no end
}

// A text that is not UTF-8 keeps its bytes wherever it stands (map key and value, repeated,
// nested, enum and scalar fields around it), while bytes that are no message stay refused.
TEST(Utf8Test, LenientParseKeepsEveryFieldAndTheBytesOfBrokenTexts) {
  const std::string bad = "k\xe9y";
  jvapi::JolvoConfig config;
  config.set_config_epoch(99);
  auto& pd = (*config.mutable_pd_map_v3())[7];
  pd.set_guid(bad);
  pd.set_pd_type(static_cast<jvapi::PhysicalDriveType>(77));  // a value the enum does not list
  (*(*config.mutable_sed_conf()->mutable_key_map())[bad].mutable_range_key())[3] = bad + "v";
  config.mutable_hotspares()->insert({-1, {}});
  config.mutable_hotspares()->at(-1).add_pd_guids("ok");
  config.mutable_hotspares()->at(-1).add_pd_guids(bad);
  config.mutable_led_conf()->add_led_bdf(5);
  std::string bytes = config.SerializeAsString();
  bytes += std::string("\xA0\x06\x2A", 3);  // field 100, unknown
  jvapi::JolvoConfig strict;
  ASSERT_FALSE(strict.ParseFromString(bytes));

  jvapi::JolvoConfig parsed;
  ASSERT_TRUE(jvapi::parse_lenient(parsed, bytes));
  EXPECT_EQ(parsed.config_epoch(), 99u);
  EXPECT_EQ(parsed.pd_map_v3().at(7).guid(), bad);
  EXPECT_EQ(parsed.pd_map_v3().at(7).pd_type(), 77);
  EXPECT_EQ(parsed.sed_conf().key_map().at(bad).range_key().at(3), bad + "v");
  ASSERT_EQ(parsed.hotspares().at(-1).pd_guids_size(), 2);
  EXPECT_EQ(parsed.hotspares().at(-1).pd_guids(1), bad);
  EXPECT_EQ(parsed.led_conf().led_bdf(0), 5u);
  EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(), 1);
  parsed.GetReflection()->MutableUnknownFields(&parsed)->Clear();
  EXPECT_EQ(parsed.SerializeAsString(), config.SerializeAsString());

  EXPECT_FALSE(jvapi::parse_lenient(parsed, bytes.substr(0, bytes.size() - 4)));
  EXPECT_FALSE(jvapi::parse_lenient(parsed, "this is not a configuration"));
}

}  // namespace

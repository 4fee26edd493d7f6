#include "jolvoserver/persistence/event_keys.h"

#include <gtest/gtest.h>

namespace {

using Keys = std::map<std::string, std::string>;

// The flat scan must read every text it takes exactly as the full parse does, and take the
// form the server writes (else listing stays slow without any test noticing).
TEST(EventKeys, FlatScanAgreesWithTheFullParse) {
  struct Case {
    std::string text;
    bool flat;  // taken by the flat scan
  } cases[] = {
      {R"({"pd_id":"3","st_old":"online"})", true},
      {"{}", true},
      {R"({"q":"a\"b","s":"c:\\d\\","n":"line\nnext\t","sl":"\/","c":"\b\f\r"})", true},
      {R"({"u":"\u00e9\u20AC","pair":"\ud83d\ude00","nul":"a\u0000b"})", true},
      {"{\"caf\xc3\xa9\":\"\xe2\x82\xac\xf0\x9f\x98\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf\"}", true},
      {R"({"json":"{\"x\":1}","empty":""})", true},
      {"  {\"a\" : \"b\" ,\n\t\"c\":\"d\"}\r\n", true},  // the migrated legacy rows have blanks
      {R"({"a":"1","a":"2"})", true},                    // the last one counts
      {R"({"n":3,"b":true})", false},
      {R"({"x":1.50,"e":1e2,"big":123456789012345678901234567890})", false},
      {R"({"o":{"k":"v"},"l":["a"]})", false},
      {R"({"a":null})", false},
      {"", false},
      {"\xef\xbb\xbf{\"a\":\"b\"}", false},
      // Unreadable: the full parse fails on each.
      {"not json", false},
      {"[]", false},
      {R"("text")", false},
      {R"({"a":"b"} x)", false},
      {R"({"a":"b",})", false},
      {R"({"a":"b")", false},
      {R"({"a":"b)", false},
      {R"({"a" "b"})", false},
      {R"({a:"b"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xc0\xaf\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},
      {"{\"a\":\"\xe2\x82\"}", false},
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\ud800\u0041"})", false},
      {R"({"a":"\udc00"})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":"\u12g4"})", false},
      {std::string("{\"a\":\"b\"}\0", 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Keys flat, full, read;
    std::string full_error, read_error;
    const bool flat_ok = parse_flat_event_keys(c.text, flat);
    const bool full_ok = parse_event_keys_json(c.text, full, &full_error);
    EXPECT_EQ(flat_ok, c.flat);
    if (flat_ok) {
      EXPECT_TRUE(full_ok);
      EXPECT_EQ(flat, full);
    }
    // The listing's reader gives the full parse's answer whichever way it goes.
    EXPECT_EQ(read_event_keys(c.text, read, &read_error), full_ok);
    EXPECT_EQ(read, full_ok ? full : Keys{});
    EXPECT_EQ(read_error, full_error);
    // Straight into a reply's map: the same answer, whatever the map held before.
    ProtoKeyMap reply;
    reply.insert({"stale", "x"});
    std::string reply_error;
    EXPECT_EQ(read_event_keys(c.text, reply, &reply_error), full_ok);
    EXPECT_EQ(Keys(reply.begin(), reply.end()), full_ok ? full : Keys{});
    EXPECT_EQ(reply_error, full_error);
  }
}

TEST(EventKeys, DecodedValues) {
  Keys keys, repeated;
  ASSERT_TRUE(parse_flat_event_keys(R"({"q":"a\"b","u":"\u00e9\ud83d\ude00","z":"\u0000"})", keys));
  EXPECT_EQ(keys, (Keys{{"q", "a\"b"}, {"u", "\xc3\xa9\xf0\x9f\x98\x80"}, {"z", std::string(1, '\0')}}));
  ASSERT_TRUE(parse_flat_event_keys(R"({"a":"1","a":"2"})", repeated));
  EXPECT_EQ(repeated, (Keys{{"a", "2"}}));

  // Values that are no strings keep their JSON text; an unreadable text keeps the parser's message.
  std::string error;
  ASSERT_TRUE(read_event_keys(R"({"n":3,"o":{"k":"v"}})", keys, &error));
  EXPECT_EQ(keys, (Keys{{"n", "3"}, {"o", "{\"k\":\"v\"}"}}));
  EXPECT_FALSE(read_event_keys("not json", keys, &error));
  EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  EXPECT_FALSE(read_event_keys("[1]", keys, &error));
  EXPECT_EQ(error, "event keys are not a JSON object");
}

// An escape decodes to the shortest UTF-8 form, on either side of each length's edge and of the
// surrogates; a longer or shorter form would be a text no strict reader takes, or another one.
TEST(EventKeys, EscapesAtTheEncodingEdges) {
  const struct {
    const char* escape;
    std::string bytes;
  } cases[] = {
      {"\\u007f", "\x7f"},
      {"\\u0080", "\xc2\x80"},
      {"\\u07FF", "\xdf\xbf"},
      {"\\u0800", "\xe0\xa0\x80"},
      {"\\u0801", "\xe0\xa0\x81"},
      {"\\ud7ff", "\xed\x9f\xbf"},
      {"\\ue000", "\xee\x80\x80"},
      {"\\uffff", "\xef\xbf\xbf"},
      {"\\ud800\\udc00", "\xf0\x90\x80\x80"},
      {"\\udbff\\udfff", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escape);
    const std::string text = std::string(R"({"k":")") + c.escape + "\"}";
    Keys flat, read;
    ASSERT_TRUE(parse_flat_event_keys(text, flat));
    EXPECT_EQ(flat, (Keys{{"k", c.bytes}}));
    ASSERT_TRUE(read_event_keys(text, read, nullptr));
    EXPECT_EQ(read, flat);
  }
}

// Stored bytes choose the nesting; past the bound the row is unreadable rather than a stack
// overflow in the parser or the dump of the value.
TEST(EventKeys, NestingIsBounded) {
  auto nest = [](int levels, char open, char close, const std::string& inner) {
    return std::string(static_cast<size_t>(levels), open) + inner + std::string(static_cast<size_t>(levels), close);
  };
  const int inner = kEventKeysMaxDepth - 1;  // levels below the keys' own object
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {"{\"a\":" + nest(inner, '[', ']', "1") + "}", true},
      {"{\"a\":" + nest(inner + 1, '[', ']', "1") + "}", false},
      {"{\"a\":" + nest(100000, '[', ']', "") + "}", false},
      {"{\"a\":" + nest(100000, '[', ']', "") , false},  // never closed
      {[&] {
         std::string t;
         for (int i = 0; i < 100000; ++i) t += "{\"k\":";
         return t + "1" + std::string(100000, '}');
       }(),
       false},
      // Brackets in strings, escaped quotes among them, are no levels.
      {"{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\",\"b\":[1]}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    Keys keys;
    std::string error;
    EXPECT_EQ(read_event_keys(c.text, keys, &error), c.readable) << error;
    ProtoKeyMap reply;
    EXPECT_EQ(read_event_keys(c.text, reply, &error), c.readable);
    if (!c.readable) {
      EXPECT_EQ(error, "event keys nest deeper than " + std::to_string(kEventKeysMaxDepth) + " levels");
    }
  }
}

}  // namespace

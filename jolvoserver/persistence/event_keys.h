// Reading the stored event_keys text of an event row into its key map.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <google/protobuf/map.h>

using ProtoKeyMap = google::protobuf::Map<std::string, std::string>;

// The form the server writes: one flat JSON object whose values are all strings. False for any
// other text (numbers, nested values, bad JSON, ...), which only the full parse may judge; `out`
// is then left in an unspecified state.
bool parse_flat_event_keys(std::string_view text, std::map<std::string, std::string>& out);

// Levels of arrays and objects a stored text may hold, its own object included.
inline constexpr int kEventKeysMaxDepth = 16;

// Any stored text: strings as stored, other values as their compact JSON text; an empty text is
// an empty object. False with the parser's message when the text is no JSON object, or nests
// past kEventKeysMaxDepth.
bool parse_event_keys_json(std::string_view text, std::map<std::string, std::string>& out, std::string* error);

// The flat form first, else the full parse. `out` is filled anew.
bool read_event_keys(std::string_view text, std::map<std::string, std::string>& out, std::string* error);

// read_event_keys straight into a reply's key map, with the same reading.
bool read_event_keys(std::string_view text, ProtoKeyMap& out, std::string* error);

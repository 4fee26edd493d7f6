// Text helpers for jvapi messages, shared by both programs.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

namespace jvapi {

// The enum value's name, or its decimal number when the enum does not list it (enums are open,
// so a newer peer or an old file can carry any number).
std::string enum_word(const google::protobuf::EnumDescriptor* descriptor, int value);

template <class E>
std::string enum_word(E value) {
  return enum_word(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

bool is_valid_utf8(std::string_view text);
// Every byte that does not begin a well-formed sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text);

// Makes every string field of the message, nested ones, repeated ones and map keys and values
// included, valid UTF-8: a proto3 parser refuses invalid UTF-8 in a string field, so a device text
// that reached a message unchecked would make it (and a saved configuration) unreadable.
// Returns how many texts were changed. It walks every map through its repeated view, which
// rebuilds the map: where that costs, check the wire form with wire_texts_valid first.
int make_utf8_valid(google::protobuf::Message& message);

// True when every text in `bytes`, the wire form of a message of `type`, is valid UTF-8; false
// also for bytes that are not such a wire form. Reads the bytes alone: a save checks what it
// has serialised without walking the message through reflection.
bool wire_texts_valid(const google::protobuf::Descriptor* type, std::string_view bytes);

// Parses `bytes` into `message` (cleared first) as ParseFromArray does, except that a string
// field that is not valid UTF-8 keeps its bytes as they stand instead of failing the parse (a
// file written before texts were checked). False, with `message` in an unspecified state, only
// for bytes that are no wire form of the message's type. Fields unknown to the type are kept.
bool parse_lenient(google::protobuf::Message& message, std::string_view bytes);

}  // namespace jvapi

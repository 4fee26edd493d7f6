#include "jvapi_text.h"

#include <google/protobuf/descriptor.h>

namespace jvapi {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Length of the well-formed sequence at s[i], or 0.
size_t sequence_length(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t need = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || i + need > s.size()) return 0;
  uint32_t v = c & (0x7F >> need);
  for (size_t k = 1; k < need; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  static const uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min_for[need] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return need;
}

}  // namespace

std::string enum_word(const google::protobuf::EnumDescriptor* descriptor, int value) {
  if (descriptor) {
    if (const auto* v = descriptor->FindValueByNumber(value)) return v->name();
  }
  return std::to_string(value);
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// The walk below without writing: the mutable walk reaches a map through its repeated view,
// which rebuilds the whole map afterwards (every map of the configuration, at every save).
bool texts_valid(const Message& message) {
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(message, f); ++i)
          if (!is_valid_utf8(r->GetRepeatedStringReference(message, f, i, &scratch))) return false;
      } else if (!is_valid_utf8(r->GetStringReference(message, f, &scratch))) {
        return false;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(message, f); ++i)
          if (!texts_valid(r->GetRepeatedMessage(message, f, i))) return false;
      } else if (!texts_valid(r->GetMessage(message, f))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int make_utf8_valid(Message& message) {
  if (texts_valid(message)) return 0;
  int changed = 0;
  const Reflection* r = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(message, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(message, f); ++i) {
          std::string v = r->GetRepeatedString(message, f, i);
          if (!is_valid_utf8(v)) {
            r->SetRepeatedString(&message, f, i, valid_utf8(v));
            ++changed;
          }
        }
      } else {
        std::string v = r->GetString(message, f);
        if (!is_valid_utf8(v)) {
          r->SetString(&message, f, valid_utf8(v));
          ++changed;
        }
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map entries are messages too (key and value fields), reached through the repeated view.
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(message, f); ++i)
          changed += make_utf8_valid(*r->MutableRepeatedMessage(&message, f, i));
      } else {
        changed += make_utf8_valid(*r->MutableMessage(&message, f));
      }
    }
  }
  return changed;
}

}  // namespace jvapi

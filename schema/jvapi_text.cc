#include "jvapi_text.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace jvapi {
namespace {

using google::protobuf::Descriptor;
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

// The fields of a message type that can hold text, by field number in number order: its string
// fields (no plan) and its message fields whose type can hold text (map entries included, with
// the plan of their type). Made once per type.
struct TextPlan {
  std::vector<std::pair<int, const TextPlan*>> by_number;
  bool complete = false;
};

const TextPlan* plan_locked(const Descriptor* type, std::map<const Descriptor*, std::unique_ptr<TextPlan>>& plans) {
  if (auto it = plans.find(type); it != plans.end()) return it->second.get();
  TextPlan* plan = plans.emplace(type, std::make_unique<TextPlan>()).first->second.get();
  for (int i = 0; i < type->field_count(); ++i) {
    const FieldDescriptor* f = type->field(i);
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      plan->by_number.emplace_back(f->number(), nullptr);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const TextPlan* child = plan_locked(f->message_type(), plans);
      // A type still being planned is one that contains itself: kept, it may hold text.
      if (!child->complete || !child->by_number.empty()) plan->by_number.emplace_back(f->number(), child);
    }
  }
  std::sort(plan->by_number.begin(), plan->by_number.end());
  plan->complete = true;
  return plan;
}

const TextPlan& text_plan(const Descriptor* type) {
  static std::mutex mutex;
  static auto* plans = new std::map<const Descriptor*, std::unique_ptr<TextPlan>>;
  std::lock_guard lock(mutex);
  return *plan_locked(type, *plans);
}

bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t b = *p++;
    value |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Messages nest this deep at most in the wire form checked; deeper bytes count as not valid.
constexpr int kWireDepth = 64;

bool wire_valid(const uint8_t* p, const uint8_t* end, const TextPlan& plan, int depth) {
  if (depth > kWireDepth) return false;
  while (p < end) {
    uint64_t tag = 0, value = 0;
    if (!varint(p, end, tag)) return false;
    switch (tag & 7) {
      case 0:
        if (!varint(p, end, value)) return false;
        break;
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2: {
        if (!varint(p, end, value) || value > static_cast<uint64_t>(end - p)) return false;
        const int64_t number = static_cast<int64_t>(tag >> 3);
        auto it = std::lower_bound(plan.by_number.begin(), plan.by_number.end(), number,
                                   [](const auto& e, int64_t n) { return e.first < n; });
        if (it != plan.by_number.end() && it->first == number) {
          if (!it->second) {
            if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), value))) return false;
          } else if (!wire_valid(p, p + value, *it->second, depth + 1)) {
            return false;
          }
        }
        p += value;
        break;
      }
      default:
        return false;  // groups: not in our messages
    }
  }
  return true;
}

}  // namespace

bool wire_texts_valid(const Descriptor* type, std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  return wire_valid(p, p + bytes.size(), text_plan(type), 0);
}

int make_utf8_valid(Message& message) {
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

#include "jvapi_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>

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

namespace {

// The message type again, with every string field made a bytes field (the wire form is the same,
// and bytes are not checked) and every map a repeated entry (map keys cannot be bytes).
void loosen(google::protobuf::DescriptorProto& type) {
  for (auto& f : *type.mutable_field())
    if (f.type() == google::protobuf::FieldDescriptorProto::TYPE_STRING)
      f.set_type(google::protobuf::FieldDescriptorProto::TYPE_BYTES);
  for (auto& nested : *type.mutable_nested_type()) {
    nested.mutable_options()->clear_map_entry();
    loosen(nested);
  }
}

void add_loose_file(const google::protobuf::FileDescriptor* file, google::protobuf::DescriptorPool& pool) {
  if (pool.FindFileByName(file->name())) return;
  for (int i = 0; i < file->dependency_count(); ++i) add_loose_file(file->dependency(i), pool);
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.clear_service();
  for (auto& type : *proto.mutable_message_type()) loosen(type);
  pool.BuildFile(proto);
}

// One loose pool for the process, with a prototype per type asked for.
const Message* loose_prototype(const Descriptor* type) {
  static std::mutex mutex;
  static auto* pool = new google::protobuf::DescriptorPool;
  static auto* factory = new google::protobuf::DynamicMessageFactory(pool);
  std::lock_guard lock(mutex);
  add_loose_file(type->file(), *pool);
  const Descriptor* loose = pool->FindMessageTypeByName(type->full_name());
  return loose ? factory->GetPrototype(loose) : nullptr;
}

// Copies every field of `from` (a loose twin) into `to` by field number.
void copy_loose(const Message& from, Message& to) {
  const Reflection* rf = from.GetReflection();
  const Reflection* rt = to.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  rf->ListFields(from, &fields);
  for (const FieldDescriptor* f : fields) {
    const FieldDescriptor* t = to.GetDescriptor()->FindFieldByNumber(f->number());
    if (!t) continue;
    const int n = f->is_repeated() ? rf->FieldSize(from, f) : 1;
    for (int i = 0; i < n; ++i) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
#define JOLVO_COPY(CPP, NAME)                                                              \
  case FieldDescriptor::CPPTYPE_##CPP:                                                     \
    if (rep) rt->Add##NAME(&to, t, rf->GetRepeated##NAME(from, f, i));                     \
    else rt->Set##NAME(&to, t, rf->Get##NAME(from, f));                                    \
    break;
        JOLVO_COPY(INT32, Int32)
        JOLVO_COPY(INT64, Int64)
        JOLVO_COPY(UINT32, UInt32)
        JOLVO_COPY(UINT64, UInt64)
        JOLVO_COPY(DOUBLE, Double)
        JOLVO_COPY(FLOAT, Float)
        JOLVO_COPY(BOOL, Bool)
        JOLVO_COPY(ENUM, EnumValue)
        JOLVO_COPY(STRING, String)
#undef JOLVO_COPY
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // A map's entries go in through its repeated view, which keeps the last of a key.
          copy_loose(rep ? rf->GetRepeatedMessage(from, f, i) : rf->GetMessage(from, f),
                     rep ? *rt->AddMessage(&to, t) : *rt->MutableMessage(&to, t));
          break;
      }
    }
  }
  rt->MutableUnknownFields(&to)->MergeFrom(rf->GetUnknownFields(from));
}

}  // namespace

bool parse_lenient(Message& message, std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return false;
  const int size = static_cast<int>(bytes.size());
  if (message.ParseFromArray(bytes.data(), size)) return true;
  const Message* prototype = loose_prototype(message.GetDescriptor());
  if (!prototype) return false;
  std::unique_ptr<Message> loose(prototype->New());
  if (!loose->ParseFromArray(bytes.data(), size)) return false;
  message.Clear();
  copy_loose(*loose, message);
  return true;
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

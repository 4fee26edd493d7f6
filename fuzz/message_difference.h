// What the targets that compare messages print when two differ.
#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

namespace fuzz {

// Empty when `a` and `b` are equal; otherwise the differences, one per line.
inline std::string difference(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  std::string text;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&text);
  return differ.Compare(a, b) ? std::string() : (text.empty() ? std::string("(differ)") : text);
}

}  // namespace fuzz

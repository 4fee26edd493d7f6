/*
 * Implements the command tree that parsing and completion both walk. A node owns its children,
 * points back to its parent, and holds local flags plus persistent flags that its descendants see
 * as well. Parsing writes its results into these Flag objects and the getters read them back, so
 * the tree has to be reset from the root before each new request.
 */
#include "jolvoctl/pkg/common/command.h"

#include <algorithm>
#include <stdexcept>

namespace jolvoctl {

void Flag::reset() {
  changed = false;
  text = default_value;
  values.clear();
  int_value = 0;
  // The number is read back from its text form, so an Int32 default must be a decimal number;
  // std::stol throws otherwise. Int32Flag ensures this with std::to_string.
  if (type == FlagType::Int32) int_value = static_cast<int32_t>(std::stol(default_value));
}

Flag BoolFlag(std::string name, std::string shorthand, std::string usage) {
  Flag f{.name = std::move(name), .shorthand = std::move(shorthand), .type = FlagType::Bool,
         .default_value = "false", .usage = std::move(usage)};
  // Puts the default into text, so that a getter called before any parsing already returns it.
  f.reset();
  return f;
}

Flag StringFlag(std::string name, std::string shorthand, std::string default_value, std::string usage) {
  Flag f{.name = std::move(name), .shorthand = std::move(shorthand), .type = FlagType::String,
         .default_value = std::move(default_value), .usage = std::move(usage)};
  f.reset();
  return f;
}

Flag Int32Flag(std::string name, std::string shorthand, int32_t default_value, std::string usage) {
  Flag f{.name = std::move(name), .shorthand = std::move(shorthand), .type = FlagType::Int32,
         .default_value = std::to_string(default_value), .usage = std::move(usage)};
  f.reset();
  return f;
}

Flag StringsFlag(std::string name, std::string shorthand, std::string usage) {
  Flag f{.name = std::move(name), .shorthand = std::move(shorthand), .type = FlagType::Strings,
         .default_value = "", .usage = std::move(usage)};
  f.reset();
  return f;
}

// Without a blank, find gives npos and substr returns the whole usage line.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

bool Command::has_name(std::string_view word) const {
  return word == name() || std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::command_path() const { return parent_ ? parent_->command_path() + " " + name() : name(); }

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The reference stays valid when more children are added, as the vector moves only the owning
  // pointers.
  return *children_.back();
}

std::vector<Command*> Command::sorted_children() const {
  std::vector<Command*> out;
  for (auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
  return out;
}

Command* Command::find_child(std::string_view word) const {
  for (auto& c : children_)
    if (c->has_name(word)) return c.get();
  return nullptr;
}

// A deque does not move its elements when it grows at the end, so references and pointers to
// earlier flags stay good.
Flag& Command::add_flag(Flag flag) { return flags_.emplace_back(std::move(flag)); }
Flag& Command::add_persistent_flag(Flag flag) { return persistent_flags_.emplace_back(std::move(flag)); }

Flag* Command::find_flag(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  // Starts at this node, so its own persistent flags come before those of its parents and the
  // nearest definition wins.
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_flags_)
      if (f.name == name) return &f;
  return nullptr;
}

Flag* Command::find_shorthand(std::string_view shorthand) {
  // The empty test keeps a search for "" from matching the first flag that has no shorthand.
  for (auto& f : flags_)
    if (!f.shorthand.empty() && f.shorthand == shorthand) return &f;
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_flags_)
      if (!f.shorthand.empty() && f.shorthand == shorthand) return &f;
  return nullptr;
}

std::vector<Flag*> Command::inherited_flags() {
  std::vector<Flag*> out;
  for (Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_flags_) out.push_back(&f);
  return out;
}

Flag& Command::must_find(std::string_view name) {
  Flag* f = find_flag(name);
  // Asking for an undeclared flag is a programming mistake, so it throws rather than passing for
  // an unset flag.
  if (!f) throw std::logic_error("command " + command_path() + " has no flag " + std::string(name));
  return *f;
}

// The parser stores each accepted spelling, such as "T" or "1", as "true" or "false", so one
// comparison is enough.
bool Command::GetBool(std::string_view name) { return must_find(name).text == "true"; }
std::string Command::GetString(std::string_view name) { return must_find(name).text; }
int32_t Command::GetInt32(std::string_view name) { return must_find(name).int_value; }
std::vector<std::string> Command::GetStrings(std::string_view name) { return must_find(name).values; }
bool Command::Changed(std::string_view name) { return must_find(name).changed; }

// Works downwards only: persistent flags of the parents keep their values unless the call starts
// at the root.
void Command::reset() {
  args.clear();
  for (auto& f : flags_) f.reset();
  for (auto& f : persistent_flags_) f.reset();
  for (auto& c : children_) c->reset();
}

}  // namespace jolvoctl

#include "jolvoctl/pkg/common/execute.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>

#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl {
namespace {

std::mutex g_settings_mutex;
std::map<std::string, std::string> g_settings;

struct Binding {
  Flag* flag;
  CLI::Option* option;
};

struct Tree {
  std::unordered_map<const CLI::App*, Command*> commands;
  std::unordered_map<Command*, std::vector<Binding>> bindings;
};

std::string option_names(const Flag& f) {
  return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ",--" + f.name;
}

void bind_flag(Tree& tree, Command& cmd, CLI::App& app, Flag& f) {
  CLI::Option* opt = nullptr;
  if (f.type == FlagType::Bool) {
    opt = app.add_flag(option_names(f))->description(f.usage);
  } else {
    opt = app.add_option(option_names(f))->description(f.usage);
    if (f.type == FlagType::Strings)
      opt->expected(1)->delimiter(',')->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    else
      opt->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  if (f.hidden) opt->group("");
  tree.bindings[&cmd].push_back({&f, opt});
}

void mirror(Tree& tree, Command& cmd, CLI::App& app) {
  tree.commands[&app] = &cmd;
  for (auto& f : cmd.local_flags()) bind_flag(tree, cmd, app, f);
  for (auto& f : cmd.persistent_flags()) bind_flag(tree, cmd, app, f);
  if (cmd.parent()) app.add_option("args", cmd.args);
  // One object per verb; a word that names a command elsewhere in the tree stays an argument.
  app.require_subcommand(0, 1);
  for (auto& child : cmd.children()) {
    CLI::App* sub = app.add_subcommand(child->name(), child->short_text);
    for (auto& a : child->aliases) sub->alias(a);
    sub->fallthrough();
    if (child->hidden) sub->group("");
    mirror(tree, *child, *sub);
  }
}

Command* deepest(Tree& tree, CLI::App* app) {
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return tree.commands.at(app);
}

std::string flag_display(const Flag& f) {
  return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
}

// Copies the parsed values of `cmd`'s own flags into them.
Error take_values(Tree& tree, Command& cmd) {
  for (auto& [flag, opt] : tree.bindings[&cmd]) {
    Flag& f = *flag;
    if (opt->count() == 0) continue;
    f.changed = true;
    const std::vector<std::string>& results = opt->results();
    switch (f.type) {
      case FlagType::Bool:
        f.text = "true";
        break;
      case FlagType::String:
        f.text = results.empty() ? "" : results.back();
        break;
      case FlagType::Strings:
        f.values = results;
        break;
      case FlagType::Int32: {
        f.text = results.empty() ? "" : results.back();
        int32_t v = 0;
        const char* b = f.text.data();
        const char* e = b + f.text.size();
        if (b != e && *b == '+') ++b;
        auto [p, ec] = std::from_chars(b, e, v);
        if (f.text.empty() || ec != std::errc() || p != e) {
          const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
          return Error::Plain("invalid argument \"" + f.text + "\" for \"" + flag_display(f) +
                              "\" flag: parsing \"" + f.text + "\": " + why);
        }
        f.int_value = v;
        break;
      }
    }
  }
  return {};
}

Error flag_error(Command& cmd, const Error& e) {
  Command& root = cmd.root();
  if (root.flag_error_func) return root.flag_error_func(cmd, e);
  return Error::Status(3, e.message());
}

template <class F>
F* nearest(Command& cmd, F Command::*hook) {
  for (Command* c = &cmd; c; c = c->parent())
    if (c->*hook) return &(c->*hook);
  return nullptr;
}

}  // namespace

void SetSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(g_settings_mutex);
  g_settings[key] = value;
}

std::string GetSetting(const std::string& key) {
  std::lock_guard lock(g_settings_mutex);
  auto it = g_settings.find(key);
  return it == g_settings.end() ? "" : it->second;
}

ExecuteResult ExecuteC(Command& root, const std::vector<std::string>& args) {
  root.reset();
  Tree tree;
  CLI::App app(root.short_text, root.name());
  mirror(tree, root, app);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    Command* cmd = deepest(tree, &app);
    Out() << HelpText(*cmd);
    return {cmd, {}};
  } catch (const CLI::ParseError& e) {
    Command* cmd = deepest(tree, &app);
    return {cmd, flag_error(*cmd, Error::Plain(e.what()))};
  }

  Command* cmd = deepest(tree, &app);
  std::vector<Command*> chain;
  for (Command* c = cmd; c; c = c->parent()) chain.insert(chain.begin(), c);
  for (Command* c : chain) {
    Error e = take_values(tree, *c);
    if (c == &root)
      for (auto& f : root.persistent_flags()) SetSetting(f.name, f.text);
    if (e) return {cmd, flag_error(*cmd, e)};
  }

  // A verb without (a known) object shows its help.
  if (!cmd->runnable()) {
    Out() << HelpText(*cmd);
    return {cmd, {}};
  }
  if (cmd->args_validator)
    if (Error e = cmd->args_validator(*cmd, cmd->args)) return {cmd, e};

  if (Hook* h = nearest(*cmd, &Command::persistent_pre_run))
    if (Error e = (*h)(*cmd, cmd->args)) return {cmd, e};
  if (cmd->pre_run)
    if (Error e = cmd->pre_run(*cmd, cmd->args)) return {cmd, e};
  if (Error e = cmd->run(*cmd, cmd->args)) return {cmd, e};
  if (Hook* h = nearest(*cmd, &Command::persistent_post_run))
    if (Error e = (*h)(*cmd, cmd->args)) return {cmd, e};
  return {cmd, {}};
}

}  // namespace jolvoctl

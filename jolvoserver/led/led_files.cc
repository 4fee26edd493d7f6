/*
 * Finds the LED configuration file for this machine and reads it into a jvapi::LedConfig.
 * select_led_config gets the system vendor and product, has check_led_vendor turn the vendor text
 * into a folder name, and then takes that folder's default.yaml or its first entry whose name
 * occurs in the product name. If that entry is a folder, match_led_index picks a file through the
 * conditions in index.yaml. parse_led_yaml is a separate step that takes a path and hands the
 * special patterns to parse_special_pattern. YAML errors travel as exceptions inside these
 * functions and become error codes with a log line.
 */
#include "jolvoserver/led/led_files.h"

#include <regex>
#include <vector>

#include "jolvoserver/led/led_manager.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/platform/pci_config.h"
#include "jolvoserver/platform/sysinfo.h"
#include "port/os/file.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Upper limit for the summed steps of one special pattern, compared after each step is rounded up
// to 125 ms; exactly 1000 still passes.
constexpr uint64_t kSpecialPeriodMs = 1000;
// Addresses are packed with the bus from bit 16, the device from bit 8 and the function in the low
// bits, which makes this one 0xFF1E03.
constexpr uint64_t kCpuDieFunction = (0xFFull << 16) | (0x1Eull << 8) | 3;  // 0000:ff:1e.3

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '\\') return folder + name;
  return folder + "\\" + name;
}

bool exists(const std::string& path) { return os::GetFileAttributesA(path) != os::INVALID_FILE_ATTRIBUTES; }

bool is_folder(const std::string& path) {
  uint32_t a = os::GetFileAttributesA(path);
  // The invalid value has all bits set, the directory bit included, so without the first test a
  // missing path would count as a folder.
  return a != os::INVALID_FILE_ATTRIBUTES && (a & os::FILE_ATTRIBUTE_DIRECTORY);
}

// The names in a folder, in listing order. 0 or the Windows error.
uint32_t list_folder(const std::string& folder, std::vector<std::string>& names) {
  os::FindData data;
  // Trailing backslashes are removed before "\*" is added, so "C:\led" and "C:\led\" search with
  // the same pattern.
  std::string pattern = folder;
  while (!pattern.empty() && pattern.back() == '\\') pattern.pop_back();
  os::Handle find = os::FindFirstFileA(pattern + "\\*", &data);
  if (find == os::INVALID_HANDLE_VALUE) return os::GetLastError();
  // FindFirstFileA has already delivered the first entry, so it is stored before the next is
  // requested. "." and ".." are kept; callers must expect them. Names are appended to whatever the
  // vector already holds.
  do names.push_back(data.name);
  while (os::FindNextFileA(find, &data));
  os::FindClose(find);
  return 0;
}

// The file as one YAML document; throws the library's exception when it cannot be read or parsed.
YAML::Node load_yaml(const std::string& path) {
  std::string text;
  int rc = read_file_content(path, text, false);
  // A read failure is turned into the library's exception type so that the callers' handlers for
  // malformed YAML cover it too.
  if (rc < 0) throw YAML::Exception(YAML::Mark::null_mark(), "cannot read the file, error " + std::to_string(-rc));
  return YAML::Load(text);
}

// A map's entry that must be there; its absence is a read error of the file.
YAML::Node required(const YAML::Node& node, const char* key) {
  // Lookup on a const node does not add the key. A key that is present with an empty value counts
  // as defined and passes the check.
  YAML::Node child = node[key];
  if (!child) throw YAML::Exception(node.Mark(), std::string("missing map \"") + key + "\"");
  return child;
}

// The expression must cover the whole text: "R7" does not match "PowerEdge R750", ".*R7.*" does.
// An invalid expression throws std::regex_error, which is no YAML::Exception, so callers need a
// wider handler.
bool full_match(const std::string& expression, const std::string& text) {
  return std::regex_match(text, std::regex(expression, std::regex::ECMAScript));
}

}  // namespace

int get_cpu_attr(const std::shared_ptr<JolvoHandle>& handle, std::string& out) {
  PciDevice dev{kCpuDieFunction, handle};
  uint8_t die = dev.read8(0x94);
  // Bytes other than 0xC0 and 0x40 give "none", a word an index entry can ask for in its cpu_sku.
  out = die == 0xC0 ? "xcc" : die == 0x40 ? "mcc" : "none";
  return 0;
}

int check_led_vendor(std::string& out, const std::string& vendor) {
  auto log = jolvo_log();
  const std::string folder = led_conf_dir_path();
  if (!is_folder(folder)) {
    log->info("Missing vendor list in {}", folder);
    return kErrNotFound;
  }
  const std::string path = led_vendor_file_path();
  try {
    YAML::Node root = load_yaml(path);
    YAML::Node vendors = root["vendors"];
    if (vendors && vendors.IsMap()) {
      // Ascending folder-name order, whatever the file's order.
      std::map<std::string, YAML::Node> folders;
      // When two folders list the same vendor text, the one that sorts first wins.
      for (auto it = vendors.begin(); it != vendors.end(); ++it) folders.emplace(it->first.as<std::string>(), it->second);
      for (auto& [name, texts] : folders) {
        for (auto t : texts) {
          // The comparison is exact, including case and spaces. A "vendors" key that is absent or
          // no map skips this search and ends as an unsupported vendor.
          if (t.as<std::string>() == vendor) {
            out = name;
            return 0;
          }
        }
      }
    }
  } catch (const YAML::Exception& e) {
    log->error("Failed to parse {}: {}", path, e.what());
    return kErrIo;
  }
  log->info("Not a LED supported vendor \"{}\"", vendor);
  return kErrNotFound;
}

int match_led_index(const std::shared_ptr<JolvoHandle>& handle, std::string& out, const std::string& folder) {
  auto log = jolvo_log();
  const std::string index_path = join(folder, "index.yaml");
  if (!exists(index_path)) {
    log->warn("Missing index.yaml in {}", folder);
    return kErrNotFound;
  }
  YAML::Node root;
  try {
    root = load_yaml(index_path);
  } catch (const YAML::Exception& e) {
    log->error("Failed to parse {}: {}", index_path, e.what());
    return kErrIo;
  }
  YAML::Node index = root["index"];
  if (!index) {
    log->warn("Invalid index.yaml header format in {}", folder);
    return kErrInvalid;
  }
  if (!index.IsMap()) {
    log->warn("Invalid index.yaml index format in {}", folder);
    return kErrInvalid;
  }
  // A bad expression or a value that is no text must not end start-up.
  try {
    // The first entry whose conditions all hold wins, so a general entry has to come after the
    // specific ones. A condition that is absent does not restrict the match.
    for (auto entry = index.begin(); entry != index.end(); ++entry) {
      const std::string name = entry->first.as<std::string>();
      const YAML::Node attrs = entry->second;
      // An entry without conditions is refused instead of fitting every machine, and it ends the
      // search even if a later entry would fit.
      if (!attrs.IsMap() || attrs.size() == 0) {
        log->warn("Invalid index.yaml attribute format in {}", folder);
        return kErrInvalid;
      }
      bool matched = true;
      if (YAML::Node sysinfo = attrs["sysinfo"]) {
        // Testing `matched` in the loop condition stops at the first mismatch, so the remaining
        // keys are not queried.
        for (auto pair = sysinfo.begin(); matched && pair != sysinfo.end(); ++pair) {
          const std::string key = pair->first.as<std::string>();
          std::string value;
          int rc = get_sysinfo(value, key);
          if (rc != 0) {
            log->warn("Failed to get sysinfo attr {}, {}", key, rc);
            return kErrInvalid;
          }
          matched = full_match(pair->second.as<std::string>(), value);
        }
      }
      // Compared as plain text, unlike sysinfo and cpu_gen, which are expressions. The PCI read is
      // made only if the sysinfo conditions held.
      if (matched && attrs["cpu_sku"]) {
        std::string die;
        get_cpu_attr(handle, die);
        matched = attrs["cpu_sku"].as<std::string>() == die;
      }
      if (matched && attrs["cpu_gen"]) matched = full_match(attrs["cpu_gen"].as<std::string>(), cpu_brand_string());
      if (matched) {
        // The entry's key is the file name without its extension: "a" in folder "R750" gives
        // "R750\a.yaml". Whether that file exists is not checked here.
        out = join(folder, name + ".yaml");
        return 0;
      }
    }
  } catch (const std::exception& e) {
    log->warn("Invalid index.yaml entry in {}: {}", folder, e.what());
    return kErrInvalid;
  }
  log->warn("No matched LED config in {}", folder);
  return kErrNotFound;
}

int select_led_config(const std::shared_ptr<JolvoHandle>& handle, std::string& out, bool is_default) {
  auto log = jolvo_log();
  std::string vendor, product;
  int rc = get_sysinfo(vendor, "sys_vendor");
  if (rc != 0) return rc;
  rc = get_sysinfo(product, "product_name");
  if (rc != 0) return rc;
  std::string vendor_name;
  rc = check_led_vendor(vendor_name, vendor);
  if (rc < 0) return rc;

  const std::string root = led_conf_dir_path();
  std::vector<std::string> names;
  if (uint32_t error = list_folder(root, names)) {
    log->warn("Failed to open {}: {}", root, error);
    // Windows errors are positive and are negated to fit the negative error codes: 5 (access
    // denied) returns -5.
    return -static_cast<int>(error);
  }
  bool found_vendor = false;
  for (const auto& n : names) found_vendor = found_vendor || n == vendor_name;
  if (!found_vendor) return kErrNotFound;
  const std::string vendor_folder = join(root, vendor_name);

  if (is_default) {
    const std::string path = join(vendor_folder, "default.yaml");
    if (!exists(path)) return kErrNotFound;
    out = path;
    return 0;
  }

  // list_folder appends, so without this the names from the root folder would be tried as
  // products.
  names.clear();
  if (uint32_t error = list_folder(vendor_folder, names)) {
    log->warn("Failed to open {}: {}", vendor_folder, error);
    return -static_cast<int>(error);
  }
  for (const auto& name : names) {
    // The folder's own entries are no product; a product name with a dot would otherwise lead
    // to the vendor folder's own index.yaml.
    if (name == "." || name == "..") continue;
    const std::string full = join(vendor_folder, name);
    uint32_t attributes = os::GetFileAttributesA(full);
    if (attributes == os::INVALID_FILE_ATTRIBUTES) {
      log->warn("Failed to stat {}: {}", full, os::GetLastError());
      continue;
    }
    if (attributes & os::FILE_ATTRIBUTE_DIRECTORY) {
      // The folder name only has to occur in the product name: "R750" fits "PowerEdge R750", but
      // so would "R75". Listing order decides between several that fit.
      if (product.find(name) == std::string::npos) continue;
      // The first fitting folder is final. If its index.yaml is missing or has no match, that
      // error is returned and later entries are not tried.
      rc = match_led_index(handle, out, full);
      return rc;
    }
    size_t dot = name.find(".yaml");
    // The part before ".yaml" is looked up in the product name, so "R750.yaml" is tested as
    // "R750".
    if (name.size() > 4 && dot != std::string::npos && product.find(name.substr(0, dot)) != std::string::npos) {
      out = full;
      return 0;
    }
  }
  return kErrNotFound;
}

void parse_special_pattern(jvapi::LedConfig& out, const YAML::Node& node) {
  auto log = jolvo_log();
  if (!node.IsMap()) throw YAML::Exception(node.Mark(), "special_pattern is not a map");
  for (auto entry = node.begin(); entry != node.end(); ++entry) {
    const std::string word = entry->first.as<std::string>();
    // The steps are collected in a local message and stored only at the end, so a broken pattern
    // leaves `out` as it was.
    const LedPattern pattern = led_pattern_from_string(word);
    jvapi::LedPatternSteps steps;
    // In 64 bits: a step near 2^32 ms must not wrap to a short one, nor the sum below the period.
    uint64_t total = 0;
    bool broken = false;
    int i = 0;
    const YAML::Node list = entry->second;
    for (auto step : list) {
      // A step is a map with a single entry, its LED type, whose value is the pair [state,
      // milliseconds].
      if (!step.IsMap() || step.size() != 1) {
        log->warn("Unknown format of \"{}\" special pattern", word);
        broken = true;
        break;
      }
      auto only = step.begin();
      const std::string type = only->first.as<std::string>();
      const YAML::Node args = only->second;
      if (!args.IsSequence() || args.size() != 2) {
        log->warn("Unmatched arg number of \"{}\" special pattern step{}", word, i);
        broken = true;
        break;
      }
      // Rounds up to a multiple of 125: 130 becomes (130 + 124) / 125 * 125 = 250, while 125 and 0
      // stay as they are. A value that is no number throws to the caller instead of marking just
      // this pattern as broken.
      const uint64_t ms = (uint64_t{args[1].as<uint32_t>()} + 124) / 125 * 125;
      total += ms;
      if (total > kSpecialPeriodMs) {
        log->warn("\"{}\" special pattern period exceed {}ms", word, kSpecialPeriodMs);
        broken = true;
        break;
      }
      auto* s = steps.add_pattern_steps();
      s->set_type(led_type_from_string(type));
      s->set_stat(led_state_from_string(args[0].as<std::string>()));
      s->set_ms(static_cast<uint32_t>(ms));
      ++i;
    }
    // An empty list stores nothing. Two words that map to the same pattern leave the later one's
    // steps.
    if (!broken && steps.pattern_steps_size() > 0) (*out.mutable_special_pattern())[pattern] = steps;
  }
}

int parse_led_yaml(jvapi::LedConfig& out, const std::string& path, bool quiet) {
  auto log = jolvo_log();
  auto missing = [&](const std::string& key) {
    if (!quiet) log->warn("Missing LED config key \"{}\"", key);
  };
  try {
    // Loading comes before the first setter, so an unreadable file leaves `out` untouched.
    const YAML::Node root = load_yaml(path);
    out.set_auto_import(true);
    // A missing key yields an empty string (false in the flag reader below), which is still
    // written to `out`. A key with a value of the wrong kind throws and ends the parse.
    auto text = [&](const char* key) {
      if (YAML::Node n = root[key]) return n.as<std::string>();
      missing(key);
      return std::string();
    };
    auto flag = [&](const char* key) {
      if (YAML::Node n = root[key]) return n.as<bool>();
      missing(key);
      return false;
    };
    out.set_vendor(text("vendor"));
    out.set_product(text("product"));
    out.set_enabled_cmd(text("enabled_cmd"));
    out.set_init_all_led(flag("init_all_led"));
    if (YAML::Node n = root["slot_id_offset"]) {
      out.set_slot_id_offset(n.as<uint32_t>());
    } else {
      missing("slot_id_offset");
      out.set_slot_id_offset(0);
    }
    out.set_use_conf_addr(flag("use_conf_addr"));
    out.set_use_conf_pattern(flag("use_conf_pattern"));
    if (YAML::Node list = root["led_bdf"]) {
      for (auto v : list) {
        // Read in 64 bits because the domain sits above bit 24: 0x013B0000 splits into domain 1
        // and address 0x3B0000. The two lists are filled in step, so equal positions belong
        // together.
        const uint64_t address = v.as<uint64_t>();
        out.add_led_domain(static_cast<uint32_t>(address >> 24));
        out.add_led_bdf(static_cast<uint32_t>(address & 0xFFFFFF));
      }
    } else {
      missing("led_bdf");
    }
    static const std::pair<const char*, LedState> kStates[] = {
        {"off", jvapi::LS_OFF}, {"on", jvapi::LS_ON}, {"blink", jvapi::LS_BLINK}};
    // The "led_state" map and its two type maps are required only with this flag, and their
    // absence fails the file. A missing word inside them merely becomes 0.
    if (out.use_conf_addr()) {
      const YAML::Node states = required(root, "led_state");
      for (const char* type : {"pwr", "attn"}) {
        const YAML::Node values = required(states, type);
        auto* target = std::string(type) == "pwr" ? out.mutable_pwr_state() : out.mutable_attn_state();
        for (auto& [word, state] : kStates) {
          uint32_t value = 0;
          if (YAML::Node n = values[word]) value = n.as<uint32_t>();
          else if (!quiet) log->warn("Missing LED config key \"[{}][{}][{}]\"", "led_state", type, word);
          (*target)[state] = value;
        }
      }
    }
    static const std::pair<const char*, LedPattern> kPatterns[] = {
        {"normal", jvapi::LP_NORMAL}, {"failure", jvapi::LP_FAILURE},   {"rebuild", jvapi::LP_REBUILD},
        {"locate", jvapi::LP_LOCATE}, {"hotspare", jvapi::LP_HOTSPARE}, {"missing", jvapi::LP_MISSING}};
    // With this flag all six patterns must be present. A pattern lacking "pwr" or "attn" is still
    // stored, with the state that an empty word converts to.
    if (out.use_conf_pattern()) {
      const YAML::Node patterns = required(root, "led_pattern");
      for (auto& [word, pattern] : kPatterns) {
        const YAML::Node pair = required(patterns, word);
        jvapi::LedPairState state;
        for (const char* type : {"pwr", "attn"}) {
          std::string value;
          if (YAML::Node n = pair[type]) value = n.as<std::string>();
          else if (!quiet) log->warn("Missing LED config key \"[{}][{}][{}]\"", "led_pattern", word, type);
          if (std::string(type) == "pwr") state.set_pwr(led_state_from_string(value));
          else state.set_attn(led_state_from_string(value));
        }
        (*out.mutable_pattern())[pattern] = state;
      }
    }
    if (YAML::Node special = root["special_pattern"]) parse_special_pattern(out, special);
    // Optional key: its absence gives an empty text and no warning, even when `quiet` is false.
    if (YAML::Node reset = root["reset_pattern_before_set"]) out.set_reset_pattern_before_set(reset.as<std::string>());
    else out.set_reset_pattern_before_set("");
  } catch (const std::exception& e) {
    // Logged even when `quiet` is set, which silences only the missing-key warnings.
    log->error("Failed to parse {}: {}", path, e.what());
    return kErrIo;
  }
  return 0;
}

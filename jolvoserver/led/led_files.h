// The LED configuration folder: choosing the files that fit this machine (vendor.yaml, the
// vendor's default.yaml, product files and product folders with an index.yaml) and reading them
// into a jvapi.LedConfig, the product file over the default file.
#pragma once

#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "jolvoapi_public.pb.h"
#include "jolvoserver/platform/driver_request.h"

// 0 with the chosen file's path; kErrNotFound no file fits, kErrIo an unreadable YAML file,
// kErrInvalid a malformed index.yaml or unreadable system information, the code of get_sysinfo, or
// the negated Windows error of a folder that cannot be listed.
int select_led_config(const std::shared_ptr<JolvoHandle>& handle, std::string& out, bool is_default);
// 0 with the vendor's folder name; kErrNotFound no LED folder or an unsupported vendor; kErrIo
// vendor.yaml unreadable.
int check_led_vendor(std::string& out, const std::string& vendor);
// 0 with the file the folder's index.yaml names for this machine; kErrNotFound no index.yaml or no
// entry fits; kErrInvalid malformed, unreadable system information or an invalid expression; kErrIo
// unreadable.
int match_led_index(const std::shared_ptr<JolvoHandle>& handle, std::string& out, const std::string& folder);
// "xcc", "mcc" or "none" from the die byte of PCI function 0000:ff:1e.3. Always 0.
int get_cpu_attr(const std::shared_ptr<JolvoHandle>& handle, std::string& out);
// 0, or kErrIo when the file cannot be read or a value has the wrong kind (the keys read before it
// stay in `out`). Quiet: missing keys are not logged.
int parse_led_yaml(jvapi::LedConfig& out, const std::string& path, bool quiet);
// Reads the value of "special_pattern"; a broken pattern loses only itself.
void parse_special_pattern(jvapi::LedConfig& out, const YAML::Node& node);

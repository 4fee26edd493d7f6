// Install-folder paths, whole-file reads and writes, and sleeps.
#pragma once

#include <cstdint>
#include <string>

// Paths under the Program Files folder; asked of the shell each time, never cached.
std::string config_file_path();        // ...\Tessaradisk\conf\jolvo.conf
std::string server_conf_path();        // ...\Tessaradisk\conf\jolvoserver.conf
std::string event_db_path();           // ...\Tessaradisk\conf\event.db
std::string log_dir_path();            // ...\Tessaradisk\logs\ (with the backslash)
std::string server_log_path();         // ...\Tessaradisk\logs\jolvo_server.log
std::string server_stdout_log_path();  // ...\Tessaradisk\logs\jolvo_server.stdout.log
std::string led_conf_dir_path();       // ...\Tessaradisk\led_conf\ (with the backslash)
std::string led_vendor_file_path();    // ...\Tessaradisk\led_conf\vendor.yaml

// Whole file into `out` (raw bytes). With trim_tail, trailing blanks, tabs, CR and LF go.
// 0, or the negated Windows error (-2: no such file; `out` is then untouched).
int read_file_content(const std::string& path, std::string& out, bool trim_tail);

// Replaces the file with exactly `content`, atomically: the bytes go to a temporary file in the
// same folder, which is flushed and then moved over the old file, so a failure or a crash leaves
// either the old file or the new one, never a partial one. The old file's attributes are kept.
// 0, or the negated Windows error.
int write_file_content(const std::string& path, const std::string& content);

// Creates the file anew and writes `length` zero bytes at `offset`. 0, or the negated Windows error.
int write_file_at(const std::string& path, uint64_t offset, uint64_t length);

void sleep_seconds(uint32_t seconds);
void sleep_ms(uint32_t milliseconds);

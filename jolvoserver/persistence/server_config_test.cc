/*
 * Checks the settings reader with files written to the place the server reads from on a simulated
 * machine. It covers the defaults without a file, a table of unusual lines and the generated
 * default text. Since a config object reads the file in its constructor, the file has to be
 * written before the object is made.
 */
#include "jolvoserver/persistence/server_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "jolvoserver/platform/os_files.h"
#include "port/os/file.h"
#include "port/sim/builder.h"

namespace {

class ServerConfigTest : public ::testing::Test {
 protected:
  sim::TestMachine machine{sim::MachineBuilder()};
  // Opening the stream cuts off the earlier content, binary mode keeps "\r\n" as given, and the
  // temporary stream is closed at the end of the statement, before a test reads the file.
  void put(const std::string& text) { std::ofstream(os::native_path(server_conf_path()), std::ios::binary) << text; }
};

TEST_F(ServerConfigTest, DefaultsWithoutAFile) {
  auto c = JolvoServerConfig::instance();
  for (const char* on : {"hags", "adaptive_gpu_kernel", "hold_pd_handle", "tcc"}) EXPECT_TRUE(c->get_bool(on)) << on;
  // "root_ca" has a default, but it is a path and not "true" or "1", so it reads as false like the
  // missing key.
  for (const char* off : {"all_auto_dblfwd", "intel_auto_dblfwd", "enable_ssl", "root_ca", "no_such_key"})
    EXPECT_FALSE(c->get_bool(off)) << off;
  EXPECT_EQ(JolvoServerConfig::global_defaults().size(), 12u);
}

TEST_F(ServerConfigTest, LineTable) {
  struct Case {
    std::string file;
    bool hags;
  } cases[] = {
      {"[global]\nhags = FALSE\n", false},
      {"[global]\nhags=1\n", true},
      {"[global]\r\nhags=True\r\n", true},
      {"[global]\nhags=yes\n", false},
      {"hags=false\n[global]\n", true},                   // before any section: never read
      {"[global]\nhags=false\nhags=true\n", false},       // the first occurrence wins
      {"[global]\n \t \nh a g s = f a l s e\n", false},   // every blank goes
      {"[global]\n# hags=false\n", true},
      {"[global]\n[global\nhags=false\n", false},        // no ']' and no '=': skipped; still global
      {"[other]\nhags=false\n", true},
      {"[global]\n=false\nhags\n", true},                 // no name, no '='
      {"[ global ]\nhags=0\n", false},
  };
  // The default of "hags" is true, so an expected false proves that the line was read, while a
  // "hags=false" line with an expected true proves that it was passed over.
  for (const auto& c : cases) {
    put(c.file);
    EXPECT_EQ(JolvoServerConfig::instance()->get_bool("hags"), c.hags) << c.file;
  }
  // "[]" sets an empty section name, so x is stored as "-x"; "empty=" is kept with an empty value.
  put("[global]\nkey=a=b\nempty=\n[]\nx=1\n");
  std::map<std::string, std::string> entries;
  ASSERT_TRUE(JolvoServerConfig::parse_settings_file(server_conf_path(), entries));
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"global-key", "a=b"}, {"global-empty", ""}, {"-x", "1"}}));
  EXPECT_FALSE(JolvoServerConfig::parse_settings_file("C:\\nowhere\\x.conf", entries));
}

TEST_F(ServerConfigTest, DefaultSettingsFileStatesTheDefaults) {
  put(JolvoServerConfig::default_settings_text());
  std::map<std::string, std::string> entries;
  ASSERT_TRUE(JolvoServerConfig::parse_settings_file(server_conf_path(), entries));
  // The count shows that the comment and section lines of the generated text add no entries.
  ASSERT_EQ(entries.size(), 12u);
  for (const auto& [k, v] : JolvoServerConfig::global_defaults()) EXPECT_EQ(entries.at("global-" + k), v);
}

}  // namespace

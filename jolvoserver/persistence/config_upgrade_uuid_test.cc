/*
 * Writes a minimal serialized configuration without a UUID into a simulated machine's file system,
 * loads it through the store, and checks that the UUID it gains is in memory, in the file and in a
 * second load. Each layout starts from a freshly truncated file, so the passes don't depend on
 * each other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/persistence/version.h"
#include "jolvoserver/platform/os_files.h"
#include "port/sim/builder.h"

namespace {

using Store = ::JolvoConfig;

// A layout 2 or 3 file without a UUID: the upgrade's save writes one, and the next start keeps it.
TEST(ConfigUpgradeUuid, AnUpgradedFileWithoutAUuidIsSavedWithOne) {
  sim::TestMachine machine{sim::MachineBuilder()};
  const std::string conf = machine.host_path(config_file_path());
  // This stand-alone lookup fails for any guid, so loading does not depend on real devices.
  const ConfigRules rules{.devpath_lookup = [](const std::string&, std::string&, bool) { return -2; }};
  for (uint32_t layout : {2u, 3u}) {
    SCOPED_TRACE(layout);
    jvapi::JolvoConfig old;
    old.set_config_ver(layout);
    old.set_jolvo_ver(static_cast<uint64_t>(parse_running_version()));
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << old.SerializeAsString();
    auto first = Store::load(config_file_path(), rules);
    ASSERT_TRUE(first);
    const uint64_t low = first->message().uuid_low(), high = first->message().uuid_high();
    // The bound also rules out zero, the value an unset half reads as.
    EXPECT_GE(low, 1ull << 61);
    EXPECT_GE(high, 1ull << 61);
    // Reading the file directly proves that load itself saved the UUID.
    std::stringstream file;
    file << std::ifstream(conf, std::ios::binary).rdbuf();
    jvapi::JolvoConfig saved;
    ASSERT_TRUE(saved.ParseFromString(file.str()));
    EXPECT_EQ(saved.uuid_low(), low);
    EXPECT_EQ(saved.uuid_high(), high);
    auto second = Store::load(config_file_path(), rules);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message().uuid_low(), low);
    EXPECT_EQ(second->message().uuid_high(), high);
  }
}

}  // namespace

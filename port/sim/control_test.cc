#include "port/sim/control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "port/sim/builder.h"
#include "port/sim/machine.h"

namespace {

TEST(ControlTest, ServesVerbsOfModulesWhileTheMachineIsLive) {
  sim::TestMachine m;
  EXPECT_THROW(sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "status"}}), std::runtime_error);
  sim::Machine::get().serve();  // the owner serves the channel at once
  EXPECT_TRUE(sim::control_serving());
  auto r = sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "status"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["result"]["running_grids"], 0);
  r = sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "fail-pd"}, {"pd", 40}, {"state", 3}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_NE(r["error"].get<std::string>().find("pd"), std::string::npos);
  r = sim::control_request(m.folder(), {{"module", "nothing"}, {"verb", "x"}});
  EXPECT_FALSE(r["ok"].get<bool>());
  sim::Machine::release();
  EXPECT_FALSE(std::filesystem::exists(m.folder() + "/control.sock"));
}

}  // namespace

/*
 * Talks to a live test machine through its control socket and checks what comes back. The tests
 * make a TestMachine, call serve() so that the channel exists, send requests with
 * control_request() to the machine's folder and end with Machine::release(). A refused request
 * comes back as a reply with "ok" false and an "error" text; an exception means that nobody serves
 * the folder.
 */
#include "port/sim/control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "port/sim/builder.h"
#include "port/sim/machine.h"

namespace {

TEST(ControlTest, ServesVerbsOfModulesWhileTheMachineIsLive) {
  sim::TestMachine m;
  // Nobody serves the folder before serve(), so the call throws instead of returning a reply with
  // "ok" false.
  EXPECT_THROW(sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "status"}}), std::runtime_error);
  sim::Machine::get().serve();  // the owner serves the channel at once
  EXPECT_TRUE(sim::control_serving());
  auto r = sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "status"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["result"]["running_grids"], 0);
  // Drive 40 is outside 0 to 31. The refusal must name the key "pd", so that the sender knows
  // which argument to correct.
  r = sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "fail-pd"}, {"pd", 40}, {"state", 3}});
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_NE(r["error"].get<std::string>().find("pd"), std::string::npos);
  r = sim::control_request(m.folder(), {{"module", "nothing"}, {"verb", "x"}});
  EXPECT_FALSE(r["ok"].get<bool>());
  sim::Machine::release();
  EXPECT_FALSE(std::filesystem::exists(m.folder() + "/control.sock"));
}

// Numbers of live verbs are integers within the type of what they set: nothing wraps into
// another value (a code of 0 is the wildcard, event 1 a drive removal).
TEST(ControlTest, LiveVerbsRefuseNumbersOutsideTheirType) {
  sim::TestMachine m;
  sim::Machine::get().serve();
  // The error is searched for as a substring, so "from 0 to" leaves the upper limit open. 1e30,
  // 1e9 and 1.5 are floating-point JSON numbers and fail before a range is compared. 4294967297
  // would become 1 in 32 bits, and 4294967296 would become 0.
  struct Case {
    sim::json request;
    std::string error;  // part of the refusal
  } cases[] = {
      {{{"module", "faults"}, {"verb", "add"}, {"code", 1e30}}, "code must be an integer from 0 to 4294967295"},
      {{{"module", "faults"}, {"verb", "add"}, {"code", -1}}, "code must be an integer from 0 to 4294967295"},
      {{{"module", "faults"}, {"verb", "add"}, {"nth", 0}}, "nth must be an integer from 1 to 4294967295"},
      {{{"module", "faults"}, {"verb", "add"}, {"fn", 3}}, "fn must be a text"},
      {{{"module", "kernel_driver"}, {"verb", "event"}, {"code", 4294967297u}}, "code must be an integer from 0 to 4294967295"},
      {{{"module", "kernel_driver"}, {"verb", "event"}, {"code", 1.5}}, "code must be an integer from 0 to 4294967295"},
      {{{"module", "gpu"}, {"verb", "speed"}, {"blocks_per_second", -5}}, "blocks_per_second must be an integer from 0 to"},
      {{{"module", "gpu"}, {"verb", "fail-pd"}, {"pd", 40}, {"state", 3}}, "pd must be an integer from 0 to 31"},
      {{{"module", "gpu"}, {"verb", "cc-events"}, {"dg", 0}, {"events", {1, -2}}}, "events[1] must be an integer from 0 to"},
      {{{"module", "pci_space"}, {"verb", "read"}, {"bdf", "0000:5d:02.0"}, {"length", 1e9}}, "length must be an integer from 0 to 4096"},
      {{{"module", "services"}, {"verb", "control"}, {"code", 4294967296u}}, "code must be an integer from 0 to 4294967295"},
      {{{"module", "faults"}, {"verb", "release"}, {"id", 9999}}, "fault rule 9999 not found"},
      {{{"module", "faults"}, {"verb", "clear"}, {"id", 9999}}, "fault rule 9999 not found"},
      {{{"module", "opal"}, {"verb", "lock"}}, "lock needs id=ID"},
      // An idle device would never let the host see them.
      {{{"module", "gpu"}, {"verb", "dma-errors"}, {"pd", 1}, {"count", 2}}, "no GPU kernel runs"},
  };
  for (auto& c : cases) {
    auto r = sim::control_request(m.folder(), c.request);
    // The default of true makes a reply without "ok" fail here, where it would otherwise pass for
    // a refusal.
    ASSERT_FALSE(r.value("ok", true)) << c.request.dump();
    EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << c.request.dump() << ": " << r.dump();
  }
  auto statuses = sim::control_request(m.folder(), {{"module", "faults"}, {"verb", "status"}});
  EXPECT_EQ(statuses["result"].size(), 0u) << statuses.dump();  // no refused rule was added
  // A value within the range still gets through after the refusals, and reading it back shows that
  // the verb set it.
  auto r = sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "speed"}, {"blocks_per_second", 5}});
  EXPECT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(sim::control_request(m.folder(), {{"module", "gpu"}, {"verb", "status"}})["result"]["blocks_per_second"], 5);
  sim::Machine::release();
}

// Every module lists its verbs.
TEST(ControlTest, EveryModuleListsItsVerbs) {
  sim::TestMachine m;
  sim::Machine::get().serve();
  // A new module has to be added to this list by hand to be covered.
  for (const char* module : {"storage", "kernel_driver", "faults", "opal", "pci_space", "gpu", "services"}) {
    auto r = sim::control_request(m.folder(), {{"module", module}, {"verb", "help"}});
    ASSERT_TRUE(r.value("ok", false)) << module;
    ASSERT_TRUE(r["result"].is_array()) << module;
    EXPECT_GE(r["result"].size(), 2u) << module << ": " << r.dump();
    // Catches a module that answers "help" successfully but with a text saying that it has no
    // verbs.
    EXPECT_EQ(r["result"].dump().find("lists no verbs"), std::string::npos) << module;
  }
  sim::Machine::release();
}

}  // namespace

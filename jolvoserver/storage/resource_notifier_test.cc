/*
 * Exercises the notifier with two listeners: one logs each batch it receives, the other sleeps
 * during delivery so that a removal can overlap a push. The notifier stores bare pointers to
 * listeners on the test's stack, so each test deregisters them before returning. The last test
 * needs no notifier and checks the name lookup against literal numbers.
 */
#include "jolvoserver/storage/resource_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using jvapi::JOLVO_CC;
using jvapi::JOLVO_DG;
using jvapi::JOLVO_PD;

// Keeps each push as a list of its own, so a comparison covers both how many pushes arrived and
// the order of kinds inside each.
class Recorder : public ResourceUpdateListener {
 public:
  void on_resource_change(const jvapi::ResourceChangeInfo& info) override {
    std::vector<int> t(info.types().begin(), info.types().end());
    received.push_back(t);
  }
  void cancel_call() override {}
  std::vector<std::vector<int>> received;
};

class NotifierTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no pending kinds or listeners carry
  // over.
  std::shared_ptr<ResourceUpdateNotifier> n = std::make_shared<ResourceUpdateNotifier>();
};

TEST_F(NotifierTest, CoalescesKindsInAscendingOrderAndSendsOnce) {
  Recorder a, b;
  n->add_listener(&a);
  n->add_listener(&b);
  // Five notes of JOLVO_PD, JOLVO_DG and JOLVO_CC shrink to the three values 0, 1 and 8.
  for (int i = 0; i < 3; ++i) n->notify({JOLVO_PD});
  n->notify({JOLVO_DG, JOLVO_PD});
  n->notify({JOLVO_CC});
  n->push();
  // Nothing is pending by now, so a second entry in either recorder would mean the first push did
  // not clear the set.
  n->push();
  std::vector<std::vector<int>> want{{JOLVO_PD, JOLVO_DG, JOLVO_CC}};
  EXPECT_EQ(a.received, want);
  EXPECT_EQ(b.received, want);
  n->remove_listener(&a);
  n->remove_listener(&b);
}

TEST_F(NotifierTest, KindsNotedWithoutListenersAreDroppedAtPush) {
  n->notify({JOLVO_PD});
  n->push();
  Recorder a;
  n->add_listener(&a);
  n->push();
  EXPECT_TRUE(a.received.empty());
  n->notify({JOLVO_DG});
  n->push();
  EXPECT_EQ(a.received, (std::vector<std::vector<int>>{{JOLVO_DG}}));
  n->remove_listener(&a);
}

TEST_F(NotifierTest, RegistrationIsASetAndRemovalEndsDelivery) {
  Recorder a, late;
  n->notify({JOLVO_PD});
  n->add_listener(&a);
  // The single removal below must undo both registrations; a list in place of the set would still
  // deliver to this listener.
  n->add_listener(&a);
  n->add_listener(&late);
  n->remove_listener(&a);
  n->remove_listener(&a);  // not registered any more: nothing happens
  n->push();
  EXPECT_TRUE(a.received.empty());
  EXPECT_EQ(late.received.size(), 1u);
  n->remove_listener(&late);
}

// A listener whose delivery takes a while: removal waits for the push that is delivering to it,
// and after remove_listener returns it is never called again.
class SlowListener : public ResourceUpdateListener {
 public:
  void on_resource_change(const jvapi::ResourceChangeInfo&) override {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++calls;
    inside = false;
  }
  void cancel_call() override {}
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
};

TEST_F(NotifierTest, RemovalDuringAPushWaitsForItsDelivery) {
  SlowListener slow;
  n->add_listener(&slow);
  n->notify({JOLVO_PD});
  std::thread pusher([&] { n->push(); });
  while (!slow.inside) std::this_thread::yield();
  // The pusher is asleep inside the delivery and holds the mutex, so this call blocks until the
  // count is 1 and the flag is false again.
  n->remove_listener(&slow);
  EXPECT_FALSE(slow.inside);
  EXPECT_EQ(slow.calls, 1);
  pusher.join();
  n->notify({JOLVO_PD});
  n->push();
  EXPECT_EQ(slow.calls, 1);
}

TEST(ResourceTypeName, KnownKindsAndUnknownValues) {
  struct Row {
    int type;
    const char* name;
  } rows[] = {{0, "JOLVO_PD"}, {1, "JOLVO_DG"}, {2, "JOLVO_VD"}, {3, "JOLVO_CX"}, {4, "JOLVO_ET"},
              {5, "JOLVO_RT"}, {6, "JOLVO_ND"}, {7, "JOLVO_SD"}, {8, "JOLVO_CC"}, {10, "SERVICE_STATUS"}};
  for (auto& r : rows) EXPECT_EQ(ResourceUpdateNotifier::resource_type_name(r.type), r.name) << r.type;
  // 9 is the gap between JOLVO_CC at 8 and SERVICE_STATUS at 10; 11 and -1 lie just outside the
  // known values.
  for (int bad : {9, 11, -1}) {
    try {
      ResourceUpdateNotifier::resource_type_name(bad);
      ADD_FAILURE() << bad << " did not throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unknown ResourceType.");
    }
  }
}

}  // namespace

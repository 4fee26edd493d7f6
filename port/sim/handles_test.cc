/*
 * Checks the handle table through its public calls, using a stub object whose description tells
 * which object a handle leads to. One test has threads add, find and close handles at once, then
 * checks the surviving values and the open count against a starting figure, since the process may
 * hold other handles. The other checks listing order and inheritable marks from a single thread.
 * Both close the handles they added.
 */
#include "port/sim/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class Named : public sim::Object {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string describe() const override { return name_; }

 private:
  std::string name_;
};

// Threads opening and closing handles at once get distinct values that name their own objects.
TEST(SimHandlesTest, ConcurrentOpenFindCloseKeepEachHandleItsObject) {
  const size_t before = sim::open_handle_count();
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<os::Handle>> kept(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string name = std::to_string(t) + "/" + std::to_string(i);
        os::Handle h = sim::add_handle(std::make_shared<Named>(name));
        auto found = sim::find_handle(h);
        if (!found || found->describe() != name) ++wrong;
        // Odd values of i stay open, 250 per thread; each thread appends to its own vector, so no
        // lock is needed.
        if (i % 2) kept[t].push_back(h);
        else if (!sim::close_handle(h) || sim::find_handle(h)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<os::Handle> all;
  for (auto& list : kept) all.insert(list.begin(), list.end());
  // 8 x 500 / 2 = 2000 handles remain; a value given out twice would make the set smaller.
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach / 2);
  EXPECT_EQ(sim::open_handle_count(), before + all.size());
  for (os::Handle h : all) EXPECT_TRUE(sim::close_handle(h));
  // Values are not reused, so a second close must fail.
  EXPECT_FALSE(sim::close_handle(*all.begin()));
  EXPECT_EQ(sim::open_handle_count(), before);
}

// Listings merge every part of the table in handle order; a closed handle loses its mark.
TEST(SimHandlesTest, ListingsAreInHandleOrderAndMarksGoWithTheHandle) {
  std::vector<os::Handle> hs;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    hs.push_back(sim::add_handle(std::make_shared<Named>("n" + n)));
  }
  auto lines = sim::open_handle_descriptions();
  std::vector<size_t> places;
  for (int i = 0; i < 40; ++i) {
    // Matching both brackets keeps n1 from being found in n11, and searching by text allows for
    // other open handles in the list.
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.ends_with("(n" + std::to_string(i) + ")"); });
    ASSERT_NE(it, lines.end()) << i;
    places.push_back(static_cast<size_t>(it - lines.begin()));
  }
  EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));

  ASSERT_TRUE(sim::set_handle_inheritable(hs[3], true));
  ASSERT_TRUE(sim::set_handle_inheritable(hs[1], true));
  bool inheritable = false;
  ASSERT_TRUE(sim::handle_inheritable(hs[3], &inheritable));
  EXPECT_TRUE(inheritable);
  // The variable still holds true from hs[3], so this shows that an unmarked handle writes false.
  ASSERT_TRUE(sim::handle_inheritable(hs[2], &inheritable));
  EXPECT_FALSE(inheritable);
  auto marked = sim::inheritable_handles();
  ASSERT_EQ(marked.size(), 2u);
  // hs[3] was marked first, yet the lower value hs[1] must be listed first.
  EXPECT_EQ(marked[0].first, hs[1]);
  EXPECT_EQ(marked[1].first, hs[3]);
  EXPECT_EQ(marked[1].second->describe(), "n3");

  ASSERT_TRUE(sim::close_handle(hs[3]));
  EXPECT_FALSE(sim::set_handle_inheritable(hs[3], true));
  EXPECT_FALSE(sim::handle_inheritable(hs[3], &inheritable));
  marked = sim::inheritable_handles();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].first, hs[1]);
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i == 3) continue;
    EXPECT_TRUE(sim::close_handle(hs[i]));
  }
  EXPECT_TRUE(sim::inheritable_handles().empty());
}

}  // namespace

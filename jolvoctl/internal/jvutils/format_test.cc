#include "jolvoctl/internal/jvutils/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

namespace jolvoctl::jvutils {
namespace {

class ZoneTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

std::string cached(LocalTimeTexts& texts, int64_t epoch) {
  std::string s = "x";
  texts.Append(s, epoch);
  return s.substr(1);
}

// The texts of many times, hour by hour from the zone's offset, read as the zone itself writes
// them: across DST changes, half-hour and 45-minute offsets, and leap seconds.
TEST_F(ZoneTest, LocalTimesOfManyEventsReadAsEachOnItsOwn) {
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "America/St_Johns", "Australia/Lord_Howe",
                           "Asia/Kathmandu", "Europe/Dublin", "Africa/Casablanca", "right/UTC"}) {
    SCOPED_TRACE(zone);
    use_zone(zone);
    LocalTimeTexts texts;
    int wrong = 0;
    auto check = [&](int64_t t) {
      if (cached(texts, t) != LocalTimeText(t) && wrong++ < 3) ADD_FAILURE() << t << ": " << cached(texts, t);
    };
    // Two years in steps; every second around each change of the zone's text.
    const int64_t from = 1672531200, to = from + 2 * 366 * 86400, step = 997;
    std::string before = LocalTimeText(from).substr(19);
    for (int64_t t = from; t < to; t += step) {
      check(t);
      std::string now = LocalTimeText(t).substr(19);
      if (now != before)
        for (int64_t s = t - step - 3600; s <= t + 3600; ++s) check(s);
      before = now;
    }
    // In no order: the hour looked up changes on almost every call.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) check(from + static_cast<int64_t>(random() % static_cast<uint64_t>(to - from)));
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(ZoneTest, EdgesOfTheRange) {
  use_zone("America/New_York");
  LocalTimeTexts texts;
  EXPECT_EQ(cached(texts, 0), "");
  for (int64_t t : {int64_t{1}, int64_t{-1}, int64_t{253402214400}, int64_t{253402300799}, int64_t{253402300800},
                    int64_t{-62135596800}})
    EXPECT_EQ(cached(texts, t), LocalTimeText(t)) << t;
  EXPECT_EQ(cached(texts, 1), "1969-12-31 19:00:01 -0500 EST");
}

}  // namespace
}  // namespace jolvoctl::jvutils

#include "jolvoserver/platform/driver_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A record laid out as the notification hub delivers it, exactly `data` long after the header, in
// a buffer of its own so that the address sanitizer sees any read past the end.
std::vector<uint8_t> record(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> r(os::kDevBroadcastHandleDataOffset + data.size());
  os::DevBroadcastHandle hdr{};
  hdr.dbch_size = static_cast<uint32_t>(r.size());
  hdr.dbch_devicetype = os::DBT_DEVTYP_HANDLE;
  hdr.dbch_eventguid = os::GUID_JOLVO_DRIVER_EVENT;
  hdr.dbch_nameoffset = -1;
  std::memcpy(r.data(), &hdr, os::kDevBroadcastHandleDataOffset);
  std::copy(data.begin(), data.end(), r.begin() + os::kDevBroadcastHandleDataOffset);
  return r;
}

std::vector<uint8_t> bytes(uint32_t code, const std::string& text) {
  std::vector<uint8_t> d(4 + text.size());
  std::memcpy(d.data(), &code, 4);
  std::copy(text.begin(), text.end(), d.begin() + 4);
  return d;
}

std::optional<DriverEvent> decode(const std::vector<uint8_t>& r) {
  return decode_driver_event(reinterpret_cast<const os::DevBroadcastHandle*>(r.data()));
}

TEST(DriverEventTest, ReadsCodeAndNqn) {
  struct Row {
    std::vector<uint8_t> data;
    uint32_t code;
    std::string nqn;
  } table[] = {
      {bytes(0, std::string("nqn.2014.08.org.nvmexpress:a\0", 29)), 0, "nqn.2014.08.org.nvmexpress:a"},
      {bytes(3, std::string("nqn.x\0junk\0", 11)), 3, "nqn.x"},   // stops at the first terminator
      {bytes(1, "nqn.unterminated"), 1, "nqn.unterminated"},      // stops at the record's end
      {bytes(4, ""), 4, ""},                                      // the code alone
      {bytes(0xFFFFFFFFu, std::string("\0", 1)), 0xFFFFFFFFu, ""},
  };
  for (auto& row : table) {
    auto r = record(row.data);
    auto event = decode(r);
    ASSERT_TRUE(event) << row.nqn;
    EXPECT_EQ(event->code, row.code);
    EXPECT_EQ(event->nqn, row.nqn);
  }
}

TEST(DriverEventTest, RefusesRecordTooShortForTheCode) {
  for (size_t n = 0; n < 4; ++n) EXPECT_FALSE(decode(record(std::vector<uint8_t>(n, 1)))) << n;
  // A size below the header itself.
  auto r = record(bytes(0, "nqn.a"));
  auto* hdr = reinterpret_cast<os::DevBroadcastHandle*>(r.data());
  hdr->dbch_size = 12;
  EXPECT_FALSE(decode(r));
  EXPECT_FALSE(decode_driver_event(nullptr));
}

TEST(DriverEventTest, SizeBoundsTheNqnNotTheBuffer) {
  // The buffer holds more than the record says: the NQN ends where dbch_size ends.
  auto r = record(bytes(2, "nqn.abcdef"));
  auto* hdr = reinterpret_cast<os::DevBroadcastHandle*>(r.data());
  hdr->dbch_size -= 6;
  auto event = decode(r);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->nqn, "nqn.");
}

}  // namespace

// The device's printf records and its consistency-check event list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/gpu/testing/log_capture.h"
#include "port/gpu/runtime.h"
#include "port/sim/builder.h"
#include "port/sim/faults.h"
#include "port/sim/gpu.h"

namespace {

// One 16-byte argument slot: `len` goes at byte 0 and the value at byte 8. An empty `text` means
// `value` is what gets written there.
struct Arg {
  uint32_t len;
  uint64_t value;
  std::string text;  // for %s: placed in the value slot
};

Arg num(uint64_t v) { return {8, v, {}}; }
// The float's bits go in unchanged with length 4, where f64() passes 8; the "float 4" and "double
// 8" rows check that both sizes print correctly.
Arg f32(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return {4, bits, {}};
}
Arg f64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return {8, bits, {}};
}
// The length counts the terminator, so "cmd" gives 4. The terminator itself is not copied; it
// comes from the record's zero fill.
Arg str(const std::string& s) { return {static_cast<uint32_t>(s.size() + 1), 0, s}; }

// A cuPrintf record: header, argument slots, then the format behind its length word.
std::vector<uint8_t> record(const std::string& format, const std::vector<Arg>& args) {
  // The zero fill ends both the string arguments and the format, since neither copy below writes a
  // terminator.
  std::vector<uint8_t> r(256, 0);
  // The second word is the format's offset, just behind the slots: two arguments give 8 + 32 = 40.
  // At most 15 arguments fit, as 16 would leave no room for the length word.
  uint16_t hdr[4] = {0xC811, static_cast<uint16_t>(8 + 16 * args.size()), 1, 2};
  std::memcpy(r.data(), hdr, 8);
  for (size_t i = 0; i < args.size(); ++i) {
    uint8_t* slot = r.data() + 8 + 16 * i;
    std::memcpy(slot, &args[i].len, 4);
    // Text is cut at the record's end, not at its slot's: more than 8 bytes run into the next
    // slot, which the next round of the loop then overwrites.
    if (args[i].text.empty()) std::memcpy(slot + 8, &args[i].value, 8);
    else std::memcpy(slot + 8, args[i].text.data(), std::min<size_t>(args[i].text.size(), 256 - (slot + 8 - r.data())));
  }
  uint64_t flen = format.size() + 1;
  size_t off = hdr[1];
  std::memcpy(r.data() + off, &flen, 8);
  std::memcpy(r.data() + off + 8, format.data(), std::min(format.size(), 256 - off - 8));
  return r;
}

// The text is returned even when formatting fails, because what was rendered before the bad
// conversion stays in front of the error message.
std::pair<bool, std::string> render(const std::vector<uint8_t>& r) {
  std::string out;
  bool ok = format_printf_record(r.data(), out);
  return {ok, out};
}

TEST(PrintfFormatTest, Goldens) {
  struct Case {
    const char* name;
    std::vector<uint8_t> rec;
    bool ok;
    std::string out;
  };
  // A rejected row still expects the text before its bad conversion: "a %d b" with length 257
  // gives "a " and the error, and the trailing " b" is gone. Integers print from their low 32
  // bits, so 0x100000005 gives 5, and length modifiers do not narrow them further: %hhx of 0x1ff
  // prints 1ff.
  const Case cases[] = {
      {"plain", record("no arguments\n", {}), true, "no arguments\n"},
      {"ints", record("b=%d t=%5u x=%#x o=%o c=%c\n", {num(7), num(42), num(255), num(8), num('A')}), true,
       "b=7 t=   42 x=0xff o=10 c=A\n"},
      {"low 32 bits", record("%u %d", {num(0x1'0000'0005ull), num(0xFFFFFFFFull)}), true, "5 -1"},
      {"float 4", record("%.2f", {f32(1.5f)}), true, "1.50"},
      {"double 8", record("%.3e %g", {f64(12345.678), f64(0.25)}), true, "1.235e+04 0.25"},
      {"string", record("[%s] [%-6s]", {str("cmd"), str("ab")}), true, "[cmd] [ab    ]"},
      {"percent", record("100%% of %d", {num(3)}), true, "100% of 3"},
      {"no conversion", record("tail %y", {}), true, "tail %y"},
      {"length 257", record("a %d b", {Arg{257, 1, {}}}), false, "a Corrupt printf buffer data - aborting\n"},
      // Hostile specifiers: nothing reaches the C formatter that would read what is not passed.
      {"star width", record("%*d", {num(5), num(6)}), false, "Corrupt printf buffer data - aborting\n"},
      {"length modifiers", record("%lld %hhx %zu", {num(0xFFFFFFFF00000009ull), num(0x1ff), num(3)}), true, "9 1ff 3"},
      {"n", record("x%n%d", {num(1), num(2)}), true, "x%n2"},
      {"pointer", record("%p", {num(0x1234)}), true, "0x1234"},
      {"huge width", record("%99999d", {num(1)}), false, "Corrupt printf buffer data - aborting\n"},
      {"positional", record("%1$d", {num(1)}), false, "Corrupt printf buffer data - aborting\n"},
      // Only flags, width, one precision, then the conversion, in that order.
      {"flags width precision", record("[%-+6.2f] [%#08x] [%.d]", {f64(1.5), num(255), num(4)}), true,
       "[+1.50 ] [0x0000ff] [4]"},
      {"second precision", record("%1.2.3d", {num(1)}), false, "Corrupt printf buffer data - aborting\n"},
      {"flag after width", record("%5-d", {num(1)}), false, "Corrupt printf buffer data - aborting\n"},
      {"long precision", record("%.1000f", {f64(1)}), false, "Corrupt printf buffer data - aborting\n"},
      {"modifier before width", record("%l5d", {num(1)}), false, "Corrupt printf buffer data - aborting\n"},
      {"odd percent", record("a %5.% b", {}), true, "a % b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ok, out] = render(c.rec);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.out);
  }
}

TEST(PrintfFormatTest, ReadsStopAtTheRecordsEnd) {
  // A string without a terminator runs to the record's end and no further.
  auto r = record("%s", {Arg{256, 0, {}}});
  // The slot's value starts at byte 8 + 8 = 16, so 240 bytes reach exactly to the record's end and
  // also cover the format that record() placed at byte 24.
  std::memset(r.data() + 16, 'z', 240);
  // This is the low byte of the little-endian format offset; the high byte is already 0, so one
  // write moves the format to 200.
  r[2] = 200;  // the format near the end, then unterminated up to byte 255
  // The stated length is more than the 48 bytes left from 208 to 255, so only the record's bound
  // can stop the read.
  uint64_t flen = 100;
  std::memcpy(r.data() + 200, &flen, 8);
  std::memcpy(r.data() + 208, "%s", 2);
  std::memset(r.data() + 210, 'q', 46);
  auto [ok, out] = render(r);
  EXPECT_TRUE(ok);
  // The slot's text runs into the format's length word (100 = 'd', then a zero byte); the
  // unterminated format ends with the record.
  EXPECT_EQ(out, std::string(184, 'z') + "d" + std::string(46, 'q'));
}

// A zeroed ring in simulated device memory and a stream to read it with. Slots a test does not
// fill hold zeros, which do not count as records.
class PrintfRingTest : public ::testing::Test {
 protected:
  sim::TestMachine machine;
  gpu::DevPtr ring = 0;
  gpu::Stream stream = nullptr;
  void SetUp() override {
    ASSERT_EQ(gpu::set_device(0), gpu::Success);
    ASSERT_EQ(gpu::malloc(&ring, kPrintfRingSize), gpu::Success);
    ASSERT_EQ(gpu::memset(ring, 0, kPrintfRingSize), gpu::Success);
    ASSERT_EQ(gpu::stream_create(&stream), gpu::Success);
  }
  // `index` counts records of 256 bytes, so record 255 is the last one before the ring's end.
  void put(size_t index, const std::vector<uint8_t>& rec) {
    ASSERT_TRUE(sim::gpusim::write_device(ring + 256 * index, rec.data(), 256));
  }
};

TEST_F(PrintfRingTest, ReadsWrapAndStopAtTheFirstNonRecord) {
  put(255, record("last %d\n", {num(255)}));
  put(0, record("first %d\n", {num(0)}));
  auto overflow = record("x", {});
  // A format offset of 0 marks an overflow: the record's own text "x" is not printed, but the
  // record counts as read and gives the overflow line.
  overflow[2] = overflow[3] = 0;
  put(1, overflow);
  std::vector<std::string> lines;
  uint64_t end = ring + kPrintfRingSize;
  // The range wraps over records 255, 0, 1 and 2. Record 2 is still zero, so the read stops there
  // with 3 although the range goes on.
  EXPECT_EQ(read_printf_records(ring, end, ring + 255 * 256, ring + 3 * 256, stream, lines), 3);
  EXPECT_EQ(lines, (std::vector<std::string>{"last 255\n", "first 0\n", "Printf buffer overflow\n"}));
  lines.clear();
  auto corrupt = record("bad %d", {Arg{300, 0, {}}});
  put(2, corrupt);
  put(3, record("never", {}));
  // The corrupt record adds its line but is not counted, and record 3 behind it is not read.
  EXPECT_EQ(read_printf_records(ring, end, ring + 2 * 256, ring + 5 * 256, stream, lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"bad Corrupt printf buffer data - aborting\n"}));
  // A format offset past the record ends the read.
  auto off = record("y", {});
  // The bytes 0 and 1 make 256, one past the last byte of the record. Unlike a corrupt argument,
  // this adds no line at all.
  off[2] = 0, off[3] = 1;  // 256
  put(4, off);
  lines.clear();
  EXPECT_EQ(read_printf_records(ring, end, ring + 4 * 256, ring + 6 * 256, stream, lines), 0);
  EXPECT_TRUE(lines.empty());
}

// Records of a full ring: record i says "rec i".
class WrappedRingTest : public PrintfRingTest {
 protected:
  void fill(size_t count) {
    for (size_t i = 0; i < count; ++i) put(i, record("rec %d\n", {num(i)}));
  }
};

// Both ends round down to a record's start: 64017 becomes 64000 and 1124 becomes 1024. Record 4 is
// filled too, so a count of 10 shows that the end is exclusive.
TEST_F(WrappedRingTest, AnUnalignedPositionIsTakenToItsRecord) {
  fill(256);
  std::vector<std::string> lines;
  uint64_t end = ring + kPrintfRingSize;
  // From the middle of record 250 round past the end up to (inside) record 4: 250..255, 0..3.
  EXPECT_EQ(read_printf_records(ring, end, ring + 250 * 256 + 17, ring + 4 * 256 + 100, stream, lines), 10);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "rec 250\n");
  EXPECT_EQ(lines[5], "rec 255\n");
  EXPECT_EQ(lines.back(), "rec 3\n");
}

// A runner that has not run has no ring.
TEST(AssertInfoTest, WithoutARingTheReadIsRefused) {
  sim::TestMachine m;
  LogCapture log;
  ASSERT_EQ(gpu::set_device(0), gpu::Success);
  std::condition_variable kick, done;
  // The queue-pair table alone is 2592 entries of 128 bytes, 324 KiB, so the object lives on the
  // heap. It is declared before the runner that is given a reference to it and so outlives it.
  auto tables = std::make_unique<DeviceTables>();
  GpuKernelRunner kernels({}, *tables, 64, kick, done);
  kernels.read_assert_info();
  EXPECT_TRUE(log.has("Failed to get assert info, 52")) << log.text();
  EXPECT_EQ(sim::gpusim::counters().streams, 0);
}


class EventListTest : public ::testing::Test {
 protected:
  sim::TestMachine machine;
  std::shared_ptr<GPUDevice> gpu;
  void SetUp() override {
    // FetchBounds ends with its fault still set, so faults are cleared before the device is
    // created.
    sim::faults().clear();
    gpu = GPUDevice::create(nullptr, 0);
    ASSERT_NE(gpu, nullptr);
  }
  // The whole list is filled whatever `n` is; only the count changes, so 8193 can be reported
  // without writing past the list. Entry 3 is bit 56 plus 3 * 4096 = 12288.
  void set_events(uint32_t n) {
    std::vector<uint64_t> list(kMaxCcEvents);
    for (uint32_t i = 0; i < kMaxCcEvents; ++i) list[i] = (uint64_t{i % 2} << 56) | (i * 4096ull);
    sim::gpusim::write_symbol(gpu::Symbol::cc_event_list, list.data(), list.size() * 8);
    sim::gpusim::write_symbol(gpu::Symbol::cc_event_nr, &n, 4);
  }
};

TEST_F(EventListTest, FetchBounds) {
  LogCapture log;
  // Junk start values: the 0 and the null expected below can then only come from the fetch.
  uint32_t count = 99;
  uint64_t* list = reinterpret_cast<uint64_t*>(1);
  set_events(0);
  EXPECT_EQ(fetch_event_list(gpu, count, list), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(log.text(), "");  // none waiting is not an error
  set_events(8192);
  ASSERT_EQ(fetch_event_list(gpu, count, list), 0);
  EXPECT_EQ(count, 8192u);
  // The list is the device object's own event buffer, not a separate allocation.
  EXPECT_EQ(list, gpu->event_buffer());
  EXPECT_EQ(list[8191], (uint64_t{1} << 56) | (8191 * 4096ull));
  set_events(8193);
  EXPECT_EQ(fetch_event_list(gpu, count, list), -5);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(log.has("Reported invalid event number: 8193"));
  EXPECT_EQ(sim::gpusim::counters().streams, 0);
  // The first copy passes and the second fails, so the error comes midway through a fetch; the
  // stream count must still return to 0.
  sim::faults().add({.fn = "gpu::memcpy_from_symbol_async", .nth = 2});
  set_events(3);
  EXPECT_EQ(fetch_event_list(gpu, count, list), -5);
  EXPECT_TRUE(log.has("Unable to zero out cc_event_list, "));
  EXPECT_EQ(sim::gpusim::counters().streams, 0);
}

TEST_F(EventListTest, Clear) {
  LogCapture log;
  set_events(10);
  EXPECT_EQ(clear_event_list(gpu, 8193), -22);
  EXPECT_TRUE(log.has("Invalid event number: 8193"));
  // The count's low byte still holds 10: the bound is checked before anything is cleared.
  EXPECT_EQ(sim::gpusim::symbol_bytes(gpu::Symbol::cc_event_nr)[0], 10);  // untouched
  ASSERT_EQ(clear_event_list(gpu, 10), 0);
  auto nr = sim::gpusim::symbol_bytes(gpu::Symbol::cc_event_nr);
  EXPECT_EQ(nr, std::vector<uint8_t>(4, 0));
  auto list = sim::gpusim::symbol_bytes(gpu::Symbol::cc_event_list);
  // Ten entries of 8 bytes are zeroed. Entry 10 holds 40960, so clearing too far would show at
  // once in the check that follows.
  EXPECT_EQ(std::count(list.begin(), list.begin() + 80, 0), 80);
  EXPECT_NE(std::count(list.begin() + 80, list.end(), 0), static_cast<long>(list.size() - 80));  // beyond: kept
}

TEST(DiagPoolsTest, CopiesThePoolsAtTheirOffsets) {
  sim::TestMachine m;
  ASSERT_EQ(gpu::set_device(0), gpu::Success);
  uint32_t used = 17;
  sim::gpusim::write_symbol(gpu::Symbol::raid_pool_used, &used, 4);
  uint8_t a = 0xA1, b = 0xB2;
  // The last argument is a byte offset inside the symbol. The buffer has the used count at 0 and
  // this pool from byte 8, so the mark lands at 4210695; the other pool's mark lands on the
  // buffer's last byte.
  sim::gpusim::write_symbol(gpu::Symbol::raid_cmd_pool, &a, 1, 4210687);
  sim::gpusim::write_symbol(gpu::Symbol::pjob_pool, &b, 1, 136314903);
  std::vector<uint8_t> buf(kDiagPoolsSize, 0xEE);
  ASSERT_EQ(copy_gpu_diag_pools(buf.data()), 0);
  uint32_t got;
  std::memcpy(&got, buf.data(), 4);
  EXPECT_EQ(got, 17u);
  EXPECT_EQ(buf[8 + 4210687], 0xA1);
  EXPECT_EQ(buf[kDiagPoolsSize - 1], 0xB2);
  // Matching by symbol name fails only the job pool's copy, wherever it comes in the order of
  // copies.
  sim::faults().add({.fn = "gpu::memcpy_from_symbol_async", .match = [](const sim::CallInfo& c) {
                       return c.path == "pjob_pool";
                     }});
  LogCapture log;
  EXPECT_EQ(copy_gpu_diag_pools(buf.data()), -1);
  EXPECT_TRUE(log.has("Failed to copy Parity Job pool, "));
  EXPECT_EQ(sim::gpusim::counters().streams, 0);
  // No fixture clears faults for this test, so it removes its own before later tests run.
  sim::faults().clear();
}

}  // namespace

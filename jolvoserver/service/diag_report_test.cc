/*
 * Checks compression, scrambling and naming on their own, then the whole assertion path on a
 * simulated machine. The fixture hands the service an IPC page that the tests own, so a test
 * raises an assertion by setting a flag and calls the handler directly. Results are read from the
 * log, the page and the report files, which are decoded back to the pool bytes.
 */
#include "jolvoserver/service/diag_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <new>

#include "jolvoserver/gpu/gpu_device.h"
#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/platform/testing/log_capture.h"
#include "jolvoserver/service/testing/diag_decoder.h"
#include "jolvoserver/service/testing/service_machine.h"

namespace {

namespace fs = std::filesystem;

TEST(CompressBuffer, RoundTripsAndEmptyInputIsAValidStream) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "pool " + std::to_string(i * 7919 % 1000) + ";";
  for (const std::string& input : {std::string(), std::string("x"), text}) {
    std::string packed = compress_buffer(reinterpret_cast<const uint8_t*>(input.data()), input.size(), -1);
    ASSERT_GE(packed.size(), 18u);  // gzip header and trailer
    // The gzip magic bytes, which a plain zlib stream would not have.
    EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x8b);
    std::string back;
    ASSERT_EQ(decode_gzip(packed, back), 0);
    EXPECT_EQ(back, input);
  }
  // Output that outgrows one step (incompressible input) is carried over into further steps.
  std::string noise(100000, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(noise.data());
  // Scrambling zeros leaves the bare key stream, which deflate cannot shrink: about 100000 bytes
  // of output against a step of 51024 needs a second round.
  scramble_report(p, noise.size(), 99);
  std::string back;
  ASSERT_EQ(decode_gzip(compress_buffer(p, noise.size(), 9), back), 0);
  EXPECT_EQ(back, noise);
}

TEST(CompressBuffer, RefusesHugeInputsAndBadLevels) {
  // The null pointer is harmless here because the length is checked before the buffer is used.
  EXPECT_THROW(compress_buffer(nullptr, 2000000001u, -1), std::length_error);
  uint8_t one = 1;
  // zlib accepts levels -1 to 9, so 42 already fails at deflateInit2.
  EXPECT_THROW(compress_buffer(&one, 1, 42), std::runtime_error);
}

TEST(ScrambleReport, DependsOnTheSeedAndUndoesItself) {
  // 37 is four key words and five bytes, so the shortened last word is covered too.
  std::string data(37, 'a'), copy = data;  // not a multiple of the key word
  auto* p = reinterpret_cast<uint8_t*>(data.data());
  scramble_report(p, data.size(), 1700000000);
  EXPECT_NE(data, copy);
  std::string other = copy;
  // Seeds one apart, as for reports a second apart, must still give different bytes.
  scramble_report(reinterpret_cast<uint8_t*>(other.data()), other.size(), 1700000001);
  EXPECT_NE(other, data);
  scramble_report(p, data.size(), 1700000000);
  EXPECT_EQ(data, copy);
}

// Installs a GPU device, page and tables into the service for each test. The page and tables go in
// as raw pointers and stay owned by the fixture, so they must be uninstalled before it is
// destroyed.
class DiagReportTest : public ServiceMachineTest {
 protected:
  std::shared_ptr<GPUDevice> gpu;
  std::unique_ptr<IPCPage> page = std::make_unique<IPCPage>();
  std::unique_ptr<DeviceTables> tables = std::make_unique<DeviceTables>();

  void SetUp() override {
    ServiceMachineTest::SetUp();
    gpu = GPUDevice::create(handle, 0);
    ASSERT_NE(gpu, nullptr);
    access().install(gpu, page.get(), tables.get());
  }
  void TearDown() override {
    // The factory is global and would otherwise carry over into later tests.
    set_diag_buffer_factory({});
    // Detaches the service from the page before the GPU device is released and the base class
    // tears down.
    access().install(nullptr, nullptr);
    gpu.reset();
    ServiceMachineTest::TearDown();
  }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    fs::path dir = machine.host_path(log_dir_path());
    // A missing log directory counts as no reports; directory_iterator would throw on it.
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("diagReport-", 0) == 0) out.push_back(e.path());
    return out;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(DiagReportTest, OneReportPerAssertionThatTheDecoderReadsBack) {
  uint32_t used = 17;
  uint8_t a = 0xA1, b = 0xB2;
  // Markers for the edges of the copy: the count is expected at offset 0, 0xA1 at 8 + 4210687 and
  // 0xB2 in the very last byte, so a shifted or truncated pool shows up.
  sim::gpusim::write_symbol(gpu::Symbol::raid_pool_used, &used, 4);
  sim::gpusim::write_symbol(gpu::Symbol::raid_cmd_pool, &a, 1, 4210687);
  sim::gpusim::write_symbol(gpu::Symbol::pjob_pool, &b, 1, 136314903);

  service->handle_gpu_assertion();  // nothing asserted
  EXPECT_TRUE(reports().empty());
  // With no assertion the handler returns before marking, leaving the page ready for a real one.
  EXPECT_EQ(page->assert_handled, 0);

  LogCapture log;
  page->gpu_asserted = 1;
  // The two clock readings bracket the handler's own, so the stamp can be checked without knowing
  // its exact second.
  uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  service->handle_gpu_assertion();
  uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_EQ(page->assert_handled, 1);
  EXPECT_TRUE(log.has("error GPU assertion occured"));
  EXPECT_TRUE(log.has("info Generating diagnostic report..."));
  auto files = reports();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(log.has("info", "Diagnostic report created: " + log_dir_path() + files[0].filename().string()));

  uint64_t stamp = 0;
  std::string pools;
  ASSERT_EQ(decode_diag_report(slurp(files[0]), stamp, pools), 0);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(files[0].filename().string(), diag_report_name(stamp));
  ASSERT_EQ(pools.size(), kDiagPoolsSize);
  uint32_t got;
  std::memcpy(&got, pools.data(), 4);
  EXPECT_EQ(got, 17u);
  EXPECT_EQ(static_cast<uint8_t>(pools[8 + 4210687]), 0xA1);
  EXPECT_EQ(static_cast<uint8_t>(pools[kDiagPoolsSize - 1]), 0xB2);

  // Handled: later cycles leave it alone.
  service->handle_gpu_assertion();
  // gpu_asserted is still 1 here; assert_handled alone holds back a second report.
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(DiagReportTest, ReportNameIsTheLocalTimeOfTheHeaderStamp) {
  std::time_t t = 1700000000;
  std::tm local{};
  localtime_r(&t, &local);
  char want[40];
  std::strftime(want, sizeof want, "diagReport-%Y%m%d-%H%M%S", &local);
  EXPECT_EQ(diag_report_name(1700000000), want);
  // Compares lengths only, because the digits depend on the local time zone; the text shown is the
  // UTC time of that stamp.
  EXPECT_EQ(diag_report_name(1700000000).size(), std::string("diagReport-20231114-221320").size());
}

// Covers a failure inside the pool copy and an exception thrown before it; both must end with the
// assertion marked, so the worker does not repeat it.
TEST_F(DiagReportTest, FailuresLeaveNoFileButMarkTheAssertionHandled) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } const cases[] = {
      {"pool copy fails", [] { sim::faults().add({.fn = "gpu::memcpy_from_symbol_async"}); }},
      {"pool buffer cannot be had",
       [] { set_diag_buffer_factory([](size_t) -> std::unique_ptr<uint8_t[]> { throw std::bad_alloc(); }); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    page->gpu_asserted = 1;
    // The previous case left this at 1, which would make the handler return at once.
    page->assert_handled = 0;
    c.arrange();
    LogCapture log;
    service->handle_gpu_assertion();
    EXPECT_TRUE(log.has("error Failed to get diag report"));
    EXPECT_EQ(page->assert_handled, 1);
    EXPECT_TRUE(reports().empty());
    // Removes this case's fault and factory, so the next one fails only for its own reason.
    sim::faults().clear();
    set_diag_buffer_factory({});
  }
}

}  // namespace

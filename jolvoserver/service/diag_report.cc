/*
 * Turns an assertion flagged in the IPC page into one report file. The pool copy is compressed
 * first and scrambled afterwards, since bytes mixed with a key stream no longer compress. A single
 * time stamp serves as file header, scramble seed and file name, so a report can be decoded from
 * its own contents.
 */
#include "jolvoserver/service/diag_report.h"

#include <zlib.h>

#include <ctime>
#include <mutex>
#include <stdexcept>

#include "jolvoserver/gpu/kernel_launch.h"
#include "jolvoserver/platform/log.h"
#include "jolvoserver/platform/os_files.h"
#include "jolvoserver/service/service.h"

namespace {

std::mutex g_factory_mutex;
DiagBufferFactory g_factory;

std::unique_ptr<uint8_t[]> make_diag_buffer(size_t size) {
  // Copied under the lock but called outside it, so a factory that is slow, throws or replaces
  // itself does not hold the mutex.
  DiagBufferFactory factory;
  {
    std::lock_guard lock(g_factory_mutex);
    factory = g_factory;
  }
  if (factory) return factory(size);
  return std::make_unique<uint8_t[]>(size);  // value-initialised: zeroed
}

// Advances `state` in place, so successive calls yield successive key words; a decoder needs these
// exact constants.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void set_diag_buffer_factory(DiagBufferFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_factory = std::move(factory);
}

std::string compress_buffer(const uint8_t* buffer, size_t length, int level) {
  if (length > 2000000000u) throw std::length_error("size may use more memory than intended when decompressing");
  z_stream zs{};
  // Window bits 15 plus 16 makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate init failed");
  zs.next_in = const_cast<Bytef*>(buffer);
  zs.avail_in = static_cast<uInt>(length);
  // The 1024 keeps the step above zero for empty input; 100000 bytes give 51024 per round.
  const size_t step = length / 2 + 1024;
  std::string out;
  int rc = Z_OK;
  try {
    do {
      size_t have = out.size();
      out.resize(have + step);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      zs.avail_out = static_cast<uInt>(step);
      rc = deflate(&zs, Z_FINISH);
      // Cuts the string back to what was written; a completely filled step means more output may
      // be waiting, so the loop goes round again.
      out.resize(have + (step - zs.avail_out));
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    } while (zs.avail_out == 0);
  } catch (...) {
    deflateEnd(&zs);
    throw;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

void scramble_report(uint8_t* buffer, size_t length, uint64_t seed) {
  uint64_t state = seed;
  for (size_t i = 0; i < length; i += 8) {
    uint64_t key = splitmix64(state);
    // Takes the key word low byte first, whatever the host's byte order; 37 bytes use four whole
    // words and five bytes of a fifth.
    for (size_t k = 0; k < 8 && i + k < length; ++k) buffer[i + k] ^= static_cast<uint8_t>(key >> (8 * k));
  }
}

std::string diag_report_name(uint64_t stamp) {
  std::time_t t = static_cast<std::time_t>(stamp);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string("diagReport-") + text;
}

void JolvoService::handle_gpu_assertion() {
  if (!ipc || ipc_load(ipc->gpu_asserted) == 0 || ipc_load(ipc->assert_handled) != 0) return;
  auto log = jolvo_log();
  uint64_t stamp = static_cast<uint64_t>(std::time(nullptr));
  log->error("GPU assertion occured");
  kernel_runner->read_assert_info();
  log->info("Generating diagnostic report...");
  // About 140 MB of copy plus the compressed output: on a tight machine these throw, and this
  // runs on the worker, which must live on.
  try {
    auto pools = make_diag_buffer(kDiagPoolsSize);
    if (copy_gpu_diag_pools(pools.get()) != 0) {
      log->error("Failed to get diag report");
    } else {
      std::string packed = compress_buffer(pools.get(), kDiagPoolsSize, -1);
      // Frees the large copy before the file content is built, to lower peak memory.
      pools.reset();
      scramble_report(reinterpret_cast<uint8_t*>(packed.data()), packed.size(), stamp);
      std::string content(8, '\0');
      // Low byte first: 1700000000 (0x6553F100) starts 00 F1 53 65.
      for (int i = 0; i < 8; ++i) content[i] = static_cast<char>(stamp >> (8 * i));
      content += packed;
      std::string path = log_dir_path() + diag_report_name(stamp);
      write_file_content(path, content);
      log->info("Diagnostic report created: {}", path);
    }
  } catch (const std::exception& e) {
    log->error("Failed to get diag report");
    log->debug("diag report: {}", e.what());
  }
  // Reached after a caught failure too; otherwise each later call would try the same report again.
  ipc_store(ipc->assert_handled, 1);
}

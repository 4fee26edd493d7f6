// A drive's metadata area: the 4096-byte header and the configuration copy behind it. The check
// gives the verdict a reader written from the layout gives (with and without a UUID to match); a
// header built from any fields and copy checks as valid and decodes to them; a valid header whose
// copy checks is the one the builder makes of its fields and that copy.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz/fuzz_machine.h"
#include "fuzz/meta_reference.h"
#include "metadata/meta_header.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "meta header: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::use_machine();
  MetaHeaderBytes header{};
  std::memcpy(header.data(), data, std::min<size_t>(size, header.size()));
  const std::span<const uint8_t> copy =
      size > header.size() ? std::span<const uint8_t>(data + header.size(), size - header.size())
                           : std::span<const uint8_t>();
  const JolvoMetaHeader fields = decode_meta_header(header);
  const MetaHeaderCheck check = check_meta_header(header, fields.UuidLow, fields.UuidHigh);
  const fuzz::ReferenceHeader reference = fuzz::reference_header(header);
  if (check.verdict != reference.verdict) fail("the check's verdict is not the layout's");
  if (meta_uuid_text(fields) != fuzz::reference_uuid_text(header)) fail("the UUID text is not bytes 40-55");
  if (check_meta_header(header).verdict != reference.verdict) fail("the UUID-free check's verdict is not the layout's");
  if (check.verdict == MetaHeaderVerdict::old_format && check.old_format_length != reference.copy_length)
    fail("an old-format header's length is not bytes 16-23");
  if (check_meta_header(header, ~fields.UuidLow, fields.UuidHigh).verdict !=
      fuzz::reference_header(header, std::pair{~fields.UuidLow, fields.UuidHigh}).verdict)
    fail("another UUID is not told apart");
  if (check.verdict == MetaHeaderVerdict::valid &&
      check_meta_config(check.header, copy) != fuzz::reference_copy_ok(reference, copy))
    fail("the copy's check is not the layout's");
  if (check.verdict == MetaHeaderVerdict::valid && check_meta_config(check.header, copy)) {
    const MetaHeaderBytes rebuilt = build_meta_header(fields.UuidLow, fields.UuidHigh, fields.Timestamp, copy);
    if (!std::equal(rebuilt.begin(), rebuilt.begin() + 68, header.begin())) fail("a valid header is not rebuilt");
  }

  // Built from the input's fields over the input's copy.
  const MetaHeaderBytes built = build_meta_header(fields.UuidLow, fields.UuidHigh, fields.Timestamp, copy);
  const MetaHeaderCheck back = check_meta_header(built, fields.UuidLow, fields.UuidHigh);
  if (back.verdict != MetaHeaderVerdict::valid) fail("a built header does not check");
  const fuzz::ReferenceHeader layout = fuzz::reference_header(built, std::pair{fields.UuidLow, fields.UuidHigh});
  if (!fuzz::reference_copy_ok(layout, copy)) fail("a built header is not valid by the layout");
  if (!check_meta_config(back.header, copy)) fail("a built header does not take its copy");
  if (back.header.Timestamp != fields.Timestamp || back.header.UuidLow != fields.UuidLow ||
      back.header.UuidHigh != fields.UuidHigh || back.header.Version != kMetaHeaderVersion ||
      meta_uuid_text(back.header) != meta_uuid_text(fields))
    fail("a built header decodes to other fields");
  if (!std::all_of(built.begin() + 68, built.end(), [](uint8_t b) { return b == 0; }))
    fail("a built header's reserved bytes are not zero");
  return 0;
}

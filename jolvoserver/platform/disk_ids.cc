// The pure parts of disk identification: text conversion, the replies of the storage property
// queries and the virtual-drive identifier rules.
#include <cstdio>
#include <cstring>

#include "jolvoserver/platform/disks.h"
#include "jolvoserver/platform/byte_fields.h"
#include "jolvoserver/platform/log.h"
#include "schema/jvapi_text.h"
#include "port/os/text.h"
#include "jolvoserver/platform/errors.h"

namespace {

// Counts the terminator, so an identifier may have at most 255 characters.
constexpr size_t kWwidBuffer = 256;

std::string hex_upper(std::span<const uint8_t> bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02hhX", b);
    out += two;
  }
  return out;
}

// Raw identifier text ends at its first zero byte.
std::string raw_text(std::span<const uint8_t> bytes) {
  // The length is bounded by the span, so text without a zero byte ends with the field.
  const char* p = reinterpret_cast<const char*>(bytes.data());
  return std::string(p, strnlen(p, bytes.size()));
}

}  // namespace

// Reads little-endian 16-bit units up to the first zero unit; an odd last byte is ignored.
std::u16string wide_of(const std::vector<uint8_t>& buffer) {
  std::u16string w;
  for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (!c) break;
    w.push_back(c);
  }
  return w;
}

// Gives no value when the query fails or the property is not a string. The buffer starts out
// zeroed, so wide_of finds an end after a shorter text.
std::optional<std::string> string_property(os::HDevInfo set, os::SpDevInfoData* device, const os::DevPropKey& key,
                                           uint32_t buffer_size) {
  std::vector<uint8_t> buffer(buffer_size, 0);
  uint32_t type = 0;
  if (!os::SetupDiGetDevicePropertyW(set, device, &key, &type, buffer.data(), buffer_size, nullptr, 0) ||
      type != os::DEVPROP_TYPE_STRING)
    return std::nullopt;
  return wstring_to_string(wide_of(buffer));
}

// Converts up to the first zero byte, whereas wstring_to_string passes on its whole view; text
// from a fixed buffer has to be cut before that, as wide_of does.
std::u16string string_to_wstring(std::string_view text, uint32_t) {
  return os::utf8_to_utf16(text.substr(0, strnlen(text.data(), text.size())));
}

std::string wstring_to_string(std::u16string_view text, uint32_t) { return os::utf16_to_utf8(text); }

bool is_interface_path(std::string_view path) { return path.size() >= 4 && path.substr(0, 4) == "\\\\?\\"; }

// Accepts three forms: equal texts; a wwid starting with 'i' that equals vd_id apart from the
// first character of each; and a wwid that equals vd_id after its first 12 characters. For the
// last form a 28-character wwid needs a 16-character vd_id.
bool match_vd_wwid(std::string_view wwid, std::string_view vd_id) {
  if (wwid == vd_id) return true;
  if (!wwid.empty() && wwid[0] == 'i' && !vd_id.empty() && wwid.substr(1) == vd_id.substr(1)) return true;
  return wwid.size() >= 12 && wwid.substr(12) == vd_id;
}

// Writes model only on success; on an error the caller's text is unchanged. The 20 bytes asked for
// cover the offset field, which takes bytes 16 to 19.
int parse_product_id(std::span<const uint8_t> reply, std::string& model) {
  auto log = jolvo_log();
  if (reply.size() < 20 || get32(reply, 0) != 40) {
    log->error("scsi_get_dev_model: data descriptor header not valid.");
    return kErrInvalid;
  }
  uint32_t offset = get32(reply, 16);
  if (offset == 0) {
    log->error("scsi_get_dev_model: no product id found");
    return kErrNotFound;
  }
  // The text must lie, with its terminator, inside what the device returned.
  if (offset >= reply.size() || !std::memchr(reply.data() + offset, 0, reply.size() - offset)) {
    log->error("scsi_get_dev_model: data descriptor header not valid.");
    return kErrInvalid;
  }
  // The search above found a zero byte inside the reply, so reading up to the terminator stays
  // within it.
  model = jvapi::valid_utf8(reinterpret_cast<const char*>(reply.data() + offset));
  return 0;
}

// Walks the list of identifiers and lets a later suitable one replace an earlier one. Type 1
// counts only until another type is taken, type 2 only until a type 3 is taken, while types 3 (of
// a valid size) and 8 replace whatever was there. With types 1, 3, 2 in that order the result is
// the "naa." text. Nothing is written to wwid unless one was taken.
int parse_device_wwid(std::span<const uint8_t> reply, std::string& wwid) {
  auto log = jolvo_log();
  if (reply.size() < 12 || get32(reply, 0) != 16) {
    log->error("scsi_get_dev_wwid: data descriptor header not valid.");
    return kErrInvalid;
  }
  uint32_t count = get32(reply, 8);
  if (count == 0) return kErrNotFound;
  std::string text;
  bool taken = false, only_t10 = true, naa_taken = false;
  // The entries begin after three 32-bit fields; each has a 16-byte header followed by its
  // identifier bytes.
  size_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 16 > reply.size()) break;  // the rest of the list was not received
    uint32_t type = get32(reply, at + 4);
    uint16_t size = get16(reply, at + 8);
    uint16_t next = get16(reply, at + 10);
    uint32_t association = get32(reply, at + 12);
    // An identifier that runs past the reply is not used, but the step to the next entry is still
    // tried.
    bool whole = at + 16 + size <= reply.size();
    if (whole && association == 0) {
      std::span<const uint8_t> id = reply.subspan(at + 16, size);
      std::string candidate;
      bool take = false;
      switch (type) {
        case 1:
          take = !taken || only_t10;
          candidate = "t10." + raw_text(id);
          break;
        case 2:
          take = !naa_taken && (size == 8 || size == 12 || size == 16);
          candidate = "eui." + hex_upper(id);
          break;
        case 3:
          take = size == 8 || size == 16;
          candidate = "naa." + hex_upper(id);
          break;
        case 8:
          take = true;
          candidate = raw_text(id);
          break;
        default:
          break;
      }
      // What does not fit the identifier buffer with its terminator is passed over.
      if (take && candidate.size() < kWwidBuffer) {
        // The flags change only when a candidate is really taken, so one that is too long does not
        // shut out later entries of a lower rank.
        text = candidate;
        taken = true;
        only_t10 = only_t10 && type == 1;
        naa_taken = naa_taken || type == 3;
      }
    }
    // A step below 16 would land inside the current header, and 0 would read the same entry again;
    // either this or a step past the reply ends the walk with what was found so far.
    if (next < 16 || at + next > reply.size()) break;
    at += next;
  }
  if (!taken) return kErrNotFound;
  wwid = jvapi::valid_utf8(text);
  return 0;
}

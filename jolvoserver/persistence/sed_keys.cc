// SED keys at rest: host-protected blobs as base64 text behind a marker. The earlier form (the key
// combined byte by byte with its GUID) is still read and converted at load.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <functional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "jolvoserver/persistence/jolvo_config.h"
#include "jolvoserver/platform/bugcheck.h"
#include "jolvoserver/platform/log.h"
#include "port/os/protect.h"
#include "port/os/types.h"
#include "jolvoserver/platform/errors.h"
#include "jvapi_text.h"


namespace {

constexpr std::string_view kProtectedMarker = "jvdp1:";

std::string base64(const std::string& bytes) {
  // Each started group of 3 bytes takes 4 characters, so 4 bytes give 8. The terminating NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool unbase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string bytes(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, pad is 2, and one byte
  // remains.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  bytes.resize(static_cast<size_t>(n) - pad);
  *out = std::move(bytes);
  return true;
}

bool is_protected(const std::string& value) { return value.starts_with(kProtectedMarker); }

// What a protected value holds behind its marker: base64, in ASCII, of the host's blob. Anything
// else is damage (a hand edit, a flipped byte) and unlocks nothing.
bool protected_text_sound(std::string_view value) {
  // The caller must have checked is_protected first, since substr throws on a value shorter than
  // the marker. Nothing behind the marker passes as sound.
  const std::string_view text = value.substr(kProtectedMarker.size());
  if (text.size() % 4 != 0) return false;
  size_t end = text.size();
  // Strips at most two trailing '='; a third one, or one in the middle, fails the alphabet check
  // below.
  for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) --end;
  for (size_t i = 0; i < end; ++i) {
    const char ch = text[i];
    const bool sound = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                       ch == '/';
    if (!sound) return false;
  }
  return true;
}

// The stored form of a key; empty optional when the host refuses to protect it.
std::optional<std::string> protect(const std::string& key) {
  std::string blob;
  if (!os::CryptProtectData(key, &blob)) return std::nullopt;
  return std::string(kProtectedMarker) + base64(blob);
}

}  // namespace

// XORs the value with the GUID read backwards and repeated: with GUID "AB", bytes 0, 1, 2 pair
// with 'B', 'A', 'B'. Applying it twice with the same GUID restores the input, so one function
// both reads and writes the earlier form. The early return for an empty GUID also avoids a modulo
// by zero.
std::string legacy_sed_xor(const std::string& value, const std::string& guid) {
  if (guid.empty()) return value;
  std::string out(value.size(), '\0');
  const size_t n = guid.size();
  for (size_t i = 0; i < value.size(); ++i) out[i] = static_cast<char>(value[i] ^ guid[n - 1 - (i % n)]);
  return out;
}

int JolvoConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
  // Protection comes before the map is touched, so a refusal leaves the key stored earlier in
  // place.
  auto stored = protect(key);
  if (!stored) {
    jolvo_log()->error("Failed to protect the SED key of {}: {}", guid, os::GetLastError());
    return kErrIo;
  }
  (*(*msg_.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = std::move(*stored);
  return 0;
}

// Returns an empty string both when no key is stored and when unwrapping fails; has_sed_key tells
// the two apart.
std::string JolvoConfig::get_sed_key(const std::string& guid, uint32_t range) const {
  auto g = msg_.sed_conf().key_map().find(guid);
  if (g == msg_.sed_conf().key_map().end()) return {};
  auto r = g->second.range_key().find(range);
  if (r == g->second.range_key().end()) return {};
  const std::string& value = r->second;
  if (!is_protected(value)) return legacy_sed_xor(value, guid);
  std::string blob, key;
  if (!unbase64(std::string_view(value).substr(kProtectedMarker.size()), &blob) ||
      !os::CryptUnprotectData(blob, &key)) {
    // A configuration protected on another host cannot be unwrapped here.
    jolvo_log()->error("Failed to unprotect the SED key of {} range {}", guid, range);
    return {};
  }
  return key;
}

// Tests presence only: a key that get_sed_key cannot unwrap on this host still counts.
bool JolvoConfig::has_sed_key(const std::string& guid, uint32_t range) const {
  auto g = msg_.sed_conf().key_map().find(guid);
  return g != msg_.sed_conf().key_map().end() && g->second.range_key().contains(range);
}

void JolvoConfig::remove_sed_key(const std::string& guid, uint32_t range) {
  auto& keys = *msg_.mutable_sed_conf()->mutable_key_map();
  auto g = keys.find(guid);
  if (g == keys.end()) return;
  g->second.mutable_range_key()->erase(range);
  // A GUID entry goes with its last range, so no empty entries stay in the map.
  if (g->second.range_key().empty()) keys.erase(g);
  // The running drive's copy of its key goes with it.
  if (range != 0) return;
  for (auto& [id, pd] : *msg_.mutable_pd_map_v3())
    if (pd.guid() == guid) pd.clear_sed_key();
}

int JolvoConfig::repair_texts() {
  // The keys are swapped out while the other texts are repaired. Earlier-form values are raw bytes
  // tied to the exact GUID bytes, so a plain text repair of either would change the key they
  // decode to.
  jvapi::SedConfig sed;
  sed.Swap(msg_.mutable_sed_conf());
  int fixed = jvapi::make_utf8_valid(msg_);
  auto& keys = *sed.mutable_key_map();
  // Names are gathered first because the repair erases and inserts entries, which must not happen
  // while iterating the map.
  std::vector<std::string> bad;
  for (const auto& [guid, unused] : keys)
    if (!jvapi::is_valid_utf8(guid)) bad.push_back(guid);
  for (const std::string& old_guid : bad) {
    const std::string guid = jvapi::valid_utf8(old_guid);
    jvapi::SedKey entry = std::move(keys.at(old_guid));
    keys.erase(old_guid);
    ++fixed;
    // The entry already under the repaired name wins. If two bad GUIDs repair to the same text,
    // the first handled is kept and the second dropped, though both count as fixed.
    if (keys.contains(guid)) {
      jolvo_log()->warn("SED keys of a GUID that reads {} once repaired are dropped: another GUID has it", guid);
      continue;
    }
    // Undoes the XOR with the old GUID and redoes it with the new one, so get_sed_key yields the
    // same key under the repaired name. Protected values do not depend on the GUID and move
    // unchanged.
    for (auto& [range, value] : *entry.mutable_range_key())
      if (!is_protected(value)) value = legacy_sed_xor(legacy_sed_xor(value, old_guid), guid);
    keys[guid] = std::move(entry);
  }
  sed.Swap(msg_.mutable_sed_conf());
  return fixed;
}

void JolvoConfig::convert_legacy_sed_keys() {
  // Holds copies of the GUIDs, since remove_sed_key erases from the maps being walked here and may
  // delete the entry that owns the name.
  std::vector<std::pair<std::string, uint32_t>> damaged;
  for (auto& [guid, sed] : *msg_.mutable_sed_conf()->mutable_key_map()) {
    for (auto& [range, value] : *sed.mutable_range_key()) {
      if (is_protected(value)) {
        if (!protected_text_sound(value)) damaged.emplace_back(guid, range);
        continue;
      }
      std::string key = legacy_sed_xor(value, guid);
      auto stored = protect(key);
      // The plain key is wiped before the result is checked, so the failure path clears it too.
      OPENSSL_cleanse(key.data(), key.size());
      if (!stored) {
        jolvo_log()->error("Failed to protect the SED key of {}: {}", guid, os::GetLastError());
        continue;  // kept in the earlier form, so it is not lost; every save tries again
      }
      value = std::move(*stored);
    }
  }
  // Kept, it would be written as it stands, and a text that is not UTF-8 makes the file and every
  // drive copy unreadable to a strict reader.
  for (const auto& [guid, range] : damaged) {
    jolvo_log()->warn("The stored SED key of {} range {} is damaged (not base64 behind its marker) and is dropped",
                      jvapi::valid_utf8(guid), range);
    // For range 0 this also clears the key copy in drives with that GUID.
    remove_sed_key(guid, range);
  }
}

// Takes the affected values out, runs body on the reduced configuration, puts them back whatever
// body returns, and passes its result on.
bool JolvoConfig::without_unreadable_legacy_keys(const std::function<bool()>& body) {
  std::vector<std::tuple<std::string, uint32_t, std::string>> taken;
  auto& keys = *msg_.mutable_sed_conf()->mutable_key_map();
  for (auto& [guid, sed] : keys)
    for (auto& [range, value] : *sed.mutable_range_key())
      if (!is_protected(value) && !jvapi::is_valid_utf8(value)) taken.emplace_back(guid, range, std::move(value));
  for (const auto& [guid, range, value] : taken) {
    jolvo_log()->warn("The SED key of {} range {} is left out of the drive copies until the host protects it: in its "
                      "earlier form it is not UTF-8",
                      guid, range);
    // The lookup finds its entry: each GUID and range pair was taken once, and a GUID entry is
    // erased only after its last range.
    auto entry = keys.find(guid);
    entry->second.mutable_range_key()->erase(range);
    if (entry->second.range_key().empty()) keys.erase(entry);
  }
  const bool ok = body();
  // Indexing by GUID recreates an entry that was erased above when it ran empty.
  for (auto& [guid, range, value] : taken) (*keys[guid].mutable_range_key())[range] = std::move(value);
  return ok;
}

// Folder listings of the simulated host. Entries come in case-insensitive name order, after "."
// and "..", as an NTFS folder lists them. Failures: sim::faults() with fn "FindFirstFileA" (path:
// the pattern) and "FindNextFileA".
#include <algorithm>
#include <filesystem>
#include <vector>

#include "port/os/file.h"
#include "port/sim/faults.h"
#include "port/sim/handles.h"
#include "port/sim/paths.h"
#include "port/sim/system_error.h"
#include "port/sim/text_case.h"

namespace os {
namespace {

namespace fs = std::filesystem;

// A snapshot of one folder, filled once by FindFirstFileA, so files created or removed later do
// not show. `next` is the index of the entry to hand out next and only grows.
struct Listing : sim::Object {
  std::vector<FindData> entries;
  size_t next = 0;
  std::string describe() const override { return "folder listing"; }
};

}  // namespace

Handle FindFirstFileA(std::string_view pattern, FindData* data) {
  if (auto e = sim::injected("FindFirstFileA", pattern)) {
    SetLastError(*e);
    return INVALID_HANDLE_VALUE;
  }
  // Only the whole-folder patterns are asked for.
  std::string_view folder = pattern;
  // Cuts the wildcard together with its separator: "C:\logs\*.*" and "C:\logs\*" both leave
  // "C:\logs".
  for (std::string_view tail : {"\\*.*", "/*.*", "\\*", "/*"}) {
    if (folder.size() >= tail.size() && folder.substr(folder.size() - tail.size()) == tail) {
      folder.remove_suffix(tail.size());
      break;
    }
  }
  // Nothing was cut, so the pattern is a plain path or a filter such as "*.txt"; it is refused
  // rather than answered with the whole folder.
  if (folder.size() == pattern.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  sim::ResolvedPath r = sim::resolve_path(folder);
  std::error_code ec;
  if (r.kind == sim::PathKind::device || !fs::is_directory(r.path, ec)) {
    SetLastError(r.kind != sim::PathKind::device && fs::exists(r.path, ec) ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto listing = std::make_shared<Listing>();
  for (auto it = fs::directory_iterator(r.path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so an entry whose type cannot be read is listed as a file and does not
    // end the loop.
    std::error_code type_error;
    bool dir = it->is_directory(type_error);
    listing->entries.push_back({dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE, it->path().filename().string()});
  }
  if (ec) {
    SetLastError(sim::errno_to_windows(ec.value()));
    return INVALID_HANDLE_VALUE;
  }
  std::sort(listing->entries.begin(), listing->entries.end(),
            [](const FindData& a, const FindData& b) { return sim::lower(a.name) < sim::lower(b.name); });
  // Added after the sort, since a name like "!a" would sort before "."; they also keep the list
  // from being empty for the read below.
  listing->entries.insert(listing->entries.begin(),
                          {{FILE_ATTRIBUTE_DIRECTORY, "."}, {FILE_ATTRIBUTE_DIRECTORY, ".."}});
  *data = listing->entries[listing->next++];
  SetLastError(ERROR_SUCCESS);
  return sim::add_handle(listing);
}

bool FindNextFileA(Handle find, FindData* data) {
  auto listing = sim::find_handle_as<Listing>(find);
  if (!listing) return sim::finish(ERROR_INVALID_HANDLE);
  // Leaves `next` alone, so the call after an injected failure returns the entry this one would
  // have.
  if (auto e = sim::injected("FindNextFileA")) return sim::finish(*e);
  if (listing->next >= listing->entries.size()) return sim::finish(ERROR_NO_MORE_FILES);
  *data = listing->entries[listing->next++];
  return sim::finish(ERROR_SUCCESS);
}

bool FindClose(Handle find) {
  // Only a listing is closed here; a handle of another kind fails and stays open.
  if (!sim::find_handle_as<Listing>(find)) return sim::finish(ERROR_INVALID_HANDLE);
  return sim::finish(sim::close_handle(find) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

}  // namespace os

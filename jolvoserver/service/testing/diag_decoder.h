// Reads a diagnostic report back: the time stamp, then the pools behind the scrambled gzip.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include "jolvoserver/service/diag_report.h"

// 0 with `stamp` and `data` filled, -1 for a file too short, -2 for data that does not inflate
// to exactly one complete gzip stream.
inline int decode_gzip(const std::string& packed, std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return -2;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  data.clear();
  char chunk[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    data.append(chunk, sizeof chunk - zs.avail_out);
  } while (rc != Z_STREAM_END);
  bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? 0 : -2;
}

inline int decode_diag_report(const std::string& file, uint64_t& stamp, std::string& data) {
  if (file.size() < 8) return -1;
  stamp = 0;
  for (int i = 7; i >= 0; --i) stamp = stamp << 8 | static_cast<uint8_t>(file[i]);
  std::string packed = file.substr(8);
  scramble_report(reinterpret_cast<uint8_t*>(packed.data()), packed.size(), stamp);
  return decode_gzip(packed, data);
}

/*
 * Lays out a table as text with box-drawing separators. RenderTable first wraps every cell into
 * lines and finds each column's width, and only then writes the rows, because padding needs the
 * final widths. Widths are counted in characters, not bytes, so that UTF-8 text lines up.
 */
#include "jolvoctl/internal/jvoutput/table.h"

#include <algorithm>
#include <cctype>

#include "jolvoctl/pkg/common/streams.h"

namespace jolvoctl::jvoutput {

size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

namespace {

constexpr const char* kSep = "│";
constexpr const char* kRule = "─";

// Accepts "-1.5" and "42" but not ".5", "5." or "1.2.3".
bool is_number(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0, dots = 0;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) ++digits;
    else if (s[i] == '.' && dots == 0 && digits > 0) ++dots;
    else return false;
  }
  // An empty text has no digits, so back() is not reached for it.
  return digits > 0 && s.back() != '.';
}

// Breaks at newlines in any case and at blanks only when `limit` is positive: with limit 5, "aa bb
// cc" becomes "aa bb" and "cc". A word longer than the limit is not cut and gets a line of its
// own. An empty text gives one empty line, so a cell has at least one.
std::vector<std::string> wrap(const std::string& text, int limit) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string part = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (limit <= 0 || DisplayWidth(part) <= static_cast<size_t>(limit)) {
      lines.push_back(part);
    } else {
      std::string line;
      size_t i = 0;
      while (i <= part.size()) {
        size_t blank = part.find(' ', i);
        if (blank == std::string::npos) blank = part.size();
        std::string word = part.substr(i, blank - i);
        if (line.empty()) line = word;
        else if (DisplayWidth(line) + 1 + DisplayWidth(word) <= static_cast<size_t>(limit)) line += " " + word;
        else {
          lines.push_back(line);
          line = word;
        }
        i = blank + 1;
      }
      lines.push_back(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string repeat(const char* s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Turns "_" and "." into blanks, uppercases and trims: "dg_id" gives "DG ID". A dot with a digit
// or blank on both sides stays, as in "1.5".
std::string HeaderText(const std::string& name) {
  std::string out = name;
  // Looks at `name`, not `out`, so replacements already made do not change the decision.
  auto keeps_dot = [&](size_t i) {
    auto ok = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == ' '; };
    return i > 0 && i + 1 < name.size() && ok(name[i - 1]) && ok(name[i + 1]);
  };
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '_' || (out[i] == '.' && !keeps_dot(i))) out[i] = ' ';
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

std::string RenderTable(const Table& table, int row_char_limit, bool row_line) {
  size_t cols = table.headers.size();
  std::vector<std::string> headers;
  for (auto& h : table.headers) headers.push_back(HeaderText(h));
  // Must come before the widths are measured, since the row count makes the first header wider.
  if (table.rows.size() > 3 && !headers.empty()) headers[0] += " (" + std::to_string(table.rows.size()) + ") ";

  // Every row as its cells' lines.
  std::vector<std::vector<std::vector<std::string>>> cells;
  std::vector<size_t> widths(cols, 0);
  for (size_t c = 0; c < cols; ++c) widths[c] = DisplayWidth(headers[c]);
  for (auto& row : table.rows) {
    auto& r = cells.emplace_back();
    for (size_t c = 0; c < cols; ++c) {
      // A short row is filled with empty cells, and cells beyond the headers are ignored.
      r.push_back(wrap(c < row.size() ? row[c] : "", row_char_limit));
      for (auto& l : r.back()) widths[c] = std::max(widths[c], DisplayWidth(l));
    }
  }

  std::string rule = kSep;
  // The 2 stands for the blank on either side of the cell's text.
  for (size_t c = 0; c < cols; ++c) rule += repeat(kRule, widths[c] + 2) + kSep;
  rule += "\n";

  std::string out = rule + kSep;
  for (size_t c = 0; c < cols; ++c) {
    // Centres the header; an odd rest goes to the right, so a pad of 3 splits into 1 and 2.
    size_t pad = widths[c] - DisplayWidth(headers[c]);
    out += " " + std::string(pad / 2, ' ') + headers[c] + std::string(pad - pad / 2, ' ') + " " + kSep;
  }
  out += "\n" + rule;
  for (size_t r = 0; r < cells.size(); ++r) {
    if (r > 0 && row_line) out += rule;
    // A row is as high as its tallest cell; shorter cells are filled with blank lines.
    size_t height = 1;
    for (auto& cell : cells[r]) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      out += kSep;
      for (size_t c = 0; c < cols; ++c) {
        const auto& lines = cells[r][c];
        std::string text = l < lines.size() ? lines[l] : "";
        // Cannot wrap below zero, since the width is the maximum over all lines of the column.
        std::string pad(widths[c] - DisplayWidth(text), ' ');
        // Tests the whole cell, not the single line, so a number that is one line of a longer text
        // stays on the left.
        bool right = c < table.rows[r].size() && is_number(table.rows[r][c]);
        const std::string padded = right ? pad + text : text + pad;
        out += " " + padded + " " + kSep;
      }
      out += "\n";
    }
  }
  return out + rule;
}

void PrintTable(const Table& table, int row_char_limit, bool row_line) {
  Out() << RenderTable(table, row_char_limit, row_line);
  Out().flush();
}

}  // namespace jolvoctl::jvoutput

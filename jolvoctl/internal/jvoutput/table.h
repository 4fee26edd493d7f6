// The boxed table of the list commands.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace jolvoctl::jvoutput {

struct Table {
  std::vector<std::string> headers;  // the records' field header names ("VD_ID")
  std::vector<std::vector<std::string>> rows;
};

// Columns `s` takes: its UTF-8 characters, not its bytes.
size_t DisplayWidth(const std::string& s);

// "VD_ID" -> "VD ID"; "." between digits or blanks stays.
std::string HeaderText(const std::string& name);

// Draws the table: a rule under the header, borders on four sides, text left and numbers right,
// " (N) " behind the first header when there are more than three rows, cells wrapped at blanks
// beyond `row_char_limit` characters (no limit when <= 0), a rule between rows with `row_line`.
std::string RenderTable(const Table& table, int row_char_limit, bool row_line);
void PrintTable(const Table& table, int row_char_limit, bool row_line);

}  // namespace jolvoctl::jvoutput

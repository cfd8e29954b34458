// The Printable of tools/commands.h.

#include <cstdio>

#include "tools/commands.h"

namespace kvspl::tools {

// Turns each control byte into \x and two hex digits, newline into \x0a; unsigned char keeps UTF-8
// bytes above 0x7f from comparing below 0x20.
std::string Printable(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kvspl::tools

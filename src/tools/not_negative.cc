// The NotNegative check of tools/commands.h.

#include <string>

#include "tools/commands.h"

namespace kvspl::tools {

const CLI::Validator& NotNegative() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. An empty string from the check accepts the text.
  static const CLI::Validator check(
      [](std::string& text) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value)) return "'" + text + "' is not a number";
        if (value < 0) return "'" + text + "' is negative";
        return "";
      },
      "NUMBER >= 0");
  return check;
}

}  // namespace kvspl::tools

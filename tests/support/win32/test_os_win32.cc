#include <stdlib.h>

#include "support/temp_dir.h"

namespace kvspl::test {

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable on Windows, as unsetenv does.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace kvspl::test

// Environment: the backend's settings come from variables that cupsd passes on (its SetEnv and
// PassEnv directives).

#ifndef KVSPL_CUPS_ENVIRONMENT_H_
#define KVSPL_CUPS_ENVIRONMENT_H_

#include <cstdlib>
#include <string>

// The value of the variable `name`, or `fallback` when it is unset or empty.
inline std::string Environment(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

#endif  // KVSPL_CUPS_ENVIRONMENT_H_

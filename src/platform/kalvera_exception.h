// KalveraException: the one exception type the utility library throws on purpose (a registry
// key that cannot be had, for instance). It carries a readable text and derives from
// std::exception, so a caller that handles standard exceptions handles it too.

#ifndef KVSPL_PLATFORM_KALVERA_EXCEPTION_H_
#define KVSPL_PLATFORM_KALVERA_EXCEPTION_H_

#include <stdexcept>
#include <string>

class KalveraException : public std::runtime_error {
 public:
  explicit KalveraException(const std::string& what) : std::runtime_error(what) {}
};

#endif  // KVSPL_PLATFORM_KALVERA_EXCEPTION_H_

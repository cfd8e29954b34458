/*
 * Sets environment variables and drops capabilities through the raw capget and capset system
 * calls, which act on the calling thread alone.
 */
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace kvspl::test {

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

bool DropCapabilities(std::initializer_list<int> caps) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Each element holds 32 capabilities: CAP_DAC_READ_SEARCH, number 2, is bit 2 of data[0]. Only
  // the effective set changes; the permitted set stays.
  for (const int cap : caps) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

bool DropFileAccessOverride() {
  return geteuid() != 0 || DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
}

}  // namespace kvspl::test

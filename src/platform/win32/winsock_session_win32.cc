#include <winsock2.h>

#include "platform/win32/winsock_session.h"

namespace kvspl::win32 {

bool WinsockReady() {
  // A function-local static: the first caller starts Winsock, every other thread waits for it.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace kvspl::win32

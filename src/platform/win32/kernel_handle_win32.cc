/*
 * Looks up a system error's message, trims its tail and converts it from UTF-16 to UTF-8.
 */
#include "platform/win32/kernel_handle.h"

#include <string_view>

#include "base/ckstring.h"

namespace kvspl::win32 {

std::string DescribeKernelError(DWORD error) {
  wchar_t text[512];
  // Inserts such as %1 stay unexpanded, as no arguments are passed.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, text, sizeof text / sizeof text[0], nullptr);
  // Final full stops go too: "Access is denied." with CR LF shrinks from 19 units to 16.
  while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' ||
                        text[length - 1] == L' ' || text[length - 1] == L'.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(error);
  return CKString(std::u16string_view(reinterpret_cast<const char16_t*>(text), length)).ToUtf8();
}

}  // namespace kvspl::win32

#include "platform/win32/lean_windows.h"
// CommandLineToArgvW
#include <shellapi.h>

#include <memory>

#include "platform/program_arguments.h"

namespace {

struct LocalFree_ {
  void operator()(wchar_t** block) const { LocalFree(block); }
};

}  // namespace

std::vector<CKString> ProgramArguments(int argc, char** argv) {
  int count = 0;
  std::unique_ptr<wchar_t*, LocalFree_> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<CKString> arguments;
  if (wide && count == argc) {
    for (int i = 0; i < count; ++i) {
      arguments.emplace_back(std::u16string_view(reinterpret_cast<const char16_t*>(wide.get()[i])));
    }
    return arguments;
  }
  // The C run-time split the line differently (it should not): its ANSI arguments are better
  // than none.
  for (int i = 0; i < argc; ++i) arguments.push_back(CKString::FromFileName(argv[i]));
  return arguments;
}

char16_t PathSeparator() { return u'\\'; }

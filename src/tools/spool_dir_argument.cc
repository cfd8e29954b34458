// The SpoolDirectoryArgument of tools/commands.h.

#include "base/ckstring.h"
#include "platform/program_arguments.h"
#include "tools/commands.h"

namespace kvspl::tools {

// Appends the platform's separator unless the text is empty or already ends in '/' or that
// separator: on Linux /tmp/a becomes /tmp/a/.
SpoolDirectory SpoolDirectoryArgument(const std::string& dir) {
  CKString text = CKString::FromFileName(dir);
  const std::u16string_view given = text.view();
  if (!given.empty() && given.back() != u'/' && given.back() != PathSeparator()) {
    text += PathSeparator();
  }
  return SpoolDirectory(text);
}

}  // namespace kvspl::tools

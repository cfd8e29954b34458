#include "platform/message_box.h"

#include <cstdio>
#include <string>

void WriteMessageToStandardError(const CKString& caption, const CKString& text) {
  std::string line = caption.ToUtf8();
  line += ": ";
  line += text.ToUtf8();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

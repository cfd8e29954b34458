#include "platform/source_file.h"

#include <chrono>

#include "platform/writer_wait.h"

namespace kvspl {

bool SourceFile::WaitUntilNotBeingWritten(const CKString& path, const Deadline& deadline) {
  return WaitWhileHeld([&path] { return IsBeingWritten(path); }, deadline,
                       {.poll = std::chrono::milliseconds(50)});
}

}  // namespace kvspl

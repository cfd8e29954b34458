// Small helpers the Windows tests of the file parts share. windows.h stays in the sources: each
// test includes it itself.

#ifndef KVSPL_TESTS_PLATFORM_WIN32_WIN32_TEST_FILES_H_
#define KVSPL_TESTS_PLATFORM_WIN32_WIN32_TEST_FILES_H_

#include <filesystem>

#include "base/ckstring.h"

namespace kvspl::test {

// The path as the agent's code takes it, UTF-16 as Windows spells it.
CKString WidePath(const std::filesystem::path& path);

// Owns a HANDLE for the length of a test.
class TestHandle {
 public:
  explicit TestHandle(void* handle) : handle_(handle) {}
  ~TestHandle();
  TestHandle(const TestHandle&) = delete;
  TestHandle& operator=(const TestHandle&) = delete;
  bool valid() const;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

// Opens `path` for writing as another program would; `share` is what that program lets others
// do (FILE_SHARE_...).
void* OpenForWriting(const std::filesystem::path& path, unsigned long share);

// A symbolic link at `link` to the file `target`; false (GetLastError says why) when this system
// will not make one: no privilege, a file system without them, or Wine.
bool MakeFileLink(const std::filesystem::path& link, const std::filesystem::path& target);

// True under Wine, which keeps some of Windows' promises only in part.
bool RunningUnderWine();

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_PLATFORM_WIN32_WIN32_TEST_FILES_H_

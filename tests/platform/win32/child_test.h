// Tests that need a second process run this test program again with one helper test selected.
//
// The helper is a DISABLED_ test, so an ordinary run never starts it; ChildTest runs it with
// --gtest_also_run_disabled_tests and hands it one argument through the environment. Parent and
// child meet on named events (Rendezvous), and the child's exit code is the helper's verdict.

#ifndef KVSPL_TESTS_PLATFORM_WIN32_CHILD_TEST_H_
#define KVSPL_TESTS_PLATFORM_WIN32_CHILD_TEST_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32/kernel_handle.h"

namespace kvspl::test {

// Generous bound for anything a child does: Wine starts a process in seconds, not milliseconds.
inline constexpr int kChildMs = 60000;

class ChildTest {
 public:
  // Starts `test` ("Suite.DISABLED_Name") in a new process with `argument` for ChildArgument.
  // `flags` go to CreateProcessW (CREATE_NEW_PROCESS_GROUP, ...).
  ChildTest(const std::string& test, const std::string& argument, DWORD flags = 0);
  ~ChildTest();  // ends the child when it still runs
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  bool started() const { return process_.valid(); }
  HANDLE process() const { return process_.get(); }
  DWORD id() const { return id_; }
  // The child's exit code once it ends within `timeout_ms`, else nullopt.
  std::optional<DWORD> Join(int timeout_ms);
  // Ends the child at once, as a crash would, and waits for it to be gone.
  void Kill();

 private:
  kvspl::win32::KernelHandle process_;
  DWORD id_ = 0;
};

// In a child: the argument its parent gave.
std::string ChildArgument();

// A manual-reset named event that one side sets and the other waits for. Both sides make it
// with the same name; the first makes the object, the second opens it.
class Rendezvous {
 public:
  explicit Rendezvous(const std::string& name);
  void Set();
  // Waits for Set, at most `timeout_ms`; gives up early when `process` (if any) ends first.
  bool WaitFor(int timeout_ms, HANDLE process = nullptr);

 private:
  kvspl::win32::KernelHandle event_;
};

// A name no other test run uses: `stem`, this process's id and a counter.
std::string UniqueName(const std::string& stem);

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_PLATFORM_WIN32_CHILD_TEST_H_

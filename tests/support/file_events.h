// Waiting for another party to touch a file, woken by inotify rather than by polling.

#ifndef KVSPL_TESTS_SUPPORT_FILE_EVENTS_H_
#define KVSPL_TESTS_SUPPORT_FILE_EVENTS_H_

#include <chrono>
#include <filesystem>

namespace kvspl::test {

// Waits until some process opens `file` after this call; false when `timeout` passes first.
//
// A job that waits for its print file to hold data tests every 55 ms or so whether the driver
// still holds it, and that in-use probe opens the file. So an open tells a test that the job has
// read its ticket, looked at the spooler and now waits for data. Where the probe answers without
// opening the file (no leases), the time-out stands in, more slowly: callers treat false as
// "waited long enough".
bool WaitForAnOpen(const std::filesystem::path& file,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_FILE_EVENTS_H_

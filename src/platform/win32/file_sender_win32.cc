// FileSender on Windows: refuses, so the transport reads each chunk and sends it itself.
//
// Measured under Wine against that path (bench/wine_send_paths.cc, docs/performance.md):
// TransmitFile, a chunk or four chunks at a time as the pump would offer them, took 1.5 to 4
// times the wall time (every call is several requests to the Wine server). One TransmitFile for
// the whole file gives up the back channel and the stall bound. Sending from a mapped view of
// the file, four chunks at a time, was faster, but a mapped file changes what the driver may do
// with it while the agent reads (Windows refuses to cut short a file with a mapped view, and
// under Wine a view of a file cut short by a Linux writer faults): not the same behaviour.

#include <atomic>

#include "platform/file_sender.h"

namespace kvspl {

namespace {

std::atomic<bool> refuse_for_testing{false};
std::atomic<int> refusals_for_testing{0};

}  // namespace

struct FileSender::SystemState {};

FileSender::FileSender(Socket& socket) : socket_(socket) {}

FileSender::~FileSender() = default;

int FileSender::Send(SpoolFile& /*file*/, int /*size*/) {
  if (refuse_for_testing.load()) refusals_for_testing.fetch_add(1);
  return kRefused;
}

void FileSender::RefuseForTesting(bool refuse) {
  if (refuse) refusals_for_testing.store(0);
  refuse_for_testing.store(refuse);
}

int FileSender::RefusalsForTesting() { return refusals_for_testing.load(); }

}  // namespace kvspl

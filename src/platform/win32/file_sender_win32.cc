// FileSender on Windows: refuses, so the transport reads each chunk and sends it itself.
//
// Measured under Wine against that path (bench/wine_send_paths.cc, docs/performance.md):
// TransmitFile one chunk at a time, as the pump sends, took about 2.5 times the wall and CPU
// time (every call is a round of requests to the Wine server), and sending from a mapping of
// the file instead of a read gained nothing. Only one TransmitFile for the whole file was
// faster, and that gives up the chunks, the back channel and the stall bound.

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

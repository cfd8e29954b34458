// FileSender on Windows: refuses, so the transport reads each chunk and sends it itself.
// TransmitFile was measured against that path under Wine and did not win (docs/performance.md).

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

// The back-channel reader of a job the printer is to confirm: whatever the printer sends, in
// whatever pieces, it never reads past what it is given, its word is the same however the bytes
// were split, the first word holds, and what it reports stays within its bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kspooler/pjl_status_reader.h"

namespace {

constexpr const char* kName = "KVSPL-0123456789ABCDEF";

bool SoundResult(const std::string& result) {
  if (result.empty() || result.size() > PjlStatusReader::kLongestResult) return false;
  for (const char c : result) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says where the pieces fall; the rest is what the printer sent.
  const size_t piece = data[0] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  PjlStatusReader whole(kName);
  whole.Feed(bytes);
  PjlStatusReader pieces(kName);
  PjlStatusReader::Verdict first = PjlStatusReader::Verdict::kWaiting;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    pieces.Feed(bytes.substr(at, piece));
    if (first != PjlStatusReader::Verdict::kWaiting && pieces.verdict() != first) std::abort();
    first = pieces.verdict();
  }
  if (pieces.verdict() != whole.verdict() || pieces.pages() != whole.pages() ||
      pieces.result() != whole.result()) {
    std::abort();
  }
  if (whole.pages() && *whole.pages() > PjlStatusReader::kMostPages) std::abort();
  if (whole.pages() && whole.verdict() != PjlStatusReader::Verdict::kPrinted) std::abort();
  if ((whole.verdict() == PjlStatusReader::Verdict::kCancelled) != !whole.result().empty()) {
    std::abort();
  }
  if (!whole.result().empty() && whole.result() != "unknown" && !SoundResult(whole.result())) {
    std::abort();
  }
  return 0;
}

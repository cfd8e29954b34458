// kvspl wait-ready [--timeout S]: waits until an agent is watching its spool directory, that is
// until the ready event of the object directory (KVSPL_OBJECT_DIR, as the agent finds it) is
// signalled. Exit 0 once it is, 1 when the time-out passes first, 2 when it cannot wait at all.
//
// The event is shared by every agent of the object directory and never reset while one of them
// holds it, so a launcher that starts a second agent while another runs learns nothing new here.

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "kspooler/spool_service.h"
#include "platform/named_event.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

constexpr int kTimedOut = 1;
constexpr int kCannotWait = 2;

int WaitReady(double seconds) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = seconds < 0;
  const double limit_ms = std::min(std::ceil(seconds * 1000.0), static_cast<double>(INT_MAX));
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(unlimited ? 0 : static_cast<int64_t>(limit_ms));
  auto remaining_ms = [&]() -> int {
    if (unlimited) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  auto timed_out = [&] {
    std::fprintf(stderr, "kvspl: no agent signalled ready within %g s\n", seconds);
    return kTimedOut;
  };

  std::string error;
  // The launcher becomes a holder of the event: an agent that starts later opens this very
  // event and signals it.
  const auto event = NamedEvent::OpenForWaiting(kReadyEventName, remaining_ms(), &error);
  if (!event) {
    if (!unlimited && remaining_ms() == 0) return timed_out();
    std::fprintf(stderr, "kvspl: cannot open the ready event: %s\n", error.c_str());
    return kCannotWait;
  }
  switch (event->Wait(remaining_ms())) {
    case NamedEvent::WaitResult::kSignalled:
      return 0;
    case NamedEvent::WaitResult::kTimedOut:
      return timed_out();
    case NamedEvent::WaitResult::kFailed:
      break;
  }
  std::fprintf(stderr, "kvspl: cannot wait for the ready event\n");
  return kCannotWait;
}

}  // namespace

void AddWaitReadyCommand(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "wait-ready",
      "Wait until an agent watches its directory (exit 0), or the time-out passes (exit 1)");
  auto seconds = std::make_shared<double>(-1);
  command->add_option("--timeout", *seconds, "Seconds to wait at most (default: no limit)")
      ->check(CLI::NonNegativeNumber);
  command->callback([seconds, &exit_code] { exit_code = WaitReady(*seconds); });
}

}  // namespace kvspl::tools

#include "kspooler/pjl_confirmation.h"

#include <cstdio>
#include <random>
#include <utility>

#include "kspooler/job_options.h"
#include "kspooler/job_ticket.h"
#include "kspooler/print_class.h"
#include "kspooler/printer_settings_key.h"
#include "kspooler/settings.h"

namespace {

// The universal exit language command: the printer leaves whatever language it is in.
constexpr std::string_view kUniversalExit = "\x1b%-12345X";

}  // namespace

std::unique_ptr<PjlConfirmation> PjlConfirmation::ForTicket(const JobTicket& ticket) {
  const PrinterSettingsKey settings(TicketPrinterName(ticket));
  if (!ReadJobOptions(ticket).confirmWithPjl && !settings.Boolean(kConfirmWithPjl)) return nullptr;
  const int32_t seconds = settings.Long(kPjlConfirmTimeoutSeconds);
  return std::make_unique<PjlConfirmation>(
      NewJobName(), std::chrono::milliseconds(std::chrono::seconds(seconds > 0 ? seconds : 0)));
}

PjlConfirmation::PjlConfirmation(std::string jobName, std::chrono::milliseconds bound)
    : jobName_(std::move(jobName)), bound_(bound), reader_(jobName_) {
  const std::string quoted = "\"" + jobName_ + "\"";
  header_ = std::string(kUniversalExit) + "@PJL\r\n" + "@PJL ECHO " + jobName_ + "\r\n" +
            "@PJL USTATUS JOB = ON\r\n" + "@PJL JOB NAME = " + quoted + "\r\n";
  trailer_ = std::string(kUniversalExit) + "@PJL EOJ NAME = " + quoted + "\r\n" +
             std::string(kUniversalExit);
}

std::string PjlConfirmation::NewJobName() {
  std::random_device random;
  const uint64_t number = (static_cast<uint64_t>(random()) << 32) ^ random();
  char name[32];
  std::snprintf(name, sizeof name, "KVSPL-%016llX", static_cast<unsigned long long>(number));
  return name;
}

void PjlConfirmation::Conclude(DeliveryOutcome& outcome) const {
  outcome.confirmed = reader_.verdict() == PjlStatusReader::Verdict::kPrinted;
  if (*outcome.confirmed) {
    if (reader_.pages()) outcome.pages = reader_.pages();
  } else if (reader_.verdict() == PjlStatusReader::Verdict::kCancelled && outcome.cause.empty()) {
    outcome.cause = std::string(kCancelledAtThePrinter) + reader_.result() + ")";
  }
}

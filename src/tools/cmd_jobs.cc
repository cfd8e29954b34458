// kvspl jobs DIR: every job the spool directory holds and where it stands, as its journal and its
// files show it (kspooler/job_overview.h): waiting for the driver, waiting for the device,
// delivering, awaiting the printer, ended (how and when). It only looks, so it may run beside
// the agent that serves the directory as often as anyone likes.
//
//   kvspl jobs /var/spool/kalvera/
//   journal: intact
//   JOB7.TKT   delivering
//   JOB8.TKT   awaiting the printer since 2024-05-06 14:03:12, 16384 bytes delivered
//   JOB9.TKT   waiting for the device
//   JOB6.TKT   ended: delivered at 2024-05-06 14:01:00, 16384 bytes (its files are gone)
//
// Times are local in the plain form; --json gives an object with the journal's condition and an
// array of jobs, times in UTC (ISO 8601).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ckstring.h"
#include "kspooler/job_overview.h"
#include "platform/local_time.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

int64_t FlooredSeconds(int64_t nanoseconds) {
  return nanoseconds >= 0 ? nanoseconds / kNanosecondsPerSecond
                          : -((-nanoseconds + kNanosecondsPerSecond - 1) / kNanosecondsPerSecond);
}

// "2024-05-06 14:03:12" in the local zone.
std::string LocalTime(int64_t nanoseconds) {
  const auto calendar = kvspl::ToLocalCalendar(FlooredSeconds(nanoseconds));
  if (!calendar) return "?";
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", calendar->tm_year + 1900,
                calendar->tm_mon + 1, calendar->tm_mday, calendar->tm_hour, calendar->tm_min,
                calendar->tm_sec);
  return text;
}

// "2024-05-06T12:03:12Z".
std::string UtcTime(int64_t nanoseconds) {
  using namespace std::chrono;
  const sys_seconds when{seconds(FlooredSeconds(nanoseconds))};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{when - day};
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

std::string StateWords(const JobView& job) {
  switch (job.state) {
    case JobState::kWaitingForDriver:
      return "waiting for the driver";
    case JobState::kWaitingForDevice:
      return "waiting for the device";
    case JobState::kDelivering:
      return job.dataDelivered ? "delivering, all data at the device" : "delivering";
    case JobState::kAwaitingPrinter:
      return "awaiting the printer" +
             (job.time != 0 ? " since " + LocalTime(job.time) : std::string()) + ", " +
             std::to_string(job.bytes) + " bytes delivered";
    case JobState::kEnded:
      return "ended: " + std::string(JobEndingName(job.ending)) +
             (job.time != 0 ? " at " + LocalTime(job.time) : std::string()) + ", " +
             std::to_string(job.bytes) + " bytes";
  }
  return "";
}

void ShowPlain(const JobOverview& overview) {
  std::printf("journal: %s%s\n", std::string(JournalConditionName(overview.condition)).c_str(),
              overview.trouble.empty() ? "" : (" (" + overview.trouble + ")").c_str());
  size_t width = 0;
  for (const JobView& job : overview.jobs) {
    width = std::max(width, Printable(job.ticket.ToUtf8()).size());
  }
  for (const JobView& job : overview.jobs) {
    std::printf("%-*s  %s%s\n", static_cast<int>(width), Printable(job.ticket.ToUtf8()).c_str(),
                StateWords(job).c_str(), job.ticketPresent ? "" : " (its files are gone)");
  }
}

void ShowJson(const CKString& directory, const JobOverview& overview) {
  nlohmann::json jobs = nlohmann::json::array();
  for (const JobView& job : overview.jobs) {
    nlohmann::json entry = {{"ticket", job.ticket.ToUtf8()},
                            {"state", JobStateName(job.state)},
                            {"ticketPresent", job.ticketPresent}};
    if (job.state == JobState::kDelivering) entry["dataDelivered"] = job.dataDelivered;
    if (job.state == JobState::kEnded) entry["ending"] = JobEndingName(job.ending);
    if (job.state >= JobState::kDelivering) entry["bytes"] = job.bytes;
    if (job.time != 0) entry[job.state == JobState::kEnded ? "at" : "since"] = UtcTime(job.time);
    jobs.push_back(std::move(entry));
  }
  const nlohmann::json out = {
      {"directory", directory.ToUtf8()},
      {"journal",
       {{"condition", JournalConditionName(overview.condition)}, {"trouble", overview.trouble}}},
      {"jobs", std::move(jobs)}};
  // A name that is no UTF-8 (a Linux file name is bytes) is shown with replacement characters.
  std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int ShowJobs(const std::string& dir, bool json) {
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error)) {
    std::fprintf(stderr, "kvspl: jobs: %s is no directory\n", dir.c_str());
    return 1;
  }
  const SpoolDirectory directory = SpoolDirectoryArgument(dir);
  const JobOverview overview = LookAtJobs(directory.text());
  if (json) {
    ShowJson(directory.text(), overview);
  } else {
    ShowPlain(overview);
  }
  return 0;
}

}  // namespace

void AddJobsCommand(CLI::App& app, int& exit_code) {
  struct Options {
    std::string dir;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "jobs", "Show every job of a spool directory and where it stands, from its journal");
  cmd->footer(
      "States: waiting for the driver, waiting for the device, delivering, awaiting the printer, "
      "ended (how and when). Only reads: safe beside the agent that serves the directory.");
  cmd->add_option("spool_dir", options->dir, "The spool directory")->required();
  cmd->add_flag("--json", options->json, "One JSON object instead of lines");
  cmd->callback([options, &exit_code] { exit_code = ShowJobs(options->dir, options->json); });
}

}  // namespace kvspl::tools

// kvspl printer-status PRINTER: asks a network printer over SNMP, now, what the agent and the CUPS
// backend ask it beside a job: its status, its condition as IPP printer-state-reasons keywords,
// its page counter and its supplies. PRINTER is an address or host name, or a queue's kvspl:/raw/
// URI. The port, community, SNMP version and device index are the options', else those of the
// printer named by --printer in the registry (Printers\NAME), else the defaults.
//
// Exit status: 0 the printer answered, 1 it did not within the bound (every try's time-out), 2 a
// command line that cannot be used, as kvspl's other commands.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ckstring.h"
#include "kspooler/printer_snmp.h"
#include "kvcoms/printer_mib.h"
#include "kvcoms/snmp_client.h"
#include "platform/service_url.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

constexpr int kNoAnswer = 1;
constexpr int kUsage = 2;

// An optional member stays empty when its option is not on the command line, which lets
// PrinterStatus tell "not given" from a given value and override only what was asked for.
struct Request {
  std::string printer;
  std::string settingsOf;  // --printer: whose settings give the defaults
  std::optional<int> port;
  std::optional<std::string> community;
  std::optional<std::string> version;
  std::optional<int> deviceIndex;
  std::optional<int> timeoutMs;
  std::optional<int> retries;
  bool json = false;
};

// Returns the exit status after printing, so a caller can refuse a command line with a single
// return statement.
int Usage(const std::string& message) {
  std::fprintf(stderr, "kvspl: %s (see kvspl printer-status --help)\n", message.c_str());
  return kUsage;
}

// The host a kvspl: URI names, "kvspl:/raw/HOST" or "kvspl://raw/HOST" with its options (which
// say nothing to this command); a text that is no URI is the host itself. Nothing, with the
// reason in `error`, for a URI of another kind or one that cannot be read.
std::optional<std::string> HostOf(const std::string& printer, std::string* error) {
  constexpr std::string_view kScheme = "kvspl:";
  // The comparison is case-sensitive, so "KVSPL:/raw/x" passes through unchanged as a host name.
  if (!printer.starts_with(kScheme)) return printer;
  std::string_view rest = std::string_view(printer).substr(kScheme.size());
  rest = rest.substr(0, rest.find('?'));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (!rest.starts_with("raw/")) {
    *error = "printer-status asks network printers only: kvspl:/raw/HOST";
    return std::nullopt;
  }
  rest.remove_prefix(4);
  // Escapes are decoded only after the URI has been taken apart, so an escaped '?' or '/' belongs
  // to the host and does not act as a separator. In the example above the host becomes
  // "printer-1".
  const std::optional<std::string> decoded = DecodeUrlEscapes(rest);
  if (!decoded) {
    *error = "the URI is not valid: " + printer;
    return std::nullopt;
  }
  const std::string& host = *decoded;
  if (host.empty()) {
    *error = "the URI names no printer: " + printer;
    return std::nullopt;
  }
  return host;
}

// The numbers count from 1 and the table from 0, so 3 picks kWords[2], "idle". A missing or
// out-of-range number gives "unknown", the same word as a reported 2.
const char* PrinterStatusWord(std::optional<int64_t> status) {
  static const char* const kWords[] = {"other", "unknown", "idle", "printing", "warmup"};
  if (!status || *status < 1 || *status > 5) return "unknown";
  return kWords[*status - 1];
}

// Works as PrinterStatusWord does, but with its own table: here 1 is "unknown", 2 is "running" and
// 5 is "down". The two numberings must not be mixed.
const char* DeviceStatusWord(std::optional<int64_t> status) {
  static const char* const kWords[] = {"unknown", "running", "warning", "testing", "down"};
  if (!status || *status < 1 || *status > 5) return "unknown";
  return kWords[*status - 1];
}

// Takes the result of MarkerLevelPercent, where a negative number is a code and not a percentage:
// -3 says that something remains without saying how much. Zero is a real level and prints as "0%".
std::string LevelText(int level) {
  if (level == -3) return "some left";
  if (level < 0) return "unknown";
  return std::to_string(level) + "%";
}

void ShowText(const SnmpTarget& target, const PrinterSnapshot& snapshot) {
  std::printf("printer: %s port %u (SNMP v%s)\n", target.host.ToUtf8().c_str(), target.port,
              target.version == SnmpVersion::kV2c ? "2c" : "1");
  std::printf("status: %s\n", PrinterStatusWord(snapshot.printerStatus));
  std::printf("device: %s\n", DeviceStatusWord(snapshot.deviceStatus));
  const std::string state = ConditionKeywords(snapshot.conditions);
  std::printf("printer-state: %s\n", state.empty() ? "none" : state.c_str());
  if (snapshot.pageCount) {
    std::printf("page-counter: %llu\n", static_cast<unsigned long long>(*snapshot.pageCount));
  } else {
    std::printf("page-counter: unknown\n");
  }
  // An empty list is completed on this line with "none"; otherwise the heading stands alone and
  // one row for each supply follows.
  std::printf("supplies:%s\n", snapshot.supplies.empty() ? " none" : "");
  for (const MarkerSupply& supply : snapshot.supplies) {
    std::printf("  %-32s %-16s %-8s %s\n", MarkerName(supply).c_str(),
                MarkerTypeKeyword(supply.type).c_str(), MarkerColor(supply.colorant).c_str(),
                LevelText(MarkerLevelPercent(supply)).c_str());
  }
}

// Without a snapshot the object ends after "printer", "port" and "answered": false, so a reader
// has to test "answered" before using any other key.
nlohmann::json Json(const SnmpTarget& target, const std::optional<PrinterSnapshot>& snapshot) {
  nlohmann::json out = {
      {"printer", target.host.ToUtf8()}, {"port", target.port}, {"answered", snapshot.has_value()}};
  if (!snapshot) return out;
  out["status"] = PrinterStatusWord(snapshot->printerStatus);
  out["device"] = DeviceStatusWord(snapshot->deviceStatus);
  nlohmann::json reasons = nlohmann::json::array();
  std::string keywords = ConditionKeywords(snapshot->conditions);
  // Splits the comma-separated keywords. When no comma is left, min turns npos into the text's
  // length, so the last keyword is taken whole and start moves past the end. With "a,bc", the
  // first pass takes "a" and sets start to 2; the second takes "bc" and sets it to 5, which ends
  // the loop. An empty text leaves the array empty.
  for (size_t start = 0; start < keywords.size();) {
    const size_t comma = std::min(keywords.find(',', start), keywords.size());
    reasons.push_back(keywords.substr(start, comma - start));
    start = comma + 1;
  }
  out["printer-state-reasons"] = reasons;
  // A counter that was not read becomes null, so the key is present in every answered object and
  // cannot be confused with a count of 0.
  out["page-counter"] = snapshot->pageCount ? nlohmann::json(*snapshot->pageCount) : nullptr;
  nlohmann::json supplies = nlohmann::json::array();
  for (const MarkerSupply& supply : snapshot->supplies) {
    // The level stays a number here, negative codes included; only the text form turns it into
    // words through LevelText.
    supplies.push_back({{"name", MarkerName(supply)},
                        {"type", MarkerTypeKeyword(supply.type)},
                        {"color", MarkerColor(supply.colorant)},
                        {"level", MarkerLevelPercent(supply)}});
  }
  out["supplies"] = supplies;
  return out;
}

// Everything that can be refused is checked before the printer is asked, so status 2 means that no
// question was sent.
int PrinterStatus(const Request& request) {
  std::string error;
  const std::optional<std::string> host = HostOf(request.printer, &error);
  if (!host) return Usage(error);
  if (request.version && *request.version != "1" && *request.version != "2c") {
    return Usage("--snmp-version takes 1 or 2c");
  }
  PrinterSnmp snmp =
      PrinterSnmp::For(CKString::FromUtf8(request.settingsOf), CKString::FromUtf8(*host));
  // A reference, so the overrides below change snmp itself. They have to come before the client is
  // built from the target; the device index lies outside the target and is passed with the query.
  SnmpTarget& target = snmp.target;
  // The option's range check has already limited the number to 1 to 65535, so the cast loses
  // nothing.
  if (request.port) target.port = static_cast<uint16_t>(*request.port);
  if (request.community) target.community = *request.community;
  if (request.version)
    target.version = *request.version == "2c" ? SnmpVersion::kV2c : SnmpVersion::kV1;
  if (request.timeoutMs) target.timeout = std::chrono::milliseconds(*request.timeoutMs);
  if (request.retries) target.retries = *request.retries;
  if (request.deviceIndex) snmp.deviceIndex = static_cast<uint32_t>(*request.deviceIndex);
  SnmpClient client(target);
  const std::optional<PrinterSnapshot> snapshot =
      ReadPrinterSnapshot(client, snmp.deviceIndex, true);
  // With --json an object is printed even when nothing answered, while the text form then leaves
  // standard output empty. Both go on to the message on standard error and status 1.
  if (request.json) {
    // By default dump throws on text that is not UTF-8; the replace handler keeps a supply name
    // with such bytes from ending the command.
    std::printf("%s\n", Json(target, snapshot)
                            .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                            .c_str());
  } else if (snapshot) {
    ShowText(target, *snapshot);
  }
  if (!snapshot) {
    std::fprintf(stderr, "kvspl: %s did not answer over SNMP (port %u) within %lld ms\n",
                 host->c_str(), target.port,
                 static_cast<long long>(client.QuestionBound().count()));
    return kNoAnswer;
  }
  return 0;
}

}  // namespace

// Parsing happens after this function has returned, so the callback shares ownership of the
// request that the options write into. exit_code is held by reference and must outlive the
// parsing.
void AddPrinterStatusCommand(CLI::App& app, int& exit_code) {
  auto request = std::make_shared<Request>();
  auto* command = app.add_subcommand(
      "printer-status",
      "Ask a network printer over SNMP for its status, condition, page counter and supplies "
      "(exit 0 answered, 1 no answer)");
  command
      ->add_option("printer", request->printer,
                   "The printer's address or host name, or a queue's kvspl:/raw/HOST URI")
      ->required();
  command->add_option("--printer-settings", request->settingsOf,
                      "Take the port, community, version and device index from this printer's "
                      "settings (Printers\\NAME), as the agent does");
  command->add_option("--port", request->port, "The SNMP agent's UDP port (default 161)")
      ->check(CLI::Range(1, 65535));
  command->add_option("--community", request->community, "The community (default public)");
  command->add_option("--snmp-version", request->version, "1 (default) or 2c");
  command->add_option("--device-index", request->deviceIndex, "hrDeviceIndex (default 1)")
      ->check(CLI::Range(1, 1 << 30));
  command
      ->add_option("--timeout", request->timeoutMs,
                   "Milliseconds each try waits (default: SnmpTimeoutMilliseconds, 1000)")
      ->check(CLI::Range(1, 600000));
  // The first try is not counted: 0 asks once, and 5 allows six tries in all.
  command
      ->add_option("--retries", request->retries, "Tries after the first (default: SnmpRetries, 1)")
      ->check(CLI::Range(0, 5));
  command->add_flag("--json", request->json, "Print what was read as JSON");
  command->callback([request, &exit_code] { exit_code = PrinterStatus(*request); });
}

}  // namespace kvspl::tools

// kvspl config: the settings as the agent would read them now. For every registry value the
// agent reads it shows the effective value and where it comes from (the line that stores it, or
// why the default applies), then every line of the registry file that could not be read.

#include <cstdio>
#include <string>

#include "kspooler/settings.h"
#include "platform/ckstring.h"
#include "platform/registry_file.h"
#include "platform/registry_key.h"
#include "tools/commands.h"

namespace kvspl::tools {
namespace {

std::string ValueText(const AgentSetting& setting, int32_t value) {
  switch (setting.kind) {
    case AgentSetting::Kind::kBoolean:
      return value ? "true" : "false";
    case AgentSetting::Kind::kMilliseconds:
      return std::to_string(value) + " ms";
    case AgentSetting::Kind::kSeconds:
      return std::to_string(value) + " s";
    case AgentSetting::Kind::kNumber:
      return std::to_string(value);
  }
  return std::to_string(value);
}

std::string SourceText(const RegistryReading& reading) {
  switch (reading.source) {
    case RegistryReading::Source::kStored:
      return "stored at line " + std::to_string(reading.line);
    case RegistryReading::Source::kNoRegistryFile:
      return "default: no registry file";
    case RegistryReading::Source::kNoKey:
      return "default: no key";
    case RegistryReading::Source::kNoValue:
      return "default: value not set";
    case RegistryReading::Source::kWrongType:
      return "default: wrong type at line " + std::to_string(reading.line);
  }
  return "default";
}

// A line of the file as it stands, but with control characters escaped so that it can neither
// break the output's lines nor drive the terminal.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int ShowConfig() {
  const std::string path = RegistryFilePath();
  const RegistryFile file = RegistryFile::Load(path);
  std::printf("registry file: %s%s\n", path.c_str(),
              file.readable() ? "" : (" (" + file.open_error() + ")").c_str());
  std::printf("key: HKEY_LOCAL_MACHINE\\%s\n\n", CKString(kSettingsKeyName).ToUtf8().c_str());

  RegistryKey root(RegistryRoot::kLocalMachine, false);
  RegistryKey settings(RegistryRoot::kLocalMachine, false);
  RegistryKey::OpenRegistryKey(settings, root, kSettingsKeyName, kKeyRead);
  for (const AgentSetting* setting : kAllSettings) {
    RegistryReading reading;
    const int32_t value =
        setting->kind == AgentSetting::Kind::kBoolean
            ? settings.GetBooleanValue(setting->name, setting->fallback != 0, &reading)
            : settings.GetLongValue(setting->name, setting->fallback, &reading);
    std::printf("%-38s %-10s %s\n", CKString(setting->name).ToUtf8().c_str(),
                ValueText(*setting, value).c_str(), SourceText(reading).c_str());
  }

  bool heading = false;
  for (const RegistryFileProblem& problem : file.problems()) {
    if (problem.line == 0) continue;  // the file as a whole: said above
    if (!heading) {
      std::printf("\nlines of the registry file that could not be read:\n");
      heading = true;
    }
    std::printf("  line %d: %s (%s)\n", problem.line, Printable(problem.text).c_str(),
                problem.reason.c_str());
  }
  return 0;
}

}  // namespace

void AddConfigCommand(CLI::App& app, int& exit_code) {
  auto* command = app.add_subcommand(
      "config", "Show every setting the agent reads, its effective value and where it comes from");
  command->callback([&exit_code] { exit_code = ShowConfig(); });
}

}  // namespace kvspl::tools

// kvspl config: the settings as the agent would read them now. For every registry value the
// agent reads it shows the effective value and where it comes from (the line of the registry file
// that stores it on Linux, the registry key on Windows, or why the default applies), the same for
// every printer that has a key of its own, then every line of the registry file that could not be
// read.
//
// The list of settings is the agent's own table (kspooler/settings.h), so a setting added there
// shows up here by itself.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/ckstring.h"
#include "kspooler/settings.h"
#include "kvutil/printer_settings.h"
#include "kvutil/registry_key.h"
#include "platform/machine_settings.h"
#include "platform/registry_file.h"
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

std::string Utf8(const std::u16string& text) { return CKString(text).ToUtf8(); }

int32_t ReadSetting(const RegistryKey& key, const AgentSetting& setting, RegistryReading* reading) {
  return setting.kind == AgentSetting::Kind::kBoolean
             ? key.GetBooleanValue(setting.name, setting.fallback != 0, reading)
             : key.GetLongValue(setting.name, setting.fallback, reading);
}

// Where a stored value is: its line in a registry file, or its key in the registry itself, which
// has no lines.
std::string Place(int line, const std::u16string& key) {
  if (kvspl::MachineSettingsAreAFile()) return "at line " + std::to_string(line);
  return "in HKEY_LOCAL_MACHINE\\" + Utf8(key);
}

// `file_present`: whether the registry file exists, so that a file that is there but cannot be
// read (its reason is shown at the top) is not called missing. `key`: the value's key, below
// HKEY_LOCAL_MACHINE.
std::string SourceText(const RegistryReading& reading, bool file_present,
                       const std::u16string& key) {
  switch (reading.source) {
    case RegistryReading::Source::kStored:
      return "stored " + Place(reading.line, key);
    case RegistryReading::Source::kNoRegistryFile:
      if (!kvspl::MachineSettingsAreAFile()) return "default: registry unreadable";
      return file_present ? "default: registry file unreadable" : "default: no registry file";
    case RegistryReading::Source::kNoKey:
      return "default: no key";
    case RegistryReading::Source::kNoValue:
      return "default: value not set";
    case RegistryReading::Source::kWrongType:
      return "default: wrong type " + Place(reading.line, key);
  }
  return "default";
}

// Whether the agent reads a per-printer value of this name: "Language", a setting of the agent's
// table of per-printer settings, and "Feature" followed by a feature number as the device
// settings spell it (decimal, no leading zero).
enum class PrinterValue { kLanguage, kSetting, kFeature, kNotRead };

std::string Folded(const std::string& name) {
  std::string folded;
  for (unsigned char c : name) folded += static_cast<char>(std::tolower(c));
  return folded;
}

PrinterValue ClassifyPrinterValue(const std::string& name) {
  const std::string folded = Folded(name);
  if (folded == "language") return PrinterValue::kLanguage;
  for (const PrinterSetting* setting : kAllPrinterSettings) {
    if (folded == Folded(Utf8(setting->name))) return PrinterValue::kSetting;
  }
  const std::string number = folded.rfind("feature", 0) == 0 ? folded.substr(7) : std::string();
  const bool decimal = !number.empty() && number.size() <= 10 &&
                       (number == "0" || number[0] != '0') &&
                       number.find_first_not_of("0123456789") == std::string::npos;
  return decimal ? PrinterValue::kFeature : PrinterValue::kNotRead;
}

void ShowPrinters(const RegistryFile& file) {
  const std::u16string printers_key =
      std::u16string(u"HKEY_LOCAL_MACHINE\\") + kvspl::kPrintersKeyName;
  const std::vector<std::u16string> printers = file.SubKeys(printers_key);
  std::printf("\nprinters, under HKEY_LOCAL_MACHINE\\%s:\n", Utf8(kvspl::kPrintersKeyName).c_str());
  if (printers.empty()) {
    std::printf(
        "  none: every printer takes the defaults (Language: the locale's, every Feature"
        "N: 0, SnmpStatus, UsbPortStatus and ConfirmWithPjl: false)\n");
    return;
  }
  for (const std::u16string& printer : printers) {
    std::printf("%s\n", Printable(Utf8(printer)).c_str());
    const std::u16string printer_key = std::u16string(kvspl::kPrintersKeyName) + u"\\" + printer;
    const auto key = kvspl::OpenPrinterSettingsKey(CKString(printer));
    if (!key) {
      std::printf("  (its key cannot be opened)\n");
      continue;
    }
    RegistryReading language;
    const CKString tag = key->GetStringValue(u"Language", CKString(), &language);
    std::printf("  %-36s %-10s %s\n", "Language",
                language.source == RegistryReading::Source::kStored
                    ? Printable(tag.ToUtf8()).c_str()
                    : "(locale)",
                Printable(SourceText(language, true, printer_key)).c_str());
    for (const std::u16string& name16 : file.ValueNames(printers_key + u"\\" + printer)) {
      const std::string name = Utf8(name16);
      switch (ClassifyPrinterValue(name)) {
        case PrinterValue::kLanguage:
        case PrinterValue::kSetting:
          break;  // shown above or below
        case PrinterValue::kFeature: {
          RegistryReading reading;
          const int32_t value = key->GetLongValue(CKString(name16), 0, &reading);
          std::printf("  %-36s %-10d %s\n", Printable(name).c_str(), value,
                      Printable(SourceText(reading, true, printer_key)).c_str());
          break;
        }
        case PrinterValue::kNotRead: {
          const RegistryValue* stored = file.Find(printers_key + u"\\" + printer, name16);
          std::printf("  %-36s %-10s not read by the agent (%s)\n",
                      Printable(name.empty() ? "@" : name).c_str(), "-",
                      Printable(Place(stored != nullptr ? stored->line : 0, printer_key)).c_str());
          break;
        }
      }
    }
    // The per-printer settings, stored or not, after what the file holds.
    for (const PrinterSetting* setting : kAllPrinterSettings) {
      RegistryReading reading;
      std::string value;
      if (setting->textDefault != nullptr) {
        value =
            Printable(key->GetStringValue(setting->name, setting->textDefault, &reading).ToUtf8());
      } else {
        const AgentSetting number{setting->name, setting->kind, setting->fallback, setting->effect};
        value = ValueText(number, ReadSetting(*key, number, &reading));
      }
      std::printf("  %-36s %-10s %s\n", Utf8(setting->name).c_str(), value.c_str(),
                  Printable(SourceText(reading, true, printer_key)).c_str());
    }
  }
}

int ShowConfig() {
  const std::string path = kvspl::MachineSettingsSource();
  const RegistryFile file = kvspl::LoadMachineSettings();
  std::error_code ignored;
  const bool file_present =
      !kvspl::MachineSettingsAreAFile() || std::filesystem::exists(path, ignored);
  std::printf("%s: %s%s\n", kvspl::MachineSettingsAreAFile() ? "registry file" : "settings",
              path.c_str(), file.readable() ? "" : (" (" + file.open_error() + ")").c_str());
  std::printf("key: HKEY_LOCAL_MACHINE\\%s\n\n", CKString(kSettingsKeyName).ToUtf8().c_str());

  RegistryKey root(RegistryRoot::kLocalMachine, false);
  RegistryKey settings(RegistryRoot::kLocalMachine, false);
  RegistryKey::OpenRegistryKey(settings, root, kSettingsKeyName, kKeyRead);
  for (const AgentSetting* setting : kAllSettings) {
    RegistryReading reading;
    const int32_t value = ReadSetting(settings, *setting, &reading);
    std::printf("%-38s %-10s %s\n", CKString(setting->name).ToUtf8().c_str(),
                ValueText(*setting, value).c_str(),
                SourceText(reading, file_present, kSettingsKeyName).c_str());
  }
  if (file.readable()) ShowPrinters(file);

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

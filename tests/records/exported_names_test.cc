// The agent's executable exports the record operations by name, and nothing else of ours.
//
// Reads the dynamic symbol table of the built kvsplTU straight from its ELF file, keeps the
// symbols that belong to the project (C++ names outside the standard library and the compiler's
// run time, which the linker exports on its own account), demangles them, and compares them
// family by family with the operations that must be there. A constructor stands under two names
// (complete and base object, C1 and C2), which demangle alike and count once there; a test of
// their own checks that both are exported.

#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.h"

namespace kvspl::test {
namespace {

const std::string kAgent = BinaryPath("src/kspooler/kvsplTU");

// Names of the defined symbols of an ELF64 file's dynamic symbol table.
std::vector<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(image.size(), sizeof(Elf64_Ehdr)) << path;
  if (image.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);

  auto section = [&](size_t index) {
    Elf64_Shdr s{};
    const size_t at = header.e_shoff + index * header.e_shentsize;
    if (index < header.e_shnum && at + sizeof s <= image.size()) {
      std::memcpy(&s, image.data() + at, sizeof s);
    }
    return s;
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (size_t at = symbols.sh_offset;
         at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size &&
         at + sizeof(Elf64_Sym) <= image.size();
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + at, sizeof symbol);
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size) continue;
      names.emplace_back(image.c_str() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

// True for a mangled C++ name whose outermost scope is ours: not the standard library ("St" and
// the other standard abbreviations), not the compiler's run-time namespaces, not the global
// allocation operators. C names are the C library's and the sanitizers'; the agent defines none.
bool IsProjectSymbol(std::string_view name) {
  if (!name.starts_with("_Z")) return false;
  name.remove_prefix(2);
  if (name.starts_with("TV") || name.starts_with("TI") || name.starts_with("TS")) {
    name.remove_prefix(2);
  }
  if (name.starts_with("N")) name.remove_prefix(1);
  while (!name.empty() && (name[0] == 'K' || name[0] == 'V' || name[0] == 'r')) {
    name.remove_prefix(1);
  }
  if (name.size() >= 2 && name[0] == 'S' &&
      std::string_view("tabsiod").find(name[1]) != std::string_view::npos) {
    return false;
  }
  for (std::string_view op : {"nw", "na", "dl", "da"}) {
    if (name.starts_with(op)) return false;
  }
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0) return true;
  const size_t length = std::stoul(std::string(name.substr(0, digits)));
  const std::string_view scope = name.substr(digits, length);
  for (std::string_view runtime : {"__gnu_cxx", "__cxxabiv1", "__sanitizer", "__asan", "__ubsan",
                                   "__lsan", "__tsan", "__interception", "__sancov"}) {
    if (scope == runtime) return false;
  }
  return true;
}

std::string Demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

const std::vector<std::string> kCopyableRecords = {
    "NetworkInterfaces", "PrintingDevice",   "UIParam",           "UIParamGroup",
    "USBDiscovery",      "USBPrint",         "USBUtilities",      "KCloudAPIJob",
    "KCloudAPIJobPart",  "KCloudAPIMessage", "KCloudAPIMimeType", "KCloudAPIResponse",
    "KCloudPrintAPI",    "KCloudUserToken"};

std::map<std::string, std::set<std::string>> ExpectedFamilies() {
  std::map<std::string, std::set<std::string>> families;
  for (const std::string& c : kCopyableRecords) {
    families["copy constructors"].insert(c + "::" + c + "(" + c + " const&)");
    families["copy assignments"].insert(c + "::operator=(" + c + " const&)");
  }
  families["copy assignments"].insert("USBStatus::operator=(USBStatus const&)");
  families["equality"] = {"PrintingDevice::operator==(PrintingDevice const&) const"};
  families["virtual tables"] = {"vtable for USBUtilities", "vtable for USBPrint",
                                "vtable for USBDiscovery", "vtable for NetworkInterfaces"};

  const std::map<std::string, std::vector<std::string>> accessors = {
      {"KCloudAPIMessage",
       {"SetAlertMessage(CKString&)", "GetRawErrorMessage()", "SetAlertTitle(CKString&)",
        "GetAlertTitle()", "SetErrorCode(CKString&)", "GetErrorCode()", "HaveAlertMessage()"}},
      {"KCloudAPIResponse",
       {"SetAlertMessage(CKString&)", "SetAlertTitle(CKString&)", "SetErrorCode(CKString&)",
        "GetAlertTitle()", "GetAlertMessage()", "HaveAlertMessage()", "InvalidateAlertMessage()"}},
      {"KCloudAPIJob",
       {"SetConfirmationPin(CKString&)", "GetConfirmationPin()", "SetJobClient(CKString&)",
        "GetJobClient()", "SetJobId(CKString&)", "GetJobId()", "SetJobName(CKString&)",
        "GetJobName()", "SetFileName(CKString&)", "GetFileName()", "SetSubmissionDate(CKString&)",
        "GetSubmissionDate()", "GetFriendlySubmissionDate()"}},
      {"KCloudAPIMimeType",
       {"SetFileExtension(CKString&)", "GetFileExtension()", "SetMimeTypeId(CKString&)",
        "GetMimeTypeId()", "SetMimeTypeValue(CKString&)", "GetMimeTypeValue()",
        "SetSupportedType(bool)", "GetSupportedType()"}},
      {"KCloudAPIJobPart",
       {"SetConversionBlobId(CKString&)", "SetFileName(CKString&)", "SetIsAdvertisement(bool)",
        "SetJobPartId(CKString&)", "SetJobPartNumber(CKString&)", "SetOriginalFileSize(CKString&)",
        "SetMimeFileExtension(CKString&)", "SetMimeTypeId(CKString&)",
        "SetMimeTypeValue(CKString&)", "SetMimeSupportedType(bool)", "GetFileExtension()",
        "GetMimeTypeId()", "GetMimeTypeValue()", "GetSupportedType()"}},
      {"KCloudUserToken",
       {"SetPrimaryURL(CKString&)", "GetPrimaryURL()", "SetSecondaryURL(CKString&)",
        "GetSecondaryURL()", "SetCreationTime(CKString&)", "GetCreationTime()",
        "GetFriendlyCreationTime()", "SetExpirationTime(CKString&)", "GetExpirationTime()",
        "GetFriendlyExpirationTime()", "SetUserToken(CKString&)", "GetUserTokenData()"}},
      {"KCloudPrintAPI",
       {"GetHttpStatus()", "GetPersistedDataName()", "GetCurrentState()",
        "SetCurrentState(KCloudPrintAPI::E_STATE)"}},
  };
  for (const auto& [record, operations] : accessors) {
    for (const std::string& operation : operations) {
      families["accessors of " + record].insert(record + "::" + operation);
    }
  }
  return families;
}

TEST(ExportedNamesTest, AgentExportsExactlyTheRecordOperations) {
  std::set<std::string> exported;
  for (const std::string& name : DefinedDynamicSymbols(kAgent)) {
    if (IsProjectSymbol(name)) exported.insert(Demangled(name));
  }

  const std::map<std::string, std::set<std::string>> families = ExpectedFamilies();
  const std::map<std::string, size_t> sizes = {{"copy constructors", 14},
                                               {"copy assignments", 15},
                                               {"equality", 1},
                                               {"virtual tables", 4},
                                               {"accessors of KCloudAPIMessage", 7},
                                               {"accessors of KCloudAPIResponse", 7},
                                               {"accessors of KCloudAPIJob", 13},
                                               {"accessors of KCloudAPIMimeType", 8},
                                               {"accessors of KCloudAPIJobPart", 14},
                                               {"accessors of KCloudUserToken", 12},
                                               {"accessors of KCloudPrintAPI", 4}};
  size_t total = 0;
  for (const auto& [family, operations] : families) {
    EXPECT_EQ(operations.size(), sizes.at(family)) << family;
    total += operations.size();
    for (const std::string& operation : operations) {
      EXPECT_EQ(exported.erase(operation), 1u) << family << ": not exported: " << operation;
    }
  }
  EXPECT_EQ(total, 99u);
  for (const std::string& extra : exported) ADD_FAILURE() << "exported, but not ours to: " << extra;
}

// The list above sees a constructor once, whichever of its two symbols is there; a caller built
// elsewhere needs the one it names: C1 to construct a record, C2 for the base part of a class
// derived from it.
TEST(ExportedNamesTest, EveryCopyConstructorUnderBothItsNames) {
  std::set<std::string> symbols;
  for (const std::string& name : DefinedDynamicSymbols(kAgent)) symbols.insert(name);
  size_t constructors = 0;
  for (const std::string& record : kCopyableRecords) {
    for (const char* variant : {"C1", "C2"}) {
      const std::string name =
          "_ZN" + std::to_string(record.size()) + record + variant + "ERKS_";  // (Record const&)
      EXPECT_EQ(symbols.count(name), 1u)
          << "not exported: " << name << " (" << Demangled(name) << ")";
      constructors += symbols.count(name);
    }
  }
  EXPECT_EQ(constructors, 28u);
}

TEST(ExportedNamesTest, ProjectSymbolsAreToldFromTheRunTime) {
  struct Case {
    const char* name;
    bool project;
  } cases[] = {
      {"_ZN12KCloudAPIJobC1ERKS_", true},
      {"_ZNK14PrintingDeviceeqERKS_", true},
      {"_ZTV8USBPrint", true},
      {"_ZN5kvspl13ParseSettingsEv", true},
      {"_Z13JobThreadProcPv", true},
      {"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE6appendEPKc", false},
      {"_ZNKSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE4sizeEv", false},
      {"_ZStplIcSt11char_traitsIcESaIcEENSt7__cxx1112basic_stringIT_T0_T1_EEPKS5_RKS8_", false},
      {"_ZNSaIcEC1Ev", false},
      {"_ZN9__gnu_cxx13new_allocatorIcED2Ev", false},
      {"_ZTVN10__cxxabiv117__class_type_infoE", false},
      {"_ZdlPv", false},
      {"_Znwm", false},
      {"malloc", false},
      {"__asan_init", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsProjectSymbol(c.name), c.project) << c.name;
}

}  // namespace
}  // namespace kvspl::test

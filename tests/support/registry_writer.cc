/*
 * Builds the text of a registry export from a map of subkeys and named values, and keeps a file on
 * disk equal to it. The setters and Remove change keys_ and then call Save, which renders the
 * text, swaps the file in and runs the change callback last, so the callback finds the new content
 * on disk. TextReplacing renders the same map with deletions added.
 */
#include "support/registry_writer.h"

#include <cstdio>
#include <sstream>

#include "support/temp_dir.h"

namespace kvspl::test {

namespace {

std::string Quoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Escaping keeps an inner quote from ending the string early: C:\a is written as "C:\\a".
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void RegistryWriter::SetDword(const std::string& name, uint32_t value, const std::string& subkey) {
  char data[32];
  // Pads to eight hex digits, so 10 becomes dword:0000000a.
  std::snprintf(data, sizeof data, "dword:%08x", value);
  SetRaw(name, data, subkey);
}

void RegistryWriter::SetText(const std::string& name, const std::string& text,
                             const std::string& subkey) {
  SetRaw(name, Quoted(text), subkey);
}

void RegistryWriter::SetRaw(const std::string& name, const std::string& data,
                            const std::string& subkey) {
  keys_[subkey][name] = data;
  Save();
}

void RegistryWriter::Remove(const std::string& name, const std::string& subkey) {
  keys_[subkey].erase(name);
  Save();
}

std::string RegistryWriter::Text() const { return TextReplacing({}); }

std::string RegistryWriter::TextReplacing(const Keys& before) const {
  // Every subkey that has values now or had some before; the main key always comes first.
  Keys all = keys_;
  all[""];
  for (const auto& [subkey, values] : before) {
    for (const auto& [name, data] : values) {
      // try_emplace leaves a value that still exists as it is; only a missing name gets "-",
      // printed as "Name"=-.
      all[subkey].try_emplace(name, "-");
    }
  }
  std::ostringstream out;
  out << "Windows Registry Editor Version 5.00\r\n";
  for (const auto& [subkey, values] : all) {
    out << "\r\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera" << (subkey.empty() ? "" : "\\") << subkey
        << "]\r\n";
    for (const auto& [name, data] : values) out << Quoted(name) << "=" << data << "\r\n";
  }
  return out.str();
}

void RegistryWriter::Save() const {
  std::filesystem::path temporary = file_;
  temporary += ".new";
  WriteFile(temporary, Text());
  std::filesystem::rename(temporary, file_);
  if (changed_) changed_();
}

}  // namespace kvspl::test

// RegistryWriter: a registry file in the export format, written for a test.
//
//   RegistryWriter registry(dir / "registry.reg");
//   registry.SetDword("ProcessTavoSpoolFiles", 0);
//   registry.SetText("Language", "de", "Printers\\Office");   // a key below Software\Kalvera
//
// Values live under HKEY_LOCAL_MACHINE\Software\Kalvera or a key below it. Every change rewrites
// the whole file at once (a temporary file renamed over it), because an agent may read it at any
// moment and must never see half a file.

#ifndef KVSPL_TESTS_SUPPORT_REGISTRY_WRITER_H_
#define KVSPL_TESTS_SUPPORT_REGISTRY_WRITER_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace kvspl::test {

class RegistryWriter {
 public:
  explicit RegistryWriter(std::filesystem::path file) : file_(std::move(file)) {}

  void SetDword(const std::string& name, uint32_t value, const std::string& subkey = "");
  void SetText(const std::string& name, const std::string& text, const std::string& subkey = "");
  // Any value line as the export format writes it after the '=' ("hex:01,02", "dword:1").
  void SetRaw(const std::string& name, const std::string& data, const std::string& subkey = "");
  void Remove(const std::string& name, const std::string& subkey = "");

  using Keys = std::map<std::string, std::map<std::string, std::string>>;  // subkey -> name -> data

  // The file's content as it is written.
  std::string Text() const;
  // The same, with a deletion line ("Name"=-) for every value of `before` that is gone now: what
  // the registry editor imports to turn a registry holding `before` into one holding these.
  std::string TextReplacing(const Keys& before) const;
  const Keys& keys() const { return keys_; }
  const std::filesystem::path& file() const { return file_; }

  // Called after every change, once the file is written (Wine mode copies the values into the
  // prefix's registry, see AgentProcess).
  void OnChange(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  void Save() const;

  std::filesystem::path file_;
  Keys keys_;
  std::function<void()> changed_;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_REGISTRY_WRITER_H_

// The registry-file reader: any bytes parse without a crash, a leak or undefined behaviour, every
// line number it reports lies in the file, and the same text reads the same whether the file is
// UTF-8 or UTF-16LE: the same problems on the same lines, the same keys and the same values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/ckstring.h"
#include "platform/registry_file.h"

namespace {

const char16_t kKalvera[] = u"HKEY_LOCAL_MACHINE\\Software\\Kalvera";
const char16_t* const kValueNames[] = {u"ProcessTavoSpoolFiles",
                                       u"DelayCheckingVelloJobStatus",
                                       u"ShowMessageForVelloInsteadOfPrinting",
                                       u"DoNotDeleteTavoSpoolFiles",
                                       u"DoNotClearTavoSpoolDirectory",
                                       u""};

std::string Utf16LeWithBom(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

void CheckLines(const RegistryFile& file, size_t line_count) {
  for (const RegistryFileProblem& problem : file.problems()) {
    if (problem.line < 1 || static_cast<size_t>(problem.line) > line_count) std::abort();
    if (problem.reason.empty()) std::abort();
  }
}

bool SameValue(const RegistryValue* a, const RegistryValue* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->kind == b->kind && a->number == b->number && a->text == b->text &&
         a->bytes == b->bytes && a->line == b->line;
}

// Compares what the agent can see of two readings: problems, keys below the roots and below
// the agent's key, and the agent's values.
void CheckSame(const RegistryFile& a, const RegistryFile& b) {
  if (a.problems().size() != b.problems().size()) std::abort();
  for (size_t i = 0; i < a.problems().size(); ++i) {
    const RegistryFileProblem& x = a.problems()[i];
    const RegistryFileProblem& y = b.problems()[i];
    if (x.line != y.line || x.text != y.text || x.reason != y.reason) std::abort();
  }
  for (const char16_t* key : {u"HKEY_LOCAL_MACHINE", u"HKLM\\Software", kKalvera}) {
    if (a.HasKey(key) != b.HasKey(key) || a.SubKeys(key) != b.SubKeys(key)) std::abort();
    for (const char16_t* name : kValueNames) {
      if (!SameValue(a.Find(key, name), b.Find(key, name))) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const RegistryFile file = RegistryFile::Parse(bytes);
  if (!file.readable()) std::abort();

  // Bytes already in UTF-16LE are fuzzed as they are; anything else is read as UTF-8 and
  // written again as UTF-16LE, which must read the same.
  if (bytes.starts_with("\xFF\xFE")) {
    CheckLines(file, size / 2 + 1);
    return 0;
  }
  std::string_view utf8 = bytes;
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  const std::u16string text = CKString::FromUtf8(utf8).str();
  size_t line_count = 1;
  for (char16_t unit : text) line_count += unit == u'\n';
  CheckLines(file, line_count);

  const RegistryFile wide = RegistryFile::Parse(Utf16LeWithBom(text));
  CheckLines(wide, line_count);
  CheckSame(file, wide);
  return 0;
}

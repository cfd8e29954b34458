// The ZIP writer's entry names: whatever document name a ticket carries, the stored name is at
// most 259 bytes of whole UTF-8 characters and, resolved by Win32's and by POSIX's path rules,
// names a file inside the folder the archive is unpacked into.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvzip/zip_writer.h"
#include "support/unpacked_path.h"

namespace {

bool IsWholeUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead < 0x80    ? 1
                          : lead >= 0xF0 ? 4
                          : lead >= 0xE0 ? 3
                          : lead >= 0xC0 ? 2
                                         : 0;
    if (length == 0 || at + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  // A document name is zero-terminated in the ticket.
  units = units.substr(0, units.find(u'\0'));
  const std::string name = ZipWriter::StoredEntryName(CKString(std::u16string_view(units)));

  if (name.size() > ZipWriter::kMaxEntryNameBytes || !IsWholeUtf8(name)) std::abort();
  if (name.find('\\') != std::string::npos) std::abort();
  if (!name.empty() && (!kvspl::test::PosixUnpackFault(name).empty() ||
                        !kvspl::test::WindowsUnpackFault(name).empty())) {
    std::abort();
  }
  return 0;
}

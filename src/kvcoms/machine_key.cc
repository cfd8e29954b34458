/*
 * Finds, reads and creates the file that holds the machine key as hexadecimal text, and words the
 * read errors for an operator. Reading joins two digits into a byte and creating splits a byte
 * into two, so both must keep the same order, high half first.
 */
#include "kvcoms/machine_key.h"

#include <cstdlib>

#include "kvcoms/token_seal.h"
#include "platform/authenticated_cipher.h"
#include "platform/new_file.h"
#include "platform/simple_file.h"

namespace kvspl {
namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CKString MachineKeyPath() {
  const char* path = std::getenv("KVSPL_CLOUD_KEY");
  return path != nullptr && *path != '\0' ? CKString::FromFileName(path) : DefaultMachineKeyPath();
}

SecretBytes ReadMachineKey(const CKString& path, MachineKeyError* error) {
  // Gives the code below a place to store the reason, so that it can test *error even when the
  // caller passed null.
  MachineKeyError ignored;
  if (error == nullptr) error = &ignored;
  SecretBytes text = ReadMachineKeyText(path, error);
  if (*error != MachineKeyError::kNone) return {};

  size_t digits = text.size();
  // Takes off one line feed, then one carriage return: 64 digits ending in CR LF are 66 bytes and
  // still count as 64. A second line break or a trailing blank makes the length wrong and the key
  // malformed.
  if (digits > 0 && text.data()[digits - 1] == '\n') --digits;
  if (digits > 0 && text.data()[digits - 1] == '\r') --digits;
  SecretBytes key(kMachineKeyBytes);
  if (digits != 2 * kMachineKeyBytes) {
    *error = MachineKeyError::kMalformed;
    return {};
  }
  for (size_t i = 0; i < kMachineKeyBytes; ++i) {
    const int high = HexValue(text.data()[2 * i]);
    const int low = HexValue(text.data()[2 * i + 1]);
    if (high < 0 || low < 0) {
      *error = MachineKeyError::kMalformed;
      return {};
    }
    // The digits '4' and 'f' give 4 * 16 + 15 = 79.
    key.data()[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return key;
}

bool CreateMachineKey(const CKString& path, const std::string& group, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  auto file = NewFile::Create(path, NewFile::Existing::kRefuse);
  if (!file) {
    *error = "a file is there already, or it cannot be created";
    return false;
  }
  // The group gets the file while it is still empty: the key is never readable by anyone else.
  if (!group.empty() && !LetGroupReadMachineKey(path, group, error)) {
    // Lets go of the file before deleting it by name, so a failed call leaves no empty key file
    // that would make the next kRefuse creation fail.
    file.reset();
    SimpleFile::DeleteFile(path);
    return false;
  }
  SecretBytes key(kMachineKeyBytes);
  SecretBytes text(2 * kMachineKeyBytes + 1);
  bool written = FillRandomBytes(key.data(), key.size());
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; written && i < kMachineKeyBytes; ++i) {
    text.data()[2 * i] = static_cast<uint8_t>(kHex[key.data()[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<uint8_t>(kHex[key.data()[i] & 15]);
  }
  text.data()[2 * kMachineKeyBytes] = '\n';
  // Close counts as part of the write, since an error may show only then.
  written = written && file->Append(text.data(), text.size()) && file->Close();
  if (!written) {
    file.reset();
    SimpleFile::DeleteFile(path);
    *error = "it cannot be written";
    return false;
  }
  return true;
}

std::string DescribeMachineKeyError(MachineKeyError error, const CKString& path) {
  const std::string name = path.ToFileName();
  switch (error) {
    case MachineKeyError::kNone:
      return "machine key " + name + " is usable";
    case MachineKeyError::kMissing:
      return "machine key " + name + " cannot be read (create one with --new-key)";
    case MachineKeyError::kUnsafePermissions:
      return "machine key " + name +
             " is refused: other users must not be able to read or write it (" +
             MachineKeyProtectionHint() + ")";
    case MachineKeyError::kMalformed:
      return "machine key " + name + " is not one line of 64 hexadecimal digits";
  }
  return {};
}

}  // namespace kvspl

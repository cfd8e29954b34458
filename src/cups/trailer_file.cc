/*
 * Reads a whole file through a small stack buffer and appends it to the caller's string, wiping
 * the buffer afterwards. The string itself is the caller's to wipe, and after a failed read it may
 * already hold part of the file.
 */
#include "cups/trailer_file.h"

#include "base/secure_wipe.h"
#include "platform/sequential_file.h"
#include "platform/simple_file.h"

bool ReadTrailerFile(const std::string& path, std::string* bytes, std::string* error) {
  const CKString name = CKString::FromFileName(path);
  const auto file = SequentialFile::OpenAnyKind(name);
  if (!file) {
    *error = "Cannot read the trailer file " + path + ": " +
             (SimpleFile::DoesFileExist(name) ? "it cannot be opened" : "it does not exist");
    return false;
  }
  // Room for the whole file first, so that no copy is left behind in freed memory by growing.
  if (const int64_t size = file->RemainingBytes(); size > 0) {
    bytes->reserve(bytes->size() + static_cast<size_t>(size));
  }
  char chunk[4096];
  int64_t n = 0;
  while ((n = file->Read(chunk, sizeof chunk)) > 0) bytes->append(chunk, static_cast<size_t>(n));
  // Wiped before the result is checked, so a failed read leaves nothing in the buffer either.
  kvspl::SecureWipe(chunk, sizeof chunk);
  if (n < 0) {
    *error = "Cannot read the trailer file " + path + ": a read failed";
    return false;
  }
  return true;
}

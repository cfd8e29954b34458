// NewFile: a file created for the owner alone (mode 0600) and written by us: ZIP archives,
// sealed token trailers, machine keys. Each of them holds someone's data or a secret, so no other
// user may read it, whatever the umask says.
//
// Writing is sequential (Append), and a header written earlier may be patched in place (WriteAt)
// once its values are known, as the ZIP writer does. Destroying an object without Close closes
// the file quietly, leaving what was written.

#ifndef KVSPL_PLATFORM_NEW_FILE_H_
#define KVSPL_PLATFORM_NEW_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/ckstring.h"

namespace kvspl {

class NewFile {
 public:
  enum class Existing {
    kReplace,  // an existing file of that name is removed first, the new one created in its place
    kRefuse,   // an existing file (or link) of that name makes Create fail
  };

  virtual ~NewFile() = default;

  // Creates the file at `path`; null when it cannot be created. A symbolic link at `path` is
  // never followed: kReplace removes the link itself.
  static std::unique_ptr<NewFile> Create(const CKString& path, Existing existing);

  // Appends `count` bytes at the end; false when not all of them could be written.
  virtual bool Append(const void* bytes, size_t count) = 0;
  // Writes `count` bytes at `offset` without moving the append position.
  virtual bool WriteAt(uint64_t offset, const void* bytes, size_t count) = 0;
  // Closes the file; false when the system reports an error (a late write error, for instance).
  virtual bool Close() = 0;
};

}  // namespace kvspl

#endif  // KVSPL_PLATFORM_NEW_FILE_H_

// ZipWriter: writes the one-entry ZIP archive (PKWARE application note) in which the cloud
// transport uploads a print file.
//
//   ZipArchiveHandle archive = ZipWriter::CreateArchive(path);   // null: not created
//   if (archive) {
//     int result = ZipWriter::AddFile(*archive, entryName, printFilePath);   // 0: added
//     ZipWriter::CloseArchive(std::move(archive));
//   }
//
// The archive holds one entry, compressed with raw deflate (method 8) at level 8. Its CRC-32 and
// sizes stand in the local header and general-purpose flags are 0x0800 (UTF-8 name, no data
// descriptor): the data is streamed through a fixed-size buffer, so memory does not grow with
// the file, and the local header is patched once the values are known.
//
// The entry name is stored in UTF-8 with every backslash turned into a slash, and no unpacker,
// on Windows or on POSIX, places it outside the folder it unpacks into or makes it name that
// folder: the document name it comes from is outside input. So a leading drive ("C:", "c:x") and
// the "?" of a leading "//?/" are dropped and every other ':' becomes '_'; every segment loses
// its trailing dots and spaces (which Windows ignores, making ".. " a ".."); empty segments, and
// with them ".", ".." and a leading "/", are dropped; and a Windows device name ("CON", "nul.txt",
// "COM1", any letter case, any extension) gets a leading '_' instead of being lost. Everything
// else stays as it was. The name is then cut to 259 bytes, never inside a UTF-8 sequence, and
// cleaned again, so the cut cannot leave a ".." or a trailing "/" either. The central directory
// says the archive was made on NTFS, the host for which every common unpacker honours the UTF-8
// flag (for MS-DOS, Info-ZIP's unzip reads the name in the OEM code page).
//
// Entries of 4 GiB and more would need ZIP64, which this writer does not write: AddFile refuses
// a source of 0xFFFFFFFF bytes or more (kTooLarge), and so does an archive that would reach that
// size; the cloud transport then uploads the print file unpacked.
//
// The source is opened for reading, but not while anyone holds it open for writing (kSourceBusy):
// a print file the driver is still writing would be packed cut short.

#ifndef KVSPL_KVZIP_ZIP_WRITER_H_
#define KVSPL_KVZIP_ZIP_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/ckstring.h"

// One archive being written.
class ZipArchive;

// Owns an archive being written; null when none was created. Destroying a handle without
// CloseArchive closes the file and leaves an incomplete archive behind.
class ZipArchiveHandle {
 public:
  ZipArchiveHandle();
  ZipArchiveHandle(ZipArchiveHandle&& other) noexcept;
  ZipArchiveHandle& operator=(ZipArchiveHandle&& other) noexcept;
  ~ZipArchiveHandle();

  explicit operator bool() const { return archive_ != nullptr; }
  ZipArchive& operator*() const { return *archive_; }

 private:
  friend class ZipWriter;
  explicit ZipArchiveHandle(std::unique_ptr<ZipArchive> archive);

  std::unique_ptr<ZipArchive> archive_;
};

class ZipWriter {
 public:
  // Results of AddFile and CloseArchive.
  static constexpr int kOk = 0;
  static constexpr int kBadEntryName = 1;     // nothing left of the name once cleaned
  static constexpr int kSourceMissing = 2;    // the source cannot be opened (or is no file)
  static constexpr int kSourceBusy = 3;       // someone holds the source open for writing
  static constexpr int kReadFailed = 4;       // reading the source failed part way
  static constexpr int kWriteFailed = 5;      // writing the archive failed
  static constexpr int kTooLarge = 6;         // the entry or the archive would need ZIP64
  static constexpr int kAlreadyHasEntry = 7;  // the archive has its one entry already
  static constexpr int kCompressFailed = 8;   // zlib refused (out of memory, for instance)
  static constexpr int kArchiveBroken = 9;    // an earlier step failed; the archive is unusable

  // How the data is compressed and buffered. The defaults are what the agent uses; the benchmark
  // compares others.
  struct Tuning {
    int mem_level = 9;                 // zlib's memLevel (1 to 9)
    size_t buffer_bytes = 256 * 1024;  // read buffer and write buffer, each
  };

  // Creates the archive file at `path` for writing (owner-only), replacing an existing file; null
  // when it cannot be created.
  static ZipArchiveHandle CreateArchive(const CKString& path);
  static ZipArchiveHandle CreateArchive(const CKString& path, const Tuning& tuning);

  // Appends the file at `sourcePath` as the archive's entry named `entryName`. 0 on success, one
  // of the codes above otherwise.
  static int AddFile(ZipArchive& archive, const CKString& entryName, const CKString& sourcePath);

  // Writes the central directory, closes the file and frees the handle. 0 on success.
  static int CloseArchive(ZipArchiveHandle archive);

  // The UTF-8 name AddFile stores for `entryName`, as the file comment describes; empty when
  // nothing is left of it.
  static std::string StoredEntryName(const CKString& entryName);

  // The compression level and the limit on entry names.
  static constexpr int kCompressionLevel = 8;
  static constexpr size_t kMaxEntryNameBytes = 259;
};

#endif  // KVSPL_KVZIP_ZIP_WRITER_H_

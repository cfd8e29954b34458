#include "platform/sequential_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win32/win32_test_files.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

TEST(SequentialFileWin32Test, ReadsWhileTheWriterKeepsTheFile) {
  TempDir dir;
  const auto path = dir / "job.tkt";
  TestHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer.valid());
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer.get(), "ticket-bytes", 12, &written, nullptr));

  auto file = SequentialFile::Open(WidePath(path));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->RemainingBytes(), 12);
  char buffer[32] = {};
  EXPECT_EQ(file->Read(buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "ticket");
  EXPECT_EQ(file->RemainingBytes(), 6);
  EXPECT_EQ(file->Read(buffer, sizeof(buffer)), 6);
  EXPECT_EQ(file->Read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(file->RemainingBytes(), 0);
  // Our handle never stands in the way of the driver deleting its file.
  EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST(SequentialFileWin32Test, OnlyPlainFilesOpenAsTickets) {
  TempDir dir;
  std::filesystem::create_directory(dir / "job.tkt");
  EXPECT_FALSE(SequentialFile::Open(WidePath(dir / "job.tkt")));
  EXPECT_FALSE(SequentialFile::Open(WidePath(dir / "missing.tkt")));
  EXPECT_FALSE(SequentialFile::Open(u"NUL"));
  // A tool's input may be a device.
  auto device = SequentialFile::OpenAnyKind(u"NUL");
  ASSERT_TRUE(device);
  char byte = 0;
  EXPECT_EQ(device->Read(&byte, 1), 0);
  EXPECT_EQ(device->RemainingBytes(), -1);
}

TEST(SequentialFileWin32Test, ReadsAPipeToItsEnd) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  TestHandle original(read_end);
  // The pipe stands in as standard input for the length of the test.
  const HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, read_end));
  auto input = SequentialFile::StandardInput();
  SetStdHandle(STD_INPUT_HANDLE, saved);
  DWORD written = 0;
  const bool wrote = ::WriteFile(write_end, "piped", 5, &written, nullptr);
  CloseHandle(write_end);
  ASSERT_TRUE(input);
  ASSERT_TRUE(wrote);
  char buffer[16] = {};
  // Asking for more than there is reads up to the writer's end.
  EXPECT_EQ(input->Read(buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "piped");
  EXPECT_EQ(input->RemainingBytes(), -1);
}

}  // namespace
}  // namespace kvspl::test

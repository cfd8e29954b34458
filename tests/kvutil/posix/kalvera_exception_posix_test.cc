/*
 * Shows exceptions in a message box and checks the caption, style and text that come out. A
 * MessageProgram stands in for the real box, and the tests read what it was given from Calls().
 * The text is put together from the thread's language, the place where the exception was caught
 * and the thread's stack of execution contexts. SetUp() selects English, so a test that wants
 * another language must call Initialize() again before Display().
 */
#include "kvutil/kalvera_exception.h"

#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "kvutil/execution_context.h"
#include "kvutil/text_catalog.h"
#include "kvutil/text_resource_loader.h"
#include "platform/message_box.h"
#include "support/message_program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

class ExceptionDisplayTest : public ::testing::Test {
 protected:
  // The members below are built before SetUp() runs, so the environment already names the registry
  // file and the locale here.
  void SetUp() override {
    WriteFile(registry_,
              "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Kalvera\\Printers\\Haifa]\n"
              "\"Language\"=\"he-IL\"\n");
    TextResourceLoader::Initialize(nullptr, false);  // English, from the locale below
  }

  // Passes a fixed source file, line and function, which the tests then look for in the text. The
  // context stack is that of the calling thread at the moment of the call.
  void Display(const std::exception* exception, const CKString& extra_text = CKString(),
               const CKString& caption = CKString()) {
    KalveraException::DisplayExceptionMessage(
        false, false, exception, u"/build/src/kspooler/kalveracloudprint/kalvera_cloud_print.cc",
        176, u"KalveraCloudPrint::PrintJob",
        UtilitiesDllPerThreadStorage::GetExecutionContextStack(), nullptr, extra_text, caption);
  }

  std::string English(uint32_t id) { return CKString(kEnglishTexts.Find(id)).ToUtf8(); }

  TempDir dir_;
  std::filesystem::path registry_ = dir_ / "registry.reg";
  ScopedEnv registry_env_{"KVSPL_REGISTRY", registry_.string()};
  // LC_ALL and LC_MESSAGES rank before LANG, so they must be unset for the LANG below to count.
  ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  MessageProgram boxes_{dir_.path()};
  ScopedEnv program_{"KVSPL_MESSAGE_PROGRAM", boxes_.path().string()};
};

TEST_F(ExceptionDisplayTest, ShowsTheExceptionWhereItWasCaughtAndTheThreadsContexts) {
  {
    // Contexts are listed from the outermost to the innermost, joined by " > ". Both end with this
    // block, before the second message is shown.
    ScopedExecutionContext job(u"Job 7 on \"Office\"");
    ScopedExecutionContext step(u"Upload");
    const KalveraException exception("the cloud service went away");
    Display(&exception);
  }
  const std::bad_alloc out_of_memory;
  Display(&out_of_memory);  // the contexts are gone again

  const auto calls = boxes_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].caption, English(kTextExceptionCaption));
  // Style 0 means no flags; the right-to-left case below expects one.
  EXPECT_EQ(calls[0].style, "0");
  EXPECT_EQ(calls[0].text,
            "An unexpected error occurred: the cloud service went away\n\n"
            "Source file: /build/src/kspooler/kalveracloudprint/kalvera_cloud_print.cc\n"
            "Line: 176\n"
            "Function: KalveraCloudPrint::PrintJob\n"
            "Context: Job 7 on \"Office\" > Upload");
  // The wording of what() for bad_alloc depends on the standard library, so it is asked for and
  // not spelled out.
  EXPECT_NE(calls[1].text.find(out_of_memory.what()), std::string::npos) << calls[1].text;
  // With an empty stack the context line is left out altogether.
  EXPECT_EQ(calls[1].text.find("Context"), std::string::npos) << calls[1].text;
}

TEST_F(ExceptionDisplayTest, UnknownExceptionInTheThreadsLanguageAndReadingOrder) {
  const PrinterHandle haifa(u"Haifa");
  // Replaces the English chosen in SetUp() for this thread, using the Haifa printer's he-IL value.
  TextResourceLoader::Initialize(&haifa, false);
  // A null exception stands for one of unknown type, for which there is no what() text to show.
  Display(nullptr);

  const auto calls = boxes_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caption, CKString(kHebrewTexts.Find(kTextExceptionCaption)).ToUtf8());
  EXPECT_EQ(calls[0].style, std::to_string(kMessageBoxRtlReading));
  EXPECT_NE(calls[0].text.find(CKString(kHebrewTexts.Find(kTextUnknownException)).ToUtf8()),
            std::string::npos)
      << calls[0].text;
  EXPECT_NE(calls[0].text.find("KalveraCloudPrint::PrintJob"), std::string::npos);
  EXPECT_NE(calls[0].text.find("176"), std::string::npos);
}

TEST_F(ExceptionDisplayTest, ExtraTextAndCaptionWhenGiven) {
  const std::runtime_error error("boom");
  Display(&error, u"Printing stopped.", u"Office");
  const auto calls = boxes_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caption, "Office");
  // rfind from position 0 can match just at the start, so this tests a prefix: the extra text, a
  // blank line, then the usual message.
  EXPECT_EQ(calls[0].text.rfind("Printing stopped.\n\nAn unexpected error occurred: boom\n", 0), 0u)
      << calls[0].text;
}

TEST(ExecutionContextTest, EachThreadHasItsOwnStack) {
  ScopedExecutionContext outer(u"main thread");
  bool other_was_empty = false;
  std::thread other([&] {
    other_was_empty = UtilitiesDllPerThreadStorage::GetExecutionContextStack().IsEmpty();
  });
  // The join must come before the flag is read, since the other thread writes it.
  other.join();
  EXPECT_TRUE(other_was_empty);
  // Expects exactly one name, so contexts opened earlier on this thread must have been closed by
  // now.
  ASSERT_EQ(UtilitiesDllPerThreadStorage::GetExecutionContextStack().GetNames().size(), 1u);
  EXPECT_EQ(UtilitiesDllPerThreadStorage::GetExecutionContextStack().GetNames()[0].str(),
            u"main thread");
}

}  // namespace
}  // namespace kvspl::test

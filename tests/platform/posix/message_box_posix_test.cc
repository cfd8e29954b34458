#include "platform/message_box.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/message_program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// Sends this process's standard error into a file for one scope.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    // Text still in the buffer belongs to the old destination, so it is flushed before descriptor
    // 2 changes.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copy made by dup2 does not carry O_CLOEXEC, so a program started during the capture
    // writes to the file as well.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStderr() { Restore(); }
  // Ends the capture before reading, so the file is complete; later output goes to the real
  // standard error again.
  std::string Text() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    // A negative saved_ means already restored, which lets the destructor run after Text() without
    // closing a descriptor twice.
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// No display and no program unless a test sets one.
class MessageBoxTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv program_{"KVSPL_MESSAGE_PROGRAM", std::nullopt};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(MessageBoxTest, ProgramGetsCaptionTextAndStyleAsSingleArguments) {
  MessageProgram boxes(dir_.path());
  ScopedEnv program("KVSPL_MESSAGE_PROGRAM", boxes.path().string());
  const std::string marker = (dir_ / "shell-ran").string();
  struct Case {
    std::u16string caption;
    std::u16string text;
    uint32_t style;
  };
  // Tries command substitution in both spellings and a plain command after a semicolon; if a shell
  // evaluates any of them, the marker file appears.
  const std::u16string injected =
      CKString::FromUtf8("$(touch " + marker + ") `touch " + marker + "` ; touch " + marker).str();
  // The captions include one that looks like an option and one that a shell would expand, and the
  // last case has an empty text that must still arrive as an argument.
  const Case cases[] = {
      {u"Office printer", u"Job \"report\" and 'notes'  with  spaces", kMessageBoxOk},
      {u"-n", u"first line\nsecond line\r\n\ttabbed \\ backslash", kMessageBoxRtlReading},
      {u"$HOME *", injected, kMessageBoxOk},
      {u"מדפסת", u"", kMessageBoxRtlReading},
  };
  for (const Case& c : cases) {
    ShowMessageBox(CKString(c.text), CKString(c.caption), c.style);
  }

  const auto calls = boxes.Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].caption, CKString(cases[i].caption).ToUtf8());
    EXPECT_EQ(calls[i].text, CKString(cases[i].text).ToUtf8());
    EXPECT_EQ(calls[i].style, std::to_string(cases[i].style));
  }
  // The loop takes its expected style from the same constant as the call, so this literal pins the
  // number itself: 2 to the power of 20, in decimal.
  EXPECT_EQ(calls[1].style, "1048576");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell interpreted the text";
}

TEST_F(MessageBoxTest, ReturnsOnlyAfterTheProgramHasExitedAndLeavesNoZombie) {
  MessageProgram boxes(dir_.path(), /*hold=*/true);
  ScopedEnv program("KVSPL_MESSAGE_PROGRAM", boxes.path().string());

  std::atomic<bool> returned{false};
  // The call blocks until the box is dismissed, so it needs its own thread while this one opens
  // the gate.
  std::thread shower([&] {
    ShowMessageBox(u"text", u"caption", kMessageBoxOk);
    returned = true;
  });
  ASSERT_TRUE(boxes.WaitUntilShowing());
  // The program is blocked at the gate, so the box cannot have been dismissed yet.
  EXPECT_FALSE(returned);
  boxes.Dismiss();
  shower.join();
  EXPECT_TRUE(returned);

  const auto calls = boxes.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Reaped: a zombie would still answer kill(pid, 0).
  EXPECT_EQ(kill(calls[0].pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(MessageBoxTest, ProgramInheritsNoDescriptorButTheStandardStreams) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const auto report = dir_ / "fds";
  const auto script = dir_ / "fds.sh";
  // In the script $$ is the shell's own process id, so it looks for the leaked number among its
  // own descriptors.
  WriteFile(script, "#!/bin/sh\nif [ -e /proc/$$/fd/" + std::to_string(leaked) +
                        " ]; then echo inherited; else echo closed; fi > '" + report.string() +
                        "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ScopedEnv program("KVSPL_MESSAGE_PROGRAM", script.string());

  ShowMessageBox(u"text", u"caption", kMessageBoxOk);
  // Closed only after the call, so the descriptor is open in this process while the program
  // starts.
  close(leaked);
  EXPECT_EQ(ReadFile(report), "closed\n");
}

TEST_F(MessageBoxTest, ProgramThatCannotStartCountsAsDismissedAndFallsBackToStderr) {
  const std::string missing = (dir_ / "no-such-program").string();
  const std::string not_executable = (dir_ / "plain-file").string();
  WriteFile(not_executable, "#!/bin/sh\nexit 0\n");
  for (const std::string& program_path : {missing, not_executable}) {
    SCOPED_TRACE(program_path);
    ScopedEnv program("KVSPL_MESSAGE_PROGRAM", program_path);
    // Each round opens the file with O_TRUNC, so the second program is not judged by the line from
    // the first.
    CapturedStderr err(dir_ / "stderr");
    const auto start = std::chrono::steady_clock::now();
    ShowMessageBox(u"the text", u"the caption", kMessageBoxOk);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.Text(), "the caption: the text\n");
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(MessageBoxTest, WithoutProgramOrDisplayWritesOneLineToStderr) {
  CapturedStderr err(dir_ / "stderr");
  ShowMessageBox(u"Druckauftrag \"a\"\nzweite Zeile", u"Büro", kMessageBoxRtlReading);
  EXPECT_EQ(err.Text(), "Büro: Druckauftrag \"a\" zweite Zeile\n");
}

TEST_F(MessageBoxTest, WithDisplayRunsZenityWithTheTextEscapedForItsMarkup) {
  // A zenity of our own on PATH records how it was called.
  const auto bin = dir_ / "bin";
  std::filesystem::create_directory(bin);
  const auto args = dir_ / "zenity-args";
  // The shell's printf repeats its format for each argument, so every one ends in a NUL and the
  // boundaries between them stay visible.
  WriteFile(bin / "zenity", "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + args.string() + "'\n");
  std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    SCOPED_TRACE(variable);
    // Without this, the second round could pass on the record left by the first.
    std::filesystem::remove(args);
    ScopedEnv display(variable, ":99");
    ShowMessageBox(u"<b>5 & 6</b> \\n", u"Title <i>", kMessageBoxOk);
    std::string expected;
    // The text passed in ends in a backslash and the letter n, not a newline; the backslash comes
    // out doubled and the markup characters become entities, while the title stays as it was.
    for (const char* arg :
         {"--info", "--title=Title <i>", "--text=&lt;b&gt;5 &amp; 6&lt;/b&gt; \\\\n"}) {
      expected += arg;
      // Added as a single character, since appending a C string stops before its terminator.
      expected += '\0';
    }
    EXPECT_EQ(ReadFile(args), expected);
  }
}

}  // namespace
}  // namespace kvspl::test

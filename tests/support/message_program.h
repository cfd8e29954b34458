// MessageProgram: a stand-in for the user's message boxes. It writes a small shell script to use
// as KVSPL_MESSAGE_PROGRAM; every box the agent shows runs it, and it records the caption, text,
// style and its own process id. With `hold` the script then waits at a gate (a FIFO) until the
// test dismisses the box, so a test can observe what happens while a box is open, without
// sleeping.
//
//   MessageProgram boxes(dir.path(), /*hold=*/true);
//   ScopedEnv program("KVSPL_MESSAGE_PROGRAM", boxes.path().string());
//   ... start something that shows a box ...
//   ASSERT_TRUE(boxes.WaitUntilShowing());
//   ... the box is open now ...
//   boxes.Dismiss();

#ifndef KVSPL_TESTS_SUPPORT_MESSAGE_PROGRAM_H_
#define KVSPL_TESTS_SUPPORT_MESSAGE_PROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvspl::test {

// The styles a recorded box shows: an OK button, reading left to right or right to left.
inline constexpr const char* kStyleLeftToRight = "0";
inline constexpr const char* kStyleRightToLeft = "1048576";

// The English texts of the cloud transport's boxes, written out here as a user reads them.
inline const std::string kCloudTitle = "Kalvera Cloud Print";
inline const std::string kCloudLoginRefused =
    "Your sign-in to the Kalvera cloud was refused. Please sign in again and print once more.";
inline std::string CloudAlertText(const std::string& detail) {
  return kCloudTitle + " could not print the document.\n\n" + detail;
}
inline std::string CloudCodeText(const std::string& code) {
  return kCloudTitle + " could not print the document. Error code: " + code;
}

class MessageProgram {
 public:
  struct Call {
    std::string caption;
    std::string text;
    std::string style;  // as the program got it: a decimal number
    pid_t pid = -1;
  };

  // Writes the script (and with `hold` the gate) into `dir`, which must outlive this object.
  explicit MessageProgram(const std::filesystem::path& dir, bool hold = false);
  ~MessageProgram();
  MessageProgram(const MessageProgram&) = delete;
  MessageProgram& operator=(const MessageProgram&) = delete;

  // The script's path: the value for KVSPL_MESSAGE_PROGRAM.
  const std::filesystem::path& path() const { return script_; }

  // Every box shown so far, in the order they were recorded.
  std::vector<Call> Calls() const;
  // Polls until at least `count` boxes were recorded; false when `deadline` passed first.
  bool WaitForCalls(size_t count,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

  // With `hold`: waits until a box is open at the gate (false when `deadline` passed first),
  // then Dismiss closes every box waiting there.
  bool WaitUntilShowing(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  void Dismiss();

 private:
  std::filesystem::path script_;
  std::filesystem::path log_;
  std::filesystem::path gate_;
  int gate_writer_ = -1;
};

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_SUPPORT_MESSAGE_PROGRAM_H_

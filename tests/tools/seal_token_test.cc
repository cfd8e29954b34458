/*
 * Runs the seal-token subcommand as a program and opens its results with the library in the test
 * process. The fixture creates a fresh machine key for each test in a temporary directory and
 * points KVSPL_CLOUD_KEY at it, so calls without --key use that file. Sealing runs get the token
 * through standard input or a file, and ExpectNoToken then checks that neither output stream
 * repeats it. The last test carries a sealed trailer on through submit and ticket.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kspooler/job_ticket.h"
#include "kvcoms/machine_key.h"
#include "kvcoms/token_seal.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kvspl::test {
namespace {

// One line without blanks, as sealing demands. The refusal rows below build their bad inputs by
// repeating it with a blank or a newline between.
constexpr const char* kToken = "tok-SECRET-5f3a9c1e7b";

class SealTokenTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so the environment already names the key file here. A
  // fatal failure in SetUp makes the framework skip the test body, so no test goes on without a
  // key.
  void SetUp() override {
    const ProgramResult made = Kvspl({"--new-key"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  ProgramResult Kvspl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {KvsplPath(), "seal-token"});
    return RunProgram(args, input);
  }

  // Opens a trailer file with the machine key.
  bool Unseal(const std::filesystem::path& trailer, UserTokenFields* fields) {
    // The trailer is binary, so its size is passed along explicitly; the string has to live until
    // the unsealing call returns because that call works on a pointer into it.
    const std::string bytes = ReadFile(trailer);
    return UnsealUserToken(ReadMachineKey(CKString::FromUtf8(key_file_.string())),
                           reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fields);
  }

  // Both streams are searched, since a token echoed in an error message is as much a leak as one
  // in normal output.
  static void ExpectNoToken(const ProgramResult& result) {
    EXPECT_EQ(result.err.find(kToken), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find(kToken), std::string::npos) << result.out;
  }

  // Declaration order matters: key_file_ is made from dir_, and key_env_ from key_file_.
  // Destruction runs the other way round, so the directory goes last.
  TempDir dir_;
  std::filesystem::path key_file_ = dir_ / "cloud.key";
  ScopedEnv key_env_{"KVSPL_CLOUD_KEY", key_file_.string()};
};

TEST_F(SealTokenTest, NewKeyIsPrivateAndNeverReplaced) {
  struct stat st {};
  ASSERT_EQ(stat(key_file_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key = ReadFile(key_file_);
  const ProgramResult again = Kvspl({"--new-key"});
  EXPECT_NE(again.exit_code, 0);
  // A failing exit status alone would not prove that the old key survived, so its bytes are
  // compared too. Losing them would make trailers sealed with that key unreadable.
  EXPECT_EQ(ReadFile(key_file_), key);
  const ProgramResult elsewhere = Kvspl({"--new-key", "--key", (dir_ / "b.key").string()});
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  // Differing bytes show that a key is generated on each call.
  EXPECT_NE(ReadFile(dir_ / "b.key"), key);
}

// A key an unprivileged agent reads through its group: made for that group from the start, and
// accepted by the key rule; a group that does not exist leaves no key at all.
TEST_F(SealTokenTest, NewKeyForAGroup) {
  // The test's own effective group is one that a file's owner may assign without privileges, so
  // this runs as an ordinary user.
  const struct group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  const auto shared = dir_ / "shared.key";
  const ProgramResult made =
      Kvspl({"--new-key", "--group", own->gr_name, "--key", shared.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct stat st {};
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  // Group members may read the key but not change it, and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, getegid());
  MachineKeyError error = MachineKeyError::kNone;
  // Reading it through the library applies the same rule the agent uses: group read access is
  // accepted, while the 0644 file in a later test is refused.
  EXPECT_FALSE(ReadMachineKey(CKString::FromUtf8(shared.string()), &error).empty());
  EXPECT_EQ(error, MachineKeyError::kNone);

  const auto nowhere = dir_ / "nowhere.key";
  const ProgramResult refused =
      Kvspl({"--new-key", "--group", "no-such-group-kvspl", "--key", nowhere.string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("no-such-group-kvspl"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  // --group belongs to --new-key only.
  EXPECT_NE(Kvspl({"--group", own->gr_name, "-o", (dir_ / "t").string()}).exit_code, 0);
}

TEST_F(SealTokenTest, SealsTokenFromStdinOrFile) {
  const auto out = dir_ / "trailer.bin";
  // Both passes write the same path, so the second one also shows that sealing accepts an output
  // file that is already there.
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "token file" : "standard input");
    std::vector<std::string> args = {"--primary-url",   "https://print.example.com/api",
                                     "--secondary-url", "http://127.0.0.1:9/api",
                                     "--created",       "2021-03-04T08:04:09Z",
                                     "--expires",       "2021-04-04T08:04:09Z",
                                     "--output",        out.string()};
    std::string input;
    if (from_file) {
      // The file ends its line with CR LF and standard input with LF alone. The token compared at
      // the end has neither, so both endings must be stripped before sealing.
      WriteFile(dir_ / "token.txt", std::string(kToken) + "\r\n");
      args.insert(args.end(), {"--token-file", (dir_ / "token.txt").string()});
    } else {
      input = std::string(kToken) + "\n";
    }
    const ProgramResult sealed = Kvspl(args, input);
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    ExpectNoToken(sealed);

    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The permissions do not stand in for encryption: the clear token must be absent from the
    // file's bytes as well.
    EXPECT_EQ(ReadFile(out).find(kToken), std::string::npos);
    UserTokenFields fields;
    ASSERT_TRUE(Unseal(out, &fields));
    EXPECT_EQ(fields.primary_url, "https://print.example.com/api");
    EXPECT_EQ(fields.secondary_url, "http://127.0.0.1:9/api");
    EXPECT_EQ(fields.creation_time, "2021-03-04T08:04:09Z");
    EXPECT_EQ(fields.expiration_time, "2021-04-04T08:04:09Z");
    EXPECT_EQ(fields.token.view(), kToken);
  }
}

// Each row spoils one part of an otherwise complete call. In the missing-key row the environment
// still names a good key, so the failure also shows that --key takes precedence. The two-line row
// ends in a newline, which is fine by itself; it is the second line that must be refused.
TEST_F(SealTokenTest, RefusalsNeverShowTheToken) {
  const std::string out = (dir_ / "t.bin").string();
  const std::vector<std::string> good_url = {"--primary-url", "https://p.example.com"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"plain http off loopback",
       {"--primary-url", "http://p.example.com", "-o", out},
       std::string(kToken)},
      {"bad secondary",
       {"--primary-url", "https://p", "--secondary-url", "ftp://x", "-o", out},
       std::string(kToken)},
      {"no primary", {"-o", out}, std::string(kToken)},
      {"no output", good_url, std::string(kToken)},
      {"bad time",
       {"--primary-url", "https://p", "--expires", "tomorrow", "-o", out},
       std::string(kToken)},
      {"token with a blank",
       {"--primary-url", "https://p", "-o", out},
       std::string(kToken) + " " + kToken},
      {"two lines",
       {"--primary-url", "https://p", "-o", out},
       std::string(kToken) + "\n" + kToken + "\n"},
      {"no token", {"--primary-url", "https://p", "-o", out}, ""},
      {"missing key",
       {"--primary-url", "https://p", "--key", "/nonexistent/k", "-o", out},
       std::string(kToken)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramResult result = Kvspl(c.args, c.input);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_FALSE(result.err.empty());
    ExpectNoToken(result);
    // All rows share this path, so a refusal that left a file behind would be caught in its own
    // row.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // There is no option that takes the token itself: other users could read it in /proc.
  EXPECT_NE(Kvspl({"--primary-url", "https://p", "--token", "x", "-o", out}).exit_code, 0);
}

TEST_F(SealTokenTest, KeyOthersCanReadIsRefused) {
  // Read access for others is what makes the key unacceptable; its content stays valid.
  ASSERT_EQ(chmod(key_file_.c_str(), 0644), 0);
  const ProgramResult result =
      Kvspl({"--primary-url", "https://p", "-o", (dir_ / "t.bin").string()}, kToken);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("chmod 600"), std::string::npos) << result.err;
  ExpectNoToken(result);
}

// The trailer goes into a ticket with `kvspl submit`; neither tool shows the token, and the
// ticket holds exactly the sealed bytes.
TEST_F(SealTokenTest, TrailerTravelsThroughSubmitUnseen) {
  const auto trailer = dir_ / "trailer.bin";
  // Plain http is accepted for localhost, while the refusal rows reject it for a remote host.
  const ProgramResult sealed =
      Kvspl({"--primary-url", "http://localhost:8080", "-o", trailer.string()}, kToken);
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  std::filesystem::create_directory(dir_ / "spool");
  WriteFile(dir_ / "print.ps", "%!PS\n");
  const ProgramResult submitted =
      RunProgram({KvsplPath(), "submit", (dir_ / "spool").string(), (dir_ / "print.ps").string(),
                  "--name", "JOB1", "--port-type", "cloud", "--printer", "P", "--document",
                  "doc.pdf", "--trailer-file", trailer.string()});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  ExpectNoToken(submitted);
  const ProgramResult shown =
      RunProgram({KvsplPath(), "ticket", (dir_ / "spool" / "JOB1.TKT").string()});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  ExpectNoToken(shown);
  const std::string ticket = ReadFile(dir_ / "spool" / "JOB1.TKT");
  const std::string sealed_bytes = ReadFile(trailer);
  // Guards the subtraction below: with a ticket shorter than the trailer it would wrap around and
  // substr would throw.
  ASSERT_GE(ticket.size(), sealed_bytes.size());
  // The trailer is the last part of a ticket, so its tail of the same length must match byte for
  // byte.
  EXPECT_EQ(ticket.substr(ticket.size() - sealed_bytes.size()), sealed_bytes);
}

}  // namespace
}  // namespace kvspl::test

/*
 * Checks a named, manual-reset Windows event that several holders reach by name, within one
 * process and across two. Create gives a holder that can signal, while OpenForWaiting looks for an
 * event made elsewhere and gives one that can wait but not signal. Tests take a fresh name from
 * UniqueName, so runs do not meet each other's objects. The cross-process test pairs a parent with
 * a disabled child test and orders the two by rendezvous built on the same name. Access rights are
 * read from the kernel object's own DACL instead of being inferred from behaviour.
 */
#include "platform/named_event.h"

#include <aclapi.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "child_test.h"

namespace kvspl::test {
namespace {

// An upper bound, not an expected duration. Elapsed times are checked to be below it, so a slow
// machine still passes while a wait that ran its full 30 seconds fails.
constexpr int kGenerousMs = 30000;

CKString Named(const std::string& utf8) { return CKString::FromUtf8(utf8); }

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
struct SidFreer {
  void operator()(void* sid) const { FreeSid(sid); }
};

// The check is EXPECT because the ASSERT macros return void and cannot be used in a function that
// returns a value. After a failure the null pointer is still handed back.
std::unique_ptr<NamedEvent> Open(const std::string& name) {
  std::string error;
  auto event = NamedEvent::Create(Named(name), &error);
  EXPECT_TRUE(event) << error;
  return event;
}

TEST(NamedEventTest, ManualResetStateIsSharedByEveryHolder) {
  const std::string name = UniqueName("E");
  auto agent = Open(name);
  auto launcher = Open(name);
  ASSERT_TRUE(agent && launcher);
  EXPECT_FALSE(agent->IsSignalled());
  EXPECT_FALSE(launcher->IsSignalled());

  ASSERT_TRUE(agent->Set());
  EXPECT_TRUE(launcher->IsSignalled());
  EXPECT_TRUE(agent->IsSignalled()) << "manual reset: stays signalled";
  EXPECT_EQ(launcher->Wait(0), NamedEvent::WaitResult::kSignalled);
  EXPECT_TRUE(Open(name)->IsSignalled()) << "a later opener sees the living object's state";
}

TEST(NamedEventTest, WaitWakesOnSetAndTimesOutWithout) {
  const std::string name = UniqueName("E");
  auto waiter = Open(name);
  // Nobody has signalled yet, so this short wait must run out; it also shows that the wait below
  // does not start on a signalled event.
  EXPECT_EQ(waiter->Wait(50), NamedEvent::WaitResult::kTimedOut);

  NamedEvent::WaitResult result = NamedEvent::WaitResult::kFailed;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiting([&] { result = waiter->Wait(kGenerousMs); });
  // Set may run before the thread has reached Wait. That is harmless, since a manual-reset event
  // stays signalled and a late Wait returns at once.
  EXPECT_TRUE(Open(name)->Set()) << "any agent of the user may signal, not only the first";
  waiting.join();
  // The thread writes result without a lock, so it may be read only after the join.
  EXPECT_EQ(result, NamedEvent::WaitResult::kSignalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGenerousMs))
      << "woken by Set, not by the time-out";
}

// Everyone may wait, only the creating user may signal: the object's DACL as the system keeps
// it, read back through a handle of its own.
TEST(NamedEventTest, EveryoneMayWaitOnlyTheOwnerMaySignal) {
  const std::string name = UniqueName("E");
  auto event = Open(name);
  ASSERT_TRUE(event);
  // READ_CONTROL is the right needed to read the DACL; neither waiting nor signalling is asked
  // for. The cast works because wchar_t is 16 bits wide on Windows.
  kvspl::win32::KernelHandle opened(
      OpenEventW(READ_CONTROL, FALSE, reinterpret_cast<const wchar_t*>(Named(name).c_str())));
  ASSERT_TRUE(opened.valid());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(opened.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // dacl points into this one LocalAlloc block, so the block has to outlive the loop over the
  // entries.
  const std::unique_ptr<void, LocalFreer> descriptor_memory(descriptor);
  ASSERT_NE(dacl, nullptr) << "a NULL DACL would let anybody signal";

  SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
  PSID world = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &world));
  const std::unique_ptr<void, SidFreer> world_sid(world);
  HANDLE raw_token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token));
  const kvspl::win32::KernelHandle token(raw_token);
  // GetTokenInformation writes a TOKEN_USER followed by the SID it points to, hence the extra room
  // for the longest SID. The alignment makes the cast to TOKEN_USER valid.
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, user, sizeof user, &size));
  const PSID owner = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;

  // Rights are gathered by OR, since one SID may have several entries. Two entries with masks 0x1
  // and 0x2 count as 0x3.
  ACCESS_MASK world_mask = 0;
  ACCESS_MASK owner_mask = 0;
  ACCESS_MASK others_mask = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The cast above fits allow entries only, so another type of entry ends the test before its
    // mask or SID is read.
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The SID lies inside the entry itself; SidStart is merely its first DWORD, so its address is
    // the address of the SID.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(sid, world)) {
      world_mask |= allowed->Mask;
    } else if (EqualSid(sid, owner)) {
      owner_mask |= allowed->Mask;
    } else {
      others_mask |= allowed->Mask;
    }
  }

  // An exact comparison: one more bit for Everyone, such as EVENT_MODIFY_STATE, would let others
  // signal and fails here.
  EXPECT_EQ(world_mask, static_cast<ACCESS_MASK>(SYNCHRONIZE));
  EXPECT_EQ(others_mask, 0u);
  // Either bit is enough, because the entry may carry the generic right or the specific one.
  EXPECT_TRUE(owner_mask & (GENERIC_ALL | EVENT_MODIFY_STATE)) << std::hex << owner_mask;
}

TEST(NamedEventTest, WaiterGivesUpWhenNobodyCreatesTheEvent) {
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(NamedEvent::OpenForWaiting(Named(UniqueName("E")), 200, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kGenerousMs));
}

// A launcher: waits for the event named by the argument to be created, then to be signalled.
// It may wait but not signal.
TEST(NamedEventChild, DISABLED_WaitForReady) {
  // The DISABLED_ prefix keeps an ordinary run from starting this half alone, where no parent
  // would supply a name or signal the event.
  const std::string name = ChildArgument();
  ASSERT_FALSE(name.empty());
  // Set before the search starts, so that the parent creates the event only once this process is
  // running and about to look.
  Rendezvous(name + "-opening").Set();
  std::string error;
  auto event = NamedEvent::OpenForWaiting(Named(name), kChildMs, &error);
  ASSERT_TRUE(event) << error;
  EXPECT_FALSE(event->Set()) << "a waiter cannot signal";
  Rendezvous(name + "-opened").Set();
  EXPECT_EQ(event->Wait(kChildMs), NamedEvent::WaitResult::kSignalled);
}

// The order is the point of the test: the child reports that it is opening, the parent creates the
// event, the child reports that it has it open and has tried Set, and only then does the parent
// signal. Signalling earlier would spoil the check that the child's Set had no effect.
TEST(NamedEventTest, WaiterInAnotherProcessFindsTheEventAndWakesOnSet) {
  const std::string name = UniqueName("E");
  Rendezvous opening(name + "-opening");
  Rendezvous opened(name + "-opened");
  ChildTest child("NamedEventChild.DISABLED_WaitForReady", name);
  ASSERT_TRUE(child.started());
  // Created after the child began to look for it: it must find it all the same.
  ASSERT_TRUE(opening.WaitFor(kChildMs, child.process()));
  auto agent = Open(name);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(opened.WaitFor(kChildMs, child.process())) << "the child did not find the event";
  EXPECT_FALSE(agent->IsSignalled()) << "the waiter's failed Set changed nothing";
  ASSERT_TRUE(agent->Set());
  // Checks that fail in the child show up here through its exit code; a child that never ends
  // gives no 0 either.
  EXPECT_EQ(child.Join(kChildMs), std::optional<DWORD>(0));
}

}  // namespace
}  // namespace kvspl::test

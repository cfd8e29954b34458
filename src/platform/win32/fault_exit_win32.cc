#include "platform/fault_exit.h"

#include "platform/win32/lean_windows.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {

// The exception a C++ throw raises with GCC's unwinder ("GCC" in its low bytes): it reaches the
// filter when no handler takes it.
constexpr DWORD kGccThrow = 0x20474343;
constexpr DWORD kHeapCorruption = 0xC0000374;
constexpr DWORD kStackBufferOverrun = 0xC0000409;
constexpr int kFramesShown = 16;

// One line built in a fixed buffer: the process may have failed in its own heap.
class Line {
 public:
  void Add(const char* text) {
    while (*text != '\0' && used_ < sizeof text_ - 2) text_[used_++] = *text++;
  }
  void AddHex(uint64_t value, int min_digits = 1) {
    char digits[16];
    int count = 0;
    do {
      digits[count++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0 || count < min_digits);
    while (count > 0 && used_ < sizeof text_ - 2) text_[used_++] = digits[--count];
  }
  // Where `address` lies: the module's file name and the offset into its image.
  void AddAddress(uint64_t address) {
    HMODULE module = nullptr;
    char path[MAX_PATH];
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<const char*>(address), &module) &&
        GetModuleFileNameA(module, path, sizeof path) != 0) {
      const char* name = path;
      for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/') name = c + 1;
      }
      Add(name);
      Add("+0x");
      AddHex(address - reinterpret_cast<uint64_t>(module));
    } else {
      Add("0x");
      AddHex(address);
    }
  }
  void Write() {
    text_[used_++] = '\n';
    text_[used_] = '\0';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text_, static_cast<DWORD>(used_), &written, nullptr);
    OutputDebugStringA(text_);
  }

 private:
  char text_[1024];
  size_t used_ = 0;
};

const char* Describe(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "division by zero";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "misaligned data";
    case kHeapCorruption:
      return "heap corruption";
    case kStackBufferOverrun:
      return "stack buffer overrun";
    case kGccThrow:
      return "C++ exception nobody caught";
    default:
      return "exception";
  }
}

// The callers of the faulting frame, from the unwind tables of the images.
void AddCallers(Line& line, const CONTEXT& faulting) {
  CONTEXT context = faulting;
  const char* separator = ", called from ";
  for (int frame = 0; frame < kFramesShown; ++frame) {
    DWORD64 image_base = 0;
    RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A leaf function: its return address is on top of the stack.
      if (context.Rsp == 0) break;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += sizeof(DWORD64);
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher_frame = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context,
                       &handler_data, &establisher_frame, nullptr);
    }
    if (context.Rip == 0) break;
    line.Add(separator);
    separator = " ";
    line.AddAddress(context.Rip);
  }
}

std::atomic<bool> reporting{false};

LONG WINAPI EndProcessOnFault(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  // A second fault, on another thread or while this line is made, ends the process at once.
  if (reporting.exchange(true)) {
    TerminateProcess(GetCurrentProcess(), record.ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  Line line;
  char program[MAX_PATH];
  const char* name = "process";
  if (GetModuleFileNameA(nullptr, program, sizeof program) != 0) {
    name = program;
    for (const char* c = program; *c != '\0'; ++c) {
      if (*c == '\\' || *c == '/') name = c + 1;
    }
  }
  line.Add(name);
  line.Add(": unhandled exception 0x");
  line.AddHex(record.ExceptionCode, 8);
  line.Add(" (");
  line.Add(Describe(record.ExceptionCode));
  line.Add(") at ");
  line.AddAddress(reinterpret_cast<uint64_t>(record.ExceptionAddress));
  // A stack overflow leaves too little stack to walk the others safely.
  if (record.ExceptionCode != EXCEPTION_STACK_OVERFLOW) AddCallers(line, *pointers->ContextRecord);
  line.Write();
  // The exit code of a faulting process on Windows. TerminateProcess from the faulting thread
  // itself also gives a Linux parent this code under Wine.
  TerminateProcess(GetCurrentProcess(), record.ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallFaultExit() { SetUnhandledExceptionFilter(EndProcessOnFault); }

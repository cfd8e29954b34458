// How a process of ours ends when it dies of a fault that nothing handles (an access violation,
// an illegal instruction, a stack overflow): with a non-zero exit code, so that a launcher can
// tell a crash from a normal end (the agent's normal end is always 0).
//
// Linux: the kernel's default action ends the process by the signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT); waitpid tells so, and a shell shows 128 + the signal number. Nothing is
// installed, so the sanitizers and core dumps keep their own handling.
// Windows: the process ends with the exception's code as its exit code, as Windows ends a process
// that faults (0xC0000005 for an access violation), after one line on standard error and the
// debugger output that names the fault and where it happened:
//
//   kvsplTU.exe: unhandled exception 0xC0000005 (access violation) at kvsplTU.exe+0x1a2b,
//   called from kvsplTU.exe+0x3c4d kvsplTU.exe+0x5e6f ...
//
// (one line). The offsets are from the start of the image: with the image base the program was
// linked for (0x140000000 for ours), x86_64-w64-mingw32-addr2line resolves them. Ending the
// process here, rather than leaving it to the system, matters under Wine: Wine ends a faulting
// process through its debugger, and a Linux parent then often sees exit code 0. Under Wine a
// Linux parent sees the low byte of the code (5 for an access violation).

#ifndef KVSPL_PLATFORM_FAULT_EXIT_H_
#define KVSPL_PLATFORM_FAULT_EXIT_H_

// Installs the process-wide handling; called once at start.
void InstallFaultExit();

#endif  // KVSPL_PLATFORM_FAULT_EXIT_H_

/*
 * Replaces the program's global operator new and delete with versions built on malloc and free,
 * and can make a single allocation throw std::bad_alloc. The arming functions set thread-local
 * sizes that Allocate compares with each request; a match clears both and sets the flag that
 * DisarmAllocationFailure returns.
 */
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

thread_local size_t fail_allocation_of = 0;    // exactly this many bytes
thread_local size_t fail_allocation_from = 0;  // this many bytes or more
thread_local bool failed = false;

void* Allocate(size_t size) {
  if ((fail_allocation_of != 0 && size == fail_allocation_of) ||
      (fail_allocation_from != 0 && size >= fail_allocation_from)) {
    // Disarmed before the throw, so allocations made while the exception is handled go through.
    fail_allocation_of = fail_allocation_from = 0;
    failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for exhausted memory.
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, size_t) noexcept { std::free(memory); }

namespace kvspl::test {

void ArmAllocationFailureOf(size_t size) {
  fail_allocation_of = size;
  failed = false;
}

void ArmAllocationFailureFrom(size_t size) {
  fail_allocation_from = size;
  failed = false;
}

bool DisarmAllocationFailure() {
  fail_allocation_of = fail_allocation_from = 0;
  return failed;
}

}  // namespace kvspl::test

// A failing allocator for the kspooler test program: a test arms it on the thread that is to
// fail, and the next allocation there that matches throws std::bad_alloc, as on a machine out of
// memory. Unarmed, and on every other thread, operator new is malloc.
//
//   ArmAllocationFailureOf(bytes);      // on the thread under test
//   ... code under test ...
//   ASSERT_TRUE(DisarmAllocationFailure());  // the failure happened

#ifndef KVSPL_TESTS_KSPOOLER_FAILING_ALLOCATOR_H_
#define KVSPL_TESTS_KSPOOLER_FAILING_ALLOCATOR_H_

#include <cstddef>

namespace kvspl::test {

// The next allocation on this thread of exactly `size` bytes fails.
void ArmAllocationFailureOf(size_t size);
// The next allocation on this thread of `size` bytes or more fails.
void ArmAllocationFailureFrom(size_t size);
// Disarms this thread; true when the armed failure happened.
bool DisarmAllocationFailure();

}  // namespace kvspl::test

#endif  // KVSPL_TESTS_KSPOOLER_FAILING_ALLOCATOR_H_

/*
 * A recursive lock built from a mutex, an owner and a depth; the mutex guards only these fields
 * and is not held while a delivery runs.
 */
#include "kvutil/device_lock.h"

#include <new>

std::unique_ptr<DeviceLock> DeviceLock::Create() {
  try {
    return std::make_unique<DeviceLock>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void DeviceLock::Wait() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(mutex_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return;
  }
  // Testing depth_ again after each wake-up covers spurious ones and a thread that took the lock
  // first.
  released_.wait(guard, [this] { return depth_ == 0; });
  owner_ = self;
  depth_ = 1;
}

bool DeviceLock::Release() {
  std::unique_lock<std::mutex> guard(mutex_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    guard.unlock();
    released_.notify_one();
  }
  return true;
}

void WaitForDeviceLock(DeviceLock* lock) {
  if (lock != nullptr) lock->Wait();
}

void ReleaseDeviceLock(DeviceLock* lock) {
  if (lock != nullptr) lock->Release();
}

// DeviceLock: the device-access lock of one agent process.
//
// Every transport waits for it, without a time limit, before it talks to a device or the cloud
// service, and releases it when its delivery is over, so one delivery at a time runs within the
// agent while all the waiting for tickets and print data goes on in parallel. It serialises
// nothing across processes.
//
// Like the Windows mutex it stands in for, it is owned by a thread: the thread that waited for it
// releases it, may wait again while holding it (each wait then needs its own release), and a
// release by a thread that does not own it changes nothing and returns false.
//
// The agent passes the lock around as a plain pointer that may be null: a null lock serialises
// nothing, and waiting for it or releasing it returns at once.

#ifndef KVSPL_KVUTIL_DEVICE_LOCK_H_
#define KVSPL_KVUTIL_DEVICE_LOCK_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class DeviceLock {
 public:
  // A new lock, not owned. Null when the lock cannot be made.
  static std::unique_ptr<DeviceLock> Create();

  DeviceLock() = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  // Blocks until this thread owns the lock.
  void Wait();
  // Gives one level of ownership back; false when this thread does not own the lock.
  bool Release();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  int depth_ = 0;
};

// The null-tolerant calls the transports use.
void WaitForDeviceLock(DeviceLock* lock);
void ReleaseDeviceLock(DeviceLock* lock);

// Holds the lock for one scope: waits in the constructor, releases in the destructor, so the lock
// is given back on every path out of a delivery.
class DeviceLockHold {
 public:
  explicit DeviceLockHold(DeviceLock* lock) : lock_(lock) { WaitForDeviceLock(lock_); }
  ~DeviceLockHold() { ReleaseDeviceLock(lock_); }
  DeviceLockHold(const DeviceLockHold&) = delete;
  DeviceLockHold& operator=(const DeviceLockHold&) = delete;

 private:
  DeviceLock* lock_;
};

#endif  // KVSPL_KVUTIL_DEVICE_LOCK_H_

// CMutexLock: a kernel mutex (level 0) embedded in the driver objects that need one. Its owner may
// take it again. Passive or APC level only.
#pragma once

#include "platform/kernel/wdm.h"

class CMutexLock {
 public:
  CMutexLock() { KeInitializeMutex(&m_Mutex, 0); }
  virtual ~CMutexLock() = default;
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  // Waits without time-out; TRUE.
  virtual BOOLEAN Lock();
  // Releases one acquisition; TRUE.
  virtual BOOLEAN Unlock();
  // Tries without waiting; TRUE only when the mutex was acquired.
  virtual BOOLEAN Wait();
  // The same as Unlock.
  virtual BOOLEAN Release();

 private:
  KMUTEX m_Mutex;
};

// Holds a CMutexLock for a scope.
class CMutexLockGuard {
 public:
  explicit CMutexLockGuard(CMutexLock& lock) : m_Lock(lock) { m_Lock.Lock(); }
  ~CMutexLockGuard() { m_Lock.Unlock(); }
  CMutexLockGuard(const CMutexLockGuard&) = delete;
  CMutexLockGuard& operator=(const CMutexLockGuard&) = delete;

 private:
  CMutexLock& m_Lock;
};

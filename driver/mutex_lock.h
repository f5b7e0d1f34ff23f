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

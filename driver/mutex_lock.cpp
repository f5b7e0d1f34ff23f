/*
 * Lock waits on the kernel mutex with no time-out, Wait polls it with a zero time-out, and Release
 * forwards to Unlock.
 */
#include "driver/mutex_lock.h"

BOOLEAN CMutexLock::Lock() {
  KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, nullptr);
  return TRUE;
}

BOOLEAN CMutexLock::Unlock() {
  KeReleaseMutex(&m_Mutex, FALSE);
  return TRUE;
}

BOOLEAN CMutexLock::Wait() {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS ? TRUE : FALSE;
}

BOOLEAN CMutexLock::Release() { return Unlock(); }

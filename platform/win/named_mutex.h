// Single instance: the named mutex a program creates at start (CreateMutexW, not initially owned).
// It is a lock file held with flock in the runtime folder, so it is released when the process dies.
#pragma once

#include <string>
#include <string_view>

namespace qm::win {

// The lock file's name in the runtime folder for a mutex name: any text gives one safe file name
// (no separator, no dot name, at most 255 bytes), case kept; distinct names give distinct files
// (names whose encoding passes 200 bytes are told apart by a 64-bit hash of the whole name).
std::string NamedMutexFileName(std::u16string_view name);

class NamedMutex {
 public:
  // Creates or opens the mutex of that name (any text: it is encoded into a safe file name).
  explicit NamedMutex(std::u16string_view name);
  ~NamedMutex();  // CloseHandle
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // False when the mutex could not be created at all (no runtime folder).
  bool valid() const { return fd_ >= 0 || alreadyExists_; }
  // GetLastError() == ERROR_ALREADY_EXISTS after the creation: another handle (any process) has it.
  bool AlreadyExists() const { return alreadyExists_; }
  // ReleaseMutex: lets the name go while the object lives on.
  void Release();

 private:
  int fd_ = -1;
  bool alreadyExists_ = false;
};

}  // namespace qm::win

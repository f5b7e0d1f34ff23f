#include "platform/win/dynamic_library.h"

#include <dlfcn.h>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/text.h"

namespace qm::win {

namespace {
thread_local std::string t_loadError;
}  // namespace

HMODULE LoadLibraryW(std::u16string_view path) {
  const std::string posix = ToPosixPath(path);
  if (posix.empty() || posix.front() != '/') {
    t_loadError = "not a full path: " + Utf16ToUtf8(path);
    DebugPrintf("LoadLibrary: %s\n", t_loadError.c_str());
    return 0;
  }
  // Only a regular file is loaded, never through a link in its place, and a FIFO is not waited on
  // (the loader's own open would wait for a writer for good): checked by an open of our own first.
  // The loader then opens the path again; it is not handed our descriptor through /proc/self/fd,
  // since it keeps the name it is given: dladdr and $ORIGIN would name /proc/self/fd, and a later
  // load through the same descriptor number would get this library back. Whoever could swap the
  // file between the two opens could as well have put another library in its place.
  if (!OpenRegularFile(posix)) {
    t_loadError = posix + ": " + DescribeFileRefusal(posix, errno);
    DebugPrintf("LoadLibrary: %s\n", t_loadError.c_str());
    return 0;
  }
  void* handle = ::dlopen(posix.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    t_loadError = why ? why : "cannot be loaded";
    DebugPrintf("LoadLibrary: %s\n", t_loadError.c_str());
    return 0;
  }
  t_loadError.clear();
  return reinterpret_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, std::string_view name) {
  if (module == 0) return nullptr;
  const std::string symbol(name);
  void* address = ::dlsym(reinterpret_cast<void*>(module), symbol.c_str());
  return reinterpret_cast<FARPROC>(address);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == 0) return FALSE;
  return ::dlclose(reinterpret_cast<void*>(module)) == 0 ? TRUE : FALSE;
}

std::string GetLoadLibraryError() { return t_loadError; }

}  // namespace qm::win

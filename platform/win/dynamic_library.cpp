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

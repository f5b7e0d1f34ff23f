// Dynamic libraries: LoadLibraryW, GetProcAddress and FreeLibrary over dlopen. A library keeps the
// file name the programs use ("Setting.dll", "Zebrill.dll"): it is a shared object of that name.
//
// Only a full path is loaded (in the platform's form, each existing component found case-blind):
// a bare or relative name is refused, so neither a search path nor the current folder can supply
// a library. Only a regular file is loaded: a symbolic link in the library's own place is refused,
// never followed (links among the folders above it are the user's, and followed), and so are a
// folder, a device and a FIFO, which is never waited on; each refusal has its debug line. The file's
// ELF header and program headers are read first: a library of another class, byte order or machine,
// no shared library, or one cut short (a program header or segment past the file's end, which the
// loader would map all the same) is refused with a line naming what is wrong.
// Symbols are bound at load time (a library with an unresolved symbol does not load)
// and kept to the library (RTLD_LOCAL). The library's own undefined symbols resolve against what
// the program exports: a program built with qm_host_platform (cmake/Quellmark.cmake) exports its
// whole platform, so a library it loads calls the program's platform, never a copy of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/window_types.h"

namespace qm::win {

using HMODULE = uintptr_t;
// An exported function, to be cast to its real type by the caller.
using FARPROC = void (*)();

// The loaded library, or 0 (see GetLoadLibraryError). Loading a library again counts up.
HMODULE LoadLibraryW(std::u16string_view path);
// The export of that exact name, or null.
FARPROC GetProcAddress(HMODULE module, std::string_view name);
// Counts the load down and unloads at zero. FALSE for 0 or a failure.
BOOL FreeLibrary(HMODULE module);
// Why the calling thread's last LoadLibraryW failed (the loader's words); empty after a success.
std::string GetLoadLibraryError();

}  // namespace qm::win

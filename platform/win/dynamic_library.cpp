#include "platform/win/dynamic_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/posix_io.h"
#include "platform/win/text.h"

namespace qm::win {

namespace {

thread_local std::string t_loadError;

// What this program is built for: a library for anything else cannot be loaded into it.
#if defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr uint16_t kOwnMachine = EM_386;
#elif defined(__arm__)
constexpr uint16_t kOwnMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t kOwnMachine = EM_RISCV;
#else
#error "the machine this program is built for has no ELF machine number here"
#endif
#if UINTPTR_MAX == UINT64_MAX
using ElfHeader = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
constexpr unsigned char kOwnClass = ELFCLASS64;
static_assert(sizeof(ElfHeader) == 64 && sizeof(ProgramHeader) == 56);
#else
using ElfHeader = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
constexpr unsigned char kOwnClass = ELFCLASS32;
static_assert(sizeof(ElfHeader) == 52 && sizeof(ProgramHeader) == 32);
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kOwnByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kOwnByteOrder = ELFDATA2MSB;
#endif

std::string MachineName(uint16_t machine) {
  static constexpr struct {
    uint16_t machine;
    const char* name;
  } kNames[] = {{EM_386, "i386"},       {EM_X86_64, "x86-64"},     {EM_ARM, "ARM"},       {EM_AARCH64, "AArch64"},
                {EM_RISCV, "RISC-V"},   {EM_PPC, "PowerPC"},       {EM_PPC64, "PowerPC 64"}, {EM_S390, "S/390"},
                {EM_MIPS, "MIPS"},      {EM_SPARCV9, "SPARC V9"},  {EM_IA_64, "IA-64"}};
  for (const auto& known : kNames)
    if (known.machine == machine) return std::string(known.name) + " (machine " + std::to_string(machine) + ")";
  return "machine " + std::to_string(machine);
}

// A field of a header read from the file, at its place in the layout. The file's byte order is this
// program's (checked first), so the bytes are the value.
template <typename T>
T FieldAt(const unsigned char* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// Reads exactly n bytes at offset; false on an error or a short read.
bool ReadAt(int fd, void* into, size_t n, uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(into);
  while (n > 0) {
    const ssize_t got = ::pread(fd, bytes, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Why the file open at fd cannot be a library of this program, in words for its line; empty when
// its ELF header and program headers fit. The loader maps each loadable segment from the file as
// its headers say: a segment past the file's end would be mapped all the same, and the first touch
// of it kills the program (SIGBUS), so a file cut short is refused here.
std::string ElfRefusal(int fd, uint64_t size) {
  unsigned char header[sizeof(ElfHeader)] = {};
  const size_t have = static_cast<size_t>(std::min<uint64_t>(size, sizeof header));
  if (!ReadAt(fd, header, have, 0)) return std::string("it cannot be read: ") + std::strerror(errno ? errno : EIO);
  if (have < SELFMAG || std::memcmp(header, ELFMAG, SELFMAG) != 0) return "it is not an ELF file";
  if (have < EI_NIDENT) return "it is cut short: " + std::to_string(size) + " bytes, less than an ELF header";
  if (header[EI_CLASS] != kOwnClass)
    return header[EI_CLASS] == ELFCLASS32   ? "it is a 32-bit library, this program is 64-bit"
           : header[EI_CLASS] == ELFCLASS64 ? "it is a 64-bit library, this program is 32-bit"
                                            : "its ELF class " + std::to_string(header[EI_CLASS]) + " is unknown";
  if (header[EI_DATA] != kOwnByteOrder)
    return header[EI_DATA] == ELFDATA2MSB || header[EI_DATA] == ELFDATA2LSB
               ? "it is built for the other byte order"
               : "its ELF byte order " + std::to_string(header[EI_DATA]) + " is unknown";
  if (have < sizeof header)
    return "it is cut short: " + std::to_string(size) + " bytes, less than an ELF header";
  const uint16_t machine = FieldAt<uint16_t>(header, offsetof(ElfHeader, e_machine));
  if (machine != kOwnMachine)
    return "it is built for " + MachineName(machine) + ", this program for " + MachineName(kOwnMachine);
  const uint16_t type = FieldAt<uint16_t>(header, offsetof(ElfHeader, e_type));
  if (type != ET_DYN) return "it is no shared library (ELF type " + std::to_string(type) + ")";

  const uint64_t tableOffset = FieldAt<decltype(ElfHeader::e_phoff)>(header, offsetof(ElfHeader, e_phoff));
  const uint16_t entrySize = FieldAt<uint16_t>(header, offsetof(ElfHeader, e_phentsize));
  const uint16_t count = FieldAt<uint16_t>(header, offsetof(ElfHeader, e_phnum));
  if (count == 0) return "it has no loadable segment";
  if (entrySize != sizeof(ProgramHeader))
    return "its program headers are " + std::to_string(entrySize) + " bytes each, not " +
           std::to_string(sizeof(ProgramHeader));
  // At most 65535 headers of 56 bytes: the table is read whole once it lies inside the file.
  const uint64_t tableSize = uint64_t{count} * entrySize;
  if (tableOffset > size || tableSize > size - tableOffset)
    return "it is cut short: " + std::to_string(size) + " bytes, but its program headers end at byte " +
           std::to_string(tableOffset + tableSize);
  std::vector<unsigned char> table(static_cast<size_t>(tableSize));
  if (!ReadAt(fd, table.data(), table.size(), tableOffset))
    return std::string("it cannot be read: ") + std::strerror(errno ? errno : EIO);
  bool loadable = false;
  for (uint16_t i = 0; i < count; ++i) {
    const unsigned char* entry = table.data() + size_t{i} * entrySize;
    const uint32_t kind = FieldAt<uint32_t>(entry, offsetof(ProgramHeader, p_type));
    const uint64_t offset = FieldAt<decltype(ProgramHeader::p_offset)>(entry, offsetof(ProgramHeader, p_offset));
    const uint64_t length = FieldAt<decltype(ProgramHeader::p_filesz)>(entry, offsetof(ProgramHeader, p_filesz));
    loadable = loadable || kind == PT_LOAD;
    // Every segment with bytes of the file: the loader reads the others from the loaded ones.
    if (length != 0 && (offset > size || length > size - offset))
      return "it is cut short: " + std::to_string(size) + " bytes, but its " +
             (kind == PT_LOAD ? "loadable segment" : "segment") + " " + std::to_string(i) + " ends at byte " +
             std::to_string(offset + length);
  }
  if (!loadable) return "it has no loadable segment";
  return {};
}

HMODULE Refuse(std::string error) {
  t_loadError = std::move(error);
  DebugPrintf("LoadLibrary: %s\n", t_loadError.c_str());
  return 0;
}

}  // namespace

HMODULE LoadLibraryW(std::u16string_view path) {
  const std::string posix = ToPosixPath(path);
  if (posix.empty() || posix.front() != '/') return Refuse("not a full path: " + Utf16ToUtf8(path));
  // Only a regular file is loaded, never through a link in its place, and a FIFO is not waited on
  // (the loader's own open would wait for a writer for good): checked by an open of our own, whose
  // descriptor the ELF headers are read from. The loader then opens the path again; it is not handed
  // our descriptor through /proc/self/fd, since it keeps the name it is given: dladdr and $ORIGIN
  // would name /proc/self/fd, and a later load through the same descriptor number would get this
  // library back. Whoever could swap the file between the two opens could as well have put another
  // library in its place.
  FileStamp stamp;
  {
    const Fd fd = OpenRegularFile(posix, &stamp);
    if (!fd) return Refuse(posix + ": " + DescribeFileRefusal(posix, errno));
    if (std::string why = ElfRefusal(fd.get(), stamp.size); !why.empty()) return Refuse(posix + ": " + why);
  }
  ::dlerror();
  void* handle = ::dlopen(posix.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Refuse(why ? why : "cannot be loaded");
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

#include "platform/kernel/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/kernel/irql.h"
#include "platform/win/files.h"
#include "platform/win/text.h"

namespace {

// A file below the system root (device files are the I/O manager's FILE_OBJECTs).
OBJECT_TYPE g_fileType{"DiskFile"};

// fd is closed by the object's delete routine; position is where a transfer without byteOffset
// starts; mutex serializes transfers on one file.
struct FileObject {
  int fd;
  uint64_t position;
  std::mutex mutex;
};

// Guards g_root and g_rootSet; g_rootSet tells an explicitly set root, even an empty one, from
// none.
std::mutex g_rootLock;
bool g_rootSet = false;
std::filesystem::path g_root;

// Length is in bytes, so it is halved to get UTF-16 units; a null string or buffer gives an empty
// view.
std::u16string_view View(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string_view(s->Buffer, s->Length / 2);
}

// The POSIX path of a "\SystemRoot\..." name, or empty when the name is elsewhere.
std::string MapName(std::u16string_view name) {
  constexpr std::u16string_view prefix = u"\\SystemRoot\\";
  if (name.size() <= prefix.size() || !qm::win::EqualsNoCase(name.substr(0, prefix.size()), prefix)) return {};
  std::filesystem::path root = qm::kernel::SystemRoot();
  if (root.empty()) return {};
  std::u16string rest(name.substr(prefix.size()));
  // Climbing out of the system root is not a name below it.
  for (size_t start = 0; start <= rest.size();) {
    // Components split at either slash, and start may equal rest.size() so a trailing empty
    // component is visited too. Only a whole .. component is refused: a\..\b maps to nothing while
    // a\..x passes.
    size_t end = rest.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = rest.size();
    if (rest.compare(start, end - start, u"..") == 0) return {};
    start = end + 1;
  }
  return qm::win::ToPosixPath(qm::win::Utf8ToUtf16(root.string()) + u"\\" + rest);
}

FileObject* FileFromHandle(HANDLE handle) {
  return static_cast<FileObject*>(qm::kernel::ObjectFromHandle(handle, &g_fileType));
}

}  // namespace

NTSTATUS ZwCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG createDisposition, ULONG,
                      PVOID, ULONG) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
  if (!fileHandle || !objectAttributes || !ioStatusBlock) return STATUS_INVALID_PARAMETER;
  *fileHandle = nullptr;
  ioStatusBlock->Information = 0;
  // A name relative to a RootDirectory is not mapped and fails as a missing path.
  std::string path = objectAttributes->RootDirectory ? std::string() : MapName(View(objectAttributes->ObjectName));
  if (path.empty()) return ioStatusBlock->Status = STATUS_OBJECT_PATH_NOT_FOUND;
  // Only write access opens read-write; any other access opens read-only.
  bool write = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  int flags = O_CLOEXEC | (write ? O_RDWR : O_RDONLY);
  struct stat info;
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) return ioStatusBlock->Status = STATUS_INVALID_PARAMETER;
  ULONG outcome = FILE_OPENED;
  switch (createDisposition) {
    case FILE_OPEN:
      if (!exists) return ioStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    case FILE_CREATE:
      if (exists) return ioStatusBlock->Status = STATUS_OBJECT_NAME_COLLISION;
      flags |= O_CREAT | O_EXCL;
      outcome = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      flags |= O_CREAT;
      outcome = exists ? FILE_OPENED : FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      if (!exists) return ioStatusBlock->Status = STATUS_OBJECT_NAME_NOT_FOUND;
      flags |= O_TRUNC;
      outcome = FILE_OVERWRITTEN;
      break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      flags |= O_CREAT | O_TRUNC;
      outcome = exists ? FILE_OVERWRITTEN : FILE_CREATED;
      break;
    default:
      return ioStatusBlock->Status = STATUS_INVALID_PARAMETER;
  }
  // Creating or truncating needs write access: FILE_OPEN_IF asked with read access alone is
  // refused even when the file exists.
  if ((flags & (O_CREAT | O_TRUNC)) && !write) return ioStatusBlock->Status = STATUS_ACCESS_DENIED;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    // Only ENOENT maps to a missing path; any other open error reads as access denied.
    NTSTATUS status = errno == ENOENT ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_ACCESS_DENIED;
    return ioStatusBlock->Status = status;
  }
  auto* file = new FileObject{fd, 0, {}};
  // The delete routine closes the descriptor and frees the FileObject, so no other code may do
  // either.
  qm::kernel::ObjectCreate(file, &g_fileType, View(objectAttributes->ObjectName), [](void* body) {
    auto* f = static_cast<FileObject*>(body);
    ::close(f->fd);
    delete f;
  });
  *fileHandle = qm::kernel::ObjectCreateHandle(file);
  // Drops the reference held since creation, leaving the file's lifetime to its handle.
  ObDereferenceObject(file);
  ioStatusBlock->Information = outcome;
  return ioStatusBlock->Status = STATUS_SUCCESS;
}

namespace {

// One read or write at byteOffset (or the file's position): the checks both share, then transfer
// (fd, offset) → bytes moved or -1, and the position after it. failure: the status of an error.
template <typename Transfer>
NTSTATUS FileTransfer(const char* caller, HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                      ULONG length, PLARGE_INTEGER byteOffset, NTSTATUS failure, bool endOfFileWhenNone,
                      Transfer transfer) {
  qm::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, caller);
  // A null buffer is accepted only with a zero length.
  if (!ioStatusBlock || (length && !buffer)) return STATUS_INVALID_PARAMETER;
  ioStatusBlock->Information = 0;
  FileObject* file = FileFromHandle(fileHandle);
  if (!file) return ioStatusBlock->Status = STATUS_INVALID_HANDLE;
  // The lock covers choosing the offset, the transfer and the position update, so concurrent calls
  // on one file cannot interleave them.
  std::lock_guard<std::mutex> guard(file->mutex);
  if (byteOffset && byteOffset->QuadPart < 0) return ioStatusBlock->Status = STATUS_INVALID_PARAMETER;
  uint64_t offset = byteOffset ? static_cast<uint64_t>(byteOffset->QuadPart) : file->position;
  ssize_t n = transfer(file->fd, static_cast<off_t>(offset));
  if (n < 0) return ioStatusBlock->Status = failure;
  // Only a read that asked for bytes and got none is end of file, and the position stays put; a
  // zero-length read succeeds with Information 0.
  if (endOfFileWhenNone && n == 0 && length > 0) return ioStatusBlock->Status = STATUS_END_OF_FILE;
  // The position moves after an explicit offset too: reading 5 bytes at offset 10 leaves it at 15.
  file->position = offset + static_cast<uint64_t>(n);
  ioStatusBlock->Information = static_cast<ULONG_PTR>(n);
  return ioStatusBlock->Status = STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ZwReadFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                    ULONG length, PLARGE_INTEGER byteOffset, PULONG) {
  // A read error reports STATUS_UNSUCCESSFUL; a short read is success with the bytes read.
  return FileTransfer("ZwReadFile", fileHandle, ioStatusBlock, buffer, length, byteOffset, STATUS_UNSUCCESSFUL,
                      true, [&](int fd, off_t offset) { return ::pread(fd, buffer, length, offset); });
}

NTSTATUS ZwWriteFile(HANDLE fileHandle, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK ioStatusBlock, PVOID buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, PULONG) {
  // A write error reports STATUS_ACCESS_DENIED; a zero-byte write succeeds and is never end of
  // file.
  return FileTransfer("ZwWriteFile", fileHandle, ioStatusBlock, buffer, length, byteOffset, STATUS_ACCESS_DENIED,
                      false, [&](int fd, off_t offset) { return ::pwrite(fd, buffer, length, offset); });
}

namespace qm::kernel {

void SetSystemRoot(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(g_rootLock);
  // Once set, the environment variable is no longer consulted, even for an empty folder.
  g_root = folder;
  g_rootSet = true;
}

std::filesystem::path SystemRoot() {
  std::lock_guard<std::mutex> guard(g_rootLock);
  if (g_rootSet) return g_root;
  // Read anew on each call until a root is set, so a change to the variable takes effect at once.
  const char* env = std::getenv("QUELLMARK_SYSTEMROOT");
  return env ? std::filesystem::path(env) : std::filesystem::path();
}

}  // namespace qm::kernel

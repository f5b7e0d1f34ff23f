/*
 * Tests the Zw file calls against a temporary directory that stands in as the system root. SetUp
 * points the root at that directory and TearDown clears it, so every \SystemRoot path in a test
 * resolves inside it. Create wraps ZwCreateFile with a case-insensitive lookup, a kernel handle,
 * shared read access and synchronous I/O, so each test varies only the path, the disposition and
 * the access. The tests cover reads at given and implied offsets, names that must not resolve, and
 * creating a file that then exists.
 */
#include "platform/kernel/files.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/rtl.h"
#include "tests/platform/kernel/kernel_fixture.h"
#include "tests/support/test_support.h"

namespace qm::kernel {
namespace {

class FilesTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    SetSystemRoot(root_.path());
  }
  void TearDown() override {
    // The root is cleared before the base TearDown, so no test leaves it pointing at this
    // fixture's directory.
    SetSystemRoot({});
    KernelTest::TearDown();
  }

  // Returns ZwCreateFile's status unchanged. The file handle is whatever that call stored, and
  // access defaults to read.
  NTSTATUS Create(const char16_t* path, ULONG disposition, HANDLE* file, ACCESS_MASK access = GENERIC_READ) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    return ZwCreateFile(file, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition,
                        FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  }

  qm::test::TempDir root_;
};

TEST_F(FilesTest, ReadsAtOffsetsUpToTheEnd) {
  // The file is written in mixed case and opened in lower case, so the lookup must ignore case in
  // both the directory name and the file name.
  root_.Write("Drivers/KWOT.INI", "abcdef");
  HANDLE file = nullptr;
  ASSERT_EQ(Create(u"\\SystemRoot\\drivers\\kwot.ini", FILE_OPEN, &file), STATUS_SUCCESS);
  char buffer[8] = {};
  IO_STATUS_BLOCK io;
  LARGE_INTEGER offset;
  offset.QuadPart = 2;
  // Reads 3 bytes of "abcdef" from offset 2, which gives bytes 2, 3 and 4: "cde".
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 3, &offset, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(io.Information, 3u);
  EXPECT_EQ(std::string(buffer, 3), "cde");
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 8, nullptr, nullptr), STATUS_SUCCESS)
      << "no offset: from where the last read ended";
  // The read resumed at offset 5, where only "f" remains, so 1 byte arrives out of the 8 asked
  // for.
  EXPECT_EQ(io.Information, 1u);
  offset.QuadPart = 6;
  // Offset 6 equals the file's length, so there is nothing to read: the call gives end of file
  // with zero bytes.
  EXPECT_EQ(ZwReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 1, &offset, nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(io.Information, 0u);
  EXPECT_EQ(ZwClose(file), STATUS_SUCCESS);
}

TEST_F(FilesTest, NamesOutsideTheSystemRootAreNotFound) {
  root_.Write("a.ini", "x");
  HANDLE file = nullptr;
  struct Case {
    const char16_t* path;
    NTSTATUS status;
  };
  // A missing file under the root is a missing name. A drive path, a ".." step out of the root and
  // the bare root are missing paths.
  const Case cases[] = {
      {u"\\SystemRoot\\missing.ini", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\??\\C:\\a.ini", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\SystemRoot\\..\\a.ini", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\SystemRoot\\", STATUS_OBJECT_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(qm::test::U8(c.path));
    EXPECT_EQ(Create(c.path, FILE_OPEN, &file), c.status);
    // The handle starts null, and every failing case must leave it that way.
    EXPECT_EQ(file, nullptr);
  }
  // With no root set, even a file that exists is reported as a missing path.
  SetSystemRoot({});
  EXPECT_EQ(Create(u"\\SystemRoot\\a.ini", FILE_OPEN, &file), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(FilesTest, CreatesAndWrites) {
  HANDLE file = nullptr;
  ASSERT_EQ(Create(u"\\SystemRoot\\new.bin", FILE_CREATE, &file, GENERIC_WRITE), STATUS_SUCCESS);
  IO_STATUS_BLOCK io;
  char data[] = "1234";
  EXPECT_EQ(ZwWriteFile(file, nullptr, nullptr, nullptr, &io, data, 4, nullptr, nullptr), STATUS_SUCCESS);
  ZwClose(file);
  EXPECT_EQ(root_.Read("new.bin"), "1234");
  // FILE_CREATE on a file that now exists is refused with a name collision.
  EXPECT_EQ(Create(u"\\SystemRoot\\new.bin", FILE_CREATE, &file, GENERIC_WRITE), STATUS_OBJECT_NAME_COLLISION);
}

}  // namespace
}  // namespace qm::kernel

#include "platform/win/dynamic_library.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/win/debug_log.h"
#include "platform/win/window.h"
#include "tests/support/test_support.h"

namespace qm::win {
namespace {

const std::filesystem::path kSample = QM_TEST_SAMPLE_DLL;

TEST(DynamicLibraryTest, LoadsBindsByNameAndFrees) {
  // The folder's case does not matter: each existing component is found case-blind.
  std::u16string path = test::U16(kSample.parent_path().string()) + u"/" + u"SAMPLE.DLL";
  HMODULE module = LoadLibraryW(path);
  ASSERT_NE(module, 0u) << GetLoadLibraryError();
  auto answer = reinterpret_cast<int32_t (*)()>(GetProcAddress(module, "SampleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetProcAddress(module, "sampleanswer"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "Missing"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(FreeLibrary(0));
}

TEST(DynamicLibraryTest, TheLibraryPostsIntoTheProgramsOwnMessageQueues) {
  Desktop desktop;
  ScopedDesktop scoped(desktop);
  HWND hwnd = CreateWindowExW(0, DefWindowProcW, u"host", WS_POPUP, 0, 0, 1, 1, 0, nullptr);
  ASSERT_NE(hwnd, 0u);
  HMODULE module = LoadLibraryW(test::U16(kSample.string()));
  ASSERT_NE(module, 0u) << GetLoadLibraryError();
  auto post = reinterpret_cast<int32_t (*)(uintptr_t, uint32_t)>(GetProcAddress(module, "SamplePost"));
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post(hwnd, 0x5401), TRUE);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, 0x5401u);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, 8);
  FreeLibrary(module);
  DestroyWindow(hwnd);
}

TEST(DynamicLibraryTest, NeverSearchesForARelativeOrBareName) {
  test::TempDir dir;
  std::filesystem::copy_file(kSample, dir.path() / "Setting.dll");
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (std::u16string_view name : {u"Setting.dll", u".\\Setting.dll", u"Setting", u""}) {
    EXPECT_EQ(LoadLibraryW(name), 0u) << test::U8(name);
    EXPECT_FALSE(GetLoadLibraryError().empty());
  }
  std::filesystem::current_path(old);
  EXPECT_EQ(LoadLibraryW(dir.prefix() + u"Missing.dll"), 0u);
}

// Only a regular file is loaded: a FIFO in the library's place is refused at once (the loader's own
// open would wait for a writer for good), and so are a folder, a device and a link in its place,
// each with its line. A link among the folders above it is the user's, and followed.
TEST(DynamicLibraryTest, LoadsARegularFileOnlyAndNeverWaitsOnAFifo) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  ASSERT_EQ(::mkfifo((dir.path() / "Fifo.dll").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "Folder.dll");
  fs::create_directory(dir.path() / "real");
  fs::copy_file(kSample, dir.path() / "real" / "Setting.dll");
  fs::create_symlink(dir.path() / "real" / "Setting.dll", dir.path() / "Link.dll");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  struct Case {
    std::string path;
    const char* reason;  // empty: it loads
  } cases[] = {{(dir.path() / "Fifo.dll").string(), "it is a FIFO, not a regular file"},
               {(dir.path() / "Folder.dll").string(), "it is a folder, not a file"},
               {"/dev/null", "it is a device, not a regular file"},
               {(dir.path() / "Link.dll").string(), "it is a symbolic link, never followed"},
               {(dir.path() / "linked" / "Setting.dll").string(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DebugCapture capture;
    HMODULE module = 0;
    std::string error;
    EXPECT_TRUE(test::ReturnsWithoutWaiting(
        [&] {
          module = LoadLibraryW(test::U16(c.path));
          error = GetLoadLibraryError();
        },
        c.path));
    if (*c.reason == '\0') {
      EXPECT_NE(module, 0u) << error;
      FreeLibrary(module);
      continue;
    }
    EXPECT_EQ(module, 0u);
    EXPECT_EQ(error, c.path + ": " + c.reason);
    EXPECT_EQ(capture.Text(), "LoadLibrary: " + c.path + ": " + c.reason + "\n");
  }
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program headers of a library built here (this machine's class and byte order).
std::vector<Elf64_Phdr> ProgramHeaders(const std::string& bytes) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  std::vector<Elf64_Phdr> table(header.e_phnum);
  std::memcpy(table.data(), bytes.data() + header.e_phoff, table.size() * sizeof(Elf64_Phdr));
  return table;
}

// A library cut short is mapped by the loader all the same, and the first touch of a segment past
// the file's end kills the program (SIGBUS). It is refused from its headers, with its line, at every
// length below the end of its last loaded segment.
TEST(DynamicLibraryTest, ALibraryCutShortIsRefusedWithItsLine) {
  static_assert(sizeof(void*) == 8, "the cut points below read a 64-bit library");
  test::TempDir dir;
  const std::string whole = FileBytes(kSample);
  const std::vector<Elf64_Phdr> headers = ProgramHeaders(whole);
  uint64_t tableEnd = sizeof(Elf64_Ehdr) + headers.size() * sizeof(Elf64_Phdr);
  uint64_t loadedEnd = 0;
  for (const Elf64_Phdr& h : headers)
    if (h.p_type == PT_LOAD) loadedEnd = std::max<uint64_t>(loadedEnd, h.p_offset + h.p_filesz);
  ASSERT_GT(loadedEnd, 4096u);
  // Where a cut at `size` ends up: the first segment whose file bytes it cuts.
  auto segmentCut = [&](uint64_t size) {
    for (size_t i = 0; i < headers.size(); ++i) {
      const Elf64_Phdr& h = headers[i];
      if (h.p_filesz != 0 && h.p_offset + h.p_filesz > size)
        return "it is cut short: " + std::to_string(size) + " bytes, but its " +
               (h.p_type == PT_LOAD ? "loadable segment " : "segment ") + std::to_string(i) + " ends at byte " +
               std::to_string(h.p_offset + h.p_filesz);
    }
    return std::string("nothing cut");
  };
  struct Case {
    uint64_t size;
    std::string reason;
  } cases[] = {
      {0, "it is not an ELF file"},
      {3, "it is not an ELF file"},
      {10, "it is cut short: 10 bytes, less than an ELF header"},
      {63, "it is cut short: 63 bytes, less than an ELF header"},
      {tableEnd - 1, "it is cut short: " + std::to_string(tableEnd - 1) + " bytes, but its program headers end at byte " +
                         std::to_string(tableEnd)},
      {1000, segmentCut(1000)},
      {4096, segmentCut(4096)},
      {loadedEnd / 2, segmentCut(loadedEnd / 2)},
      {loadedEnd - 1, segmentCut(loadedEnd - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = dir.Write("cut/Setting.dll", whole.substr(0, c.size)).string();
    DebugCapture capture;
    EXPECT_EQ(LoadLibraryW(test::U16(path)), 0u);
    EXPECT_EQ(GetLoadLibraryError(), path + ": " + c.reason);
    EXPECT_EQ(capture.Text(), "LoadLibrary: " + path + ": " + c.reason + "\n");
  }
  // Past its last loaded segment only what the loader never reads is cut: it loads.
  const std::string path = dir.Write("rest/Setting.dll", whole.substr(0, loadedEnd)).string();
  const HMODULE module = LoadLibraryW(test::U16(path));
  EXPECT_NE(module, 0u) << GetLoadLibraryError();
  FreeLibrary(module);
}

// ELF headers made by hand: each says what in it does not fit this program.
TEST(DynamicLibraryTest, AnElfFileForAnotherMachineOrNoSharedLibraryIsRefusedByName) {
  // A 64-bit little-endian shared library with one loadable segment, the whole file.
  auto elf = [](auto edit) {
    std::string bytes(sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr), '\0');
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = EM_AARCH64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R;
    load.p_filesz = load.p_memsz = bytes.size();
    load.p_align = 4096;
    edit(header, load);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &load, sizeof load);
    return bytes;
  };
  // This program's machine, as the library built beside it says, for the cases past that check.
  const uint16_t own = [] {
    Elf64_Ehdr header;
    std::memcpy(&header, FileBytes(kSample).data(), sizeof header);
    return header.e_machine;
  }();
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // its start
  } cases[] = {
      {"aarch64", elf([](Elf64_Ehdr&, Elf64_Phdr&) {}), "it is built for AArch64 (machine 183), this program for "},
      {"machine 4660", elf([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_machine = 0x1234; }),
       "it is built for machine 4660, this program for "},
      {"32-bit", elf([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
       "it is a 32-bit library, this program is 64-bit"},
      {"big-endian", elf([](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_ident[EI_DATA] = ELFDATA2MSB; }),
       "it is built for the other byte order"},
      {"executable", elf([&](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_machine = own, h.e_type = ET_EXEC; }),
       "it is no shared library (ELF type 2)"},
      {"no segment", elf([&](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_machine = own, h.e_phnum = 0; }),
       "it has no loadable segment"},
      {"note only", elf([&](Elf64_Ehdr& h, Elf64_Phdr& p) { h.e_machine = own, p.p_type = PT_NOTE; }),
       "it has no loadable segment"},
      {"wide headers", elf([&](Elf64_Ehdr& h, Elf64_Phdr&) { h.e_machine = own, h.e_phentsize = 64; }),
       "its program headers are 64 bytes each, not 56"},
      {"segment past the end", elf([&](Elf64_Ehdr& h, Elf64_Phdr& p) { h.e_machine = own, p.p_offset = 4096; }),
       "it is cut short: 120 bytes, but its loadable segment 0 ends at byte 4216"},
      {"text", "#!/bin/sh\necho not a library\n", "it is not an ELF file"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("Zebrill.dll", c.bytes).string();
    DebugCapture capture;
    EXPECT_EQ(LoadLibraryW(test::U16(path)), 0u);
    EXPECT_EQ(GetLoadLibraryError().rfind(path + ": " + c.reason, 0), 0u) << GetLoadLibraryError();
    EXPECT_EQ(capture.Text(), "LoadLibrary: " + GetLoadLibraryError() + "\n");
  }
}

}  // namespace
}  // namespace qm::win

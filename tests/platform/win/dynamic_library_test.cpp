#include "platform/win/dynamic_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace qm::win

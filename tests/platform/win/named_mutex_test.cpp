/*
 * Checks NamedMutex, which claims a name across threads and processes through plain files in the
 * folder named by QUELLMARK_RUNTIME. Each NamedMutex tells, through valid() and AlreadyExists(),
 * whether it could be made and whether some live holder already had its name. The tests hold a
 * name from one or two handles, from a forked child that dies without clean-up, and after
 * Release(). They also check how NamedMutexFileName turns hostile names into file names, that
 * unnamed mutexes never collide, and that a runtime path which is not a folder makes every mutex
 * invalid.
 */
#include "platform/win/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qm::win {
namespace {

namespace fs = std::filesystem;
using qm::test::ScopedEnv;
using qm::test::TempDir;

class NamedMutexTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after dir_ so the temporary folder exists before the variable points into it; each
  // test gets its own folder, so names held in one test never show up in another.
  ScopedEnv runtime_{"QUELLMARK_RUNTIME", (dir_.path() / "run").c_str()};
};

TEST_F(NamedMutexTest, SecondInstanceSeesTheFirst) {
  NamedMutex first(u"PX4_HID");
  ASSERT_TRUE(first.valid());
  EXPECT_FALSE(first.AlreadyExists());
  {
    NamedMutex second(u"PX4_HID");
    EXPECT_TRUE(second.valid());
    EXPECT_TRUE(second.AlreadyExists());
    // Another name, and the same name in another case, are other mutexes.
    EXPECT_FALSE(NamedMutex(u"PW6_HID").AlreadyExists());
    // Names are case-sensitive: this differs from "PX4_HID" only in case and still finds no
    // holder.
    EXPECT_FALSE(NamedMutex(u"px4_hid").AlreadyExists());
  }
  // The second handle going away does not free the name.
  EXPECT_TRUE(NamedMutex(u"PX4_HID").AlreadyExists());
}

// Destroying the only holder frees the name, and so does Release() on a handle that is still
// alive.
TEST_F(NamedMutexTest, NameIsFreeAfterTheHolderGoes) {
  {
    NamedMutex first(u"Quellmark_Software_MainFrame");
    ASSERT_FALSE(first.AlreadyExists());
  }
  NamedMutex again(u"Quellmark_Software_MainFrame");
  EXPECT_FALSE(again.AlreadyExists());
  again.Release();
  EXPECT_FALSE(NamedMutex(u"Quellmark_Software_MainFrame").AlreadyExists());
}

TEST_F(NamedMutexTest, OtherProcessesSeeItAndADeadHolderLetsGo) {
  // One pipe lets the child report back and the other holds the child blocked. The parent
  // therefore checks the name while the child surely holds it, and checks again only after the
  // child is gone.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child takes the mutex, says so, and dies without any clean-up when told.
    NamedMutex mine(u"PB8_HID");
    // Sends 'y' only when the child got a working mutex that no one else held.
    char state = mine.valid() && !mine.AlreadyExists() ? 'y' : 'n';
    (void)!::write(toParent[1], &state, 1);
    char go;
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  char state = 0;
  ASSERT_EQ(::read(toParent[0], &state, 1), 1);
  EXPECT_EQ(state, 'y');
  EXPECT_TRUE(NamedMutex(u"PB8_HID").AlreadyExists());

  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  // Waiting for the exit makes sure the holder is dead before the name is tested again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(NamedMutex(u"PB8_HID").AlreadyExists());
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

TEST_F(NamedMutexTest, HostileNamesStayInTheRuntimeFolder) {
  // The names cover dot names, separators, escapes, an embedded NUL, a non-ASCII letter, a lone
  // surrogate, 5000 slashes, and two 301-character names that differ only in their last character.
  const std::u16string names[] = {
      u"..", u".", u"../../escape", u"/etc/passwd", u"a\\b", u"Global\\PX4_HID", u"%2F", u"%",
      std::u16string(u"nul\0inside", 10), u"\u00C4rger", std::u16string(1, char16_t(0xD800)),
      std::u16string(5000, u'/'), std::u16string(300, u'x') + u"1", std::u16string(300, u'x') + u"2",
  };
  for (const std::u16string& name : names) {
    const std::string file = NamedMutexFileName(name);
    EXPECT_EQ(file.find('/'), std::string::npos) << file;
    EXPECT_NE(file, ".");
    EXPECT_NE(file, "..");
    // 255 bytes is the usual limit for one file name, so every long name must be shortened without
    // losing its identity.
    EXPECT_LE(file.size(), 255u);
  }
  // Distinct names give distinct files, even when they differ only far out or in encoding.
  for (size_t i = 0; i < std::size(names); ++i)
    for (size_t j = i + 1; j < std::size(names); ++j)
      EXPECT_NE(NamedMutexFileName(names[i]), NamedMutexFileName(names[j])) << i << " " << j;
  // The escaping must keep a literal "%2F" apart from the "/" it would stand for.
  EXPECT_NE(NamedMutexFileName(u"%2F"), NamedMutexFileName(u"/"));

  {
    // Every mutex stays alive until the end of the block, so a shared file between any two names
    // would show up as AlreadyExists.
    std::vector<std::unique_ptr<NamedMutex>> held;
    for (const std::u16string& name : names) {
      held.push_back(std::make_unique<NamedMutex>(name));
      EXPECT_TRUE(held.back()->valid());
      EXPECT_FALSE(held.back()->AlreadyExists());
    }
  }
  // Everything the mutexes made is a plain file directly inside the runtime folder.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_.path())) {
    // The runtime folder itself is skipped; only what lies inside it is checked.
    if (entry.path() == dir_.path() / "run") continue;
    EXPECT_EQ(entry.path().parent_path(), dir_.path() / "run") << entry.path();
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
  }
}

TEST_F(NamedMutexTest, UnnamedMutexNeverExistsAlready) {
  // Two unnamed mutexes never see each other, even while both are alive.
  NamedMutex a(u""), b(u"");
  EXPECT_TRUE(a.valid());
  EXPECT_TRUE(b.valid());
  EXPECT_FALSE(b.AlreadyExists());
}

// No fixture here: the runtime variable names a regular file, so no folder can be made there, and
// an invalid mutex reports no holder.
TEST(NamedMutex, WithoutARuntimeFolderItIsInvalid) {
  TempDir dir;
  dir.Write("file", "x");
  ScopedEnv runtime("QUELLMARK_RUNTIME", (dir.path() / "file").c_str());
  NamedMutex mutex(u"PL3_HID");
  EXPECT_FALSE(mutex.valid());
  EXPECT_FALSE(mutex.AlreadyExists());
}

}  // namespace
}  // namespace qm::win

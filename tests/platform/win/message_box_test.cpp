// Message boxes: the recorder in tests, the scoped handler, the program's title as the default
// caption, and the standard-error line otherwise.
#include "platform/win/message_box.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win/shell_folders.h"

namespace qm::win {
namespace {

TEST(MessageBox, RecordedWhileARecorderIsInstalledThenBackToStandardError) {
  MessageBoxRecorder recorder;
  {
    ScopedMessageBoxHandler scoped(recorder);
    EXPECT_EQ(MessageBoxW(7, u"Internet open failed!", u"Update", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(0, u"Replace?", u"Update", MB_YESNO | MB_ICONWARNING), IDYES);
    recorder.SetAnswer(IDNO);
    // A worker thread shows its boxes through the same handler.
    int32_t answer = 0;
    std::thread worker([&] { answer = MessageBoxW(0, u"Create file failed!", u"Update", MB_YESNO); });
    worker.join();
    EXPECT_EQ(answer, IDNO);
  }
  const std::vector<MessageBoxRecorder::Box> expected = {
      {7, u"Internet open failed!", u"Update", MB_OK},
      {0, u"Replace?", u"Update", MB_YESNO | MB_ICONWARNING},
      {0, u"Create file failed!", u"Update", MB_YESNO},
  };
  EXPECT_EQ(recorder.Boxes(), expected);

  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxW(0, u"Two\r\nlines", u"Caption", MB_OK), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Caption: Two  lines\n");
  EXPECT_EQ(recorder.Boxes().size(), 3u);
}

TEST(MessageBox, WithoutACaptionTheProgramsTitle) {
  MessageBoxRecorder recorder;
  ScopedMessageBoxHandler scoped(recorder);
  MessageBoxW(0, u"UpdateAPOAvailable failed!", std::nullopt, MB_OK);
  const std::u16string path = GetModuleFileName();
  const std::u16string name = path.substr(path.find_last_of(u'/') + 1);
  ASSERT_EQ(recorder.Boxes().size(), 1u);
  EXPECT_EQ(recorder.Boxes()[0].caption, name.substr(0, name.rfind(u'.')));
}

}  // namespace
}  // namespace qm::win

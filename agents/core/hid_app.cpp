/*
 * Builds the agent's single-instance application. Construction settles the program folder.
 * InitInstance claims the per-model named mutex, loads the settings root and the optional strings
 * file, then makes and creates the window through the factory. ExitInstance and the destructor
 * delete the window before they let go of the mutex.
 */
#include "agents/core/hid_app.h"

#include "platform/win/shell_folders.h"

namespace qm {

std::u16string ProgramFolderOf(std::u16string_view executable) {
  std::u16string folder = win::FolderOfPath(executable);
  if (folder.size() > kMaxPath) folder.resize(kMaxPath);
  return folder;
}

CHidApp::CHidApp(const AgentModel& model, WindowFactory factory, std::optional<std::u16string> programFolder)
    : model_(model), factory_(std::move(factory)), programFolder_(programFolder.value_or(u"")) {
  if (!programFolder) programFolder_ = ProgramFolderOf(win::GetModuleFileName());
}

CHidApp::~CHidApp() {
  window_.reset();
  mutex_.reset();
}

win::BOOL CHidApp::InitInstance() {
  if (!CWinAppEx::InitInstance()) return win::FALSE;
  auto mutex = std::make_unique<win::NamedMutex>(model_.title);
  // This check comes before any settings or window work, so a second instance changes nothing of
  // the running one's state.
  if (mutex->AlreadyExists()) return win::FALSE;  // the second instance ends without a window
  mutex_ = std::move(mutex);

  root_ = SettingsRoot::ForCurrentUser(kSettingsSubPath);

  // A missing or unreadable strings file is no reason not to run.
  std::u16string text;
  std::u16string result;
  uint32_t flags = 0;
  if (CXmlDoc::LoadFileText(programFolder_ + std::u16string(kStringsFile), text, result, flags)) {
    g_xmlStrings.SetText(text);
  }

  window_ = factory_(root_, programFolder_);
  // A factory that returns no window and a failed Create end the same way: the object is dropped
  // and the program ends without a message loop.
  if (!window_ || !window_->Create()) {
    window_.reset();
    return win::FALSE;
  }
  m_pMainWnd = window_.get();
  return win::TRUE;
}

int CHidApp::ExitInstance() {
  // The framework's main-window pointer is cleared before the window is deleted, so nothing left
  // holds a freed window.
  m_pMainWnd = nullptr;
  window_.reset();
  if (mutex_) mutex_->Release();
  mutex_.reset();
  return CWinAppEx::ExitInstance();
}

}  // namespace qm

// CHidApp: the agent program. One instance per user (the named mutex of the model's title), the
// settings root, "Strings.xml" of the program folder, and the hidden window that does the work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/core/agent_model.h"
#include "agents/core/hid_wnd.h"
#include "agents/core/settings.h"
#include "agents/core/xml/xml_doc.h"
#include "platform/win/afx.h"
#include "platform/win/named_mutex.h"

namespace qm {

class CHidApp : public win::CWinAppEx {
 public:
  // Makes the model's window object (not yet created) for the settings root and program folder.
  using WindowFactory =
      std::function<std::unique_ptr<CHidWnd>(const SettingsRoot& root, const std::u16string& programFolder)>;

  // programFolder: where "Strings.xml" lives, ending with a separator; nothing: the executable's folder.
  CHidApp(const AgentModel& model, WindowFactory factory, std::optional<std::u16string> programFolder = {});
  ~CHidApp() override;

  // FALSE (second instance, or no window) ends the program at once; TRUE runs the message loop.
  win::BOOL InitInstance() override;
  // Deletes the window, releases the mutex; the platform's exit code.
  int ExitInstance() override;

  CHidWnd* Window() const { return window_.get(); }
  const SettingsRoot& Root() const { return root_; }
  const std::u16string& ProgramFolder() const { return programFolder_; }
  // "Strings.xml" as loaded (empty when missing); the core reads no entry.
  const CXmlDoc& Strings() const { return g_xmlStrings; }

 private:
  const AgentModel& model_;
  WindowFactory factory_;
  std::unique_ptr<win::NamedMutex> mutex_;
  std::unique_ptr<CHidWnd> window_;
  SettingsRoot root_;
  std::u16string programFolder_;
  CXmlDoc g_xmlStrings;
};

// The drive and directory of an executable's full path, with its trailing separator.
std::u16string ProgramFolderOf(std::u16string_view executable);

}  // namespace qm

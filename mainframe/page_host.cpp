// Finding, loading and binding a device page library.
#include "mainframe/main_frame_dlg.h"

#include "platform/win/debug_log.h"
#include "platform/win/text.h"

namespace qm {

namespace {

template <typename Entry>
void Bind(win::HMODULE module, const char* name, Entry& entry) {
  entry = reinterpret_cast<Entry>(win::GetProcAddress(module, name));
}

}  // namespace

void DevicePage::ClearEntries() {
  InitialPageInfo = nullptr;
  SetPreAndNextDev = nullptr;
  UnIntialPageInfo = nullptr;
  ProcessFunction = nullptr;
  ProcessParentDef = nullptr;
  DllPreTranslateMessage = nullptr;
  ZR410EXIT = nullptr;
}

void LoadDevicePage(std::u16string_view folder, DevicePage& page) {
  // Drive and directory: what follows the last separator is a file name.
  const size_t cut = folder.find_last_of(u"\\/");
  const std::u16string directory(cut == std::u16string_view::npos ? std::u16string_view() : folder.substr(0, cut + 1));
  // A device whose Path is empty or relative would load from the drive's root or the current folder.
  const bool full = !directory.empty() && (directory.front() == u'\\' || directory.front() == u'/' ||
                                           (directory.size() >= 3 && directory[1] == u':' &&
                                            (directory[2] == u'\\' || directory[2] == u'/')));
  page.module = 0;
  page.ClearEntries();
  if (!full || directory == u"\\" || directory == u"/" ||
      (directory.size() == 3 && directory[1] == u':'))
    return;
  std::u16string path = directory;
  path += kPageLibraryName;
  path += kPageLibraryExtension;
  page.module = win::LoadLibraryW(path);
  if (page.module == 0) return;
  Bind(page.module, "InitialPageInfo", page.InitialPageInfo);
  Bind(page.module, "SetPreAndNextDev", page.SetPreAndNextDev);
  Bind(page.module, "UnIntialPageInfo", page.UnIntialPageInfo);
  Bind(page.module, "ProcessFunction", page.ProcessFunction);
  Bind(page.module, "ProcessParentDef", page.ProcessParentDef);
  Bind(page.module, "DllPreTranslateMessage", page.DllPreTranslateMessage);
  Bind(page.module, "ZR410EXIT", page.ZR410EXIT);
  // It stays loaded as any page does, but no message will ever reach it: not a page library at all.
  if (!page.InitialPageInfo && !page.SetPreAndNextDev && !page.UnIntialPageInfo && !page.ProcessFunction &&
      !page.ProcessParentDef && !page.DllPreTranslateMessage && !page.ZR410EXIT)
    win::DebugPrintf("LoadDevicePage: %s exports none of the page's entry points\n", win::Utf16ToUtf8(path).c_str());
}

}  // namespace qm

// Update: the updater program. CKeyBoardTestDlg is its one dialog, "Software Update": it asks the
// agents for their firmware versions, starts the worker that checks, downloads, unpacks and
// installs the update, and then runs the steps that start the firmware updaters and restart the
// suite. CKeyBoardTestApp is the program around it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/core/suite_messages.h"
#include "agents/core/xml/xml_doc.h"
#include "platform/win/afx.h"
#include "platform/win/file_operation.h"
#include "platform/win/clock.h"
#include "platform/win/internet/archive.h"
#include "platform/win/internet/http_client.h"
#include "platform/win/named_mutex.h"
#include "platform/win/process.h"
#include "updater/bitmap_btn.h"
#include "updater/version_check.h"

namespace qm {

// The updater's messages (those between the programs are in suite_messages.h) and its own.
inline constexpr win::UINT WM_UPDATER_NEXT_STEP = 0x1407;
// The worker has a new status text for the button (taken on the window's thread).
inline constexpr win::UINT WM_UPDATER_STATUS = win::WM_APP + 0x101;
// A firmware updater of step wParam has ended.
inline constexpr win::UINT WM_UPDATER_FIRMWARE_ENDED = win::WM_APP + 0x102;

inline constexpr std::u16string_view kUpdateMessageName = u"M_VELTA_FWUPDATE_MESSAGE";
inline constexpr std::u16string_view kUpdaterMutexName = u"M.VELTA_VID_60bPID_650c";
inline constexpr win::WPARAM kUpdateMessageWParam = 0x650C060B;

// Timers of the dialog.
inline constexpr win::UINT_PTR kAnimationTimer = 0x300;
inline constexpr win::UINT_PTR kStartWorkerTimer = 0x1401;
inline constexpr win::UINT_PTR kCompleteTimer = 0x1406;
inline constexpr win::UINT_PTR kRebootNoticeTimer = 0x1408;
inline constexpr win::UINT_PTR kCloseTimer = 0x1410;
inline constexpr win::UINT_PTR kFirmwareGraceTimer = 0x1420;

// Where the update's files are kept below the work folder: the private staging folder with the two
// archives (fixed names) and the folders they are unpacked into.
inline constexpr std::u16string_view kSeriesFolder = u"Quellmark\\";
inline constexpr std::u16string_view kStagingFolder = u"Quellmark\\Update";
inline constexpr std::u16string_view kVersionArchive = u"Version.7z";
inline constexpr std::u16string_view kUpdateArchive = u"UpdateFiles.7z";
inline constexpr std::u16string_view kVersionUnpack = u"Version";
inline constexpr std::u16string_view kFilesUnpack = u"Files";
inline constexpr std::u16string_view kVersionFile = u"Version.xml";

// What the program hands the dialog (tests hand their own).
struct UpdaterOptions {
  // The program folder, with a trailing separator; empty: the program's own.
  std::u16string programFolder;
  // Starts the firmware updaters and the suite's programs; null: posix_spawn.
  win::ProcessLauncher* launcher = nullptr;
  // The downloads' settings (a test's CA file, a smaller cap, a shorter deadline); the version
  // file's download is capped lower still.
  win::HttpOptions http;
  // A firmware updater that ends without posting the next step gets it this long after its end;
  // one that never ends, after firmwareTimeout.
  win::Milliseconds firmwareGrace{2000};
  win::Milliseconds firmwareTimeout{30 * 60 * 1000};
  // The time a program on the close list has to close.
  win::Milliseconds closeTimeout{10000};
  // The pauses between the status texts and the timers before the worker and before the end, in
  // percent of their length (the demo shortens them).
  uint32_t pacePercent = 100;
};

class CKeyBoardTestDlg : public win::CDialog {
 public:
  // Template 102: a visible popup with the application-window style, 220 x 120 units.
  static const win::DLGTEMPLATE kTemplate;

  explicit CKeyBoardTestDlg(UpdaterOptions options = {});
  ~CKeyBoardTestDlg() override;

  win::BOOL PreTranslateMessage(win::MSG* msg) override;

  void SetWorkFolder();
  void LoadSkin();
  void BroadcastUpdateMessage(win::LPARAM lParam);

  // The worker's pass and its helpers.
  void UpdateWorker();
  int DownloadVersionFile();
  int DownloadUpdateFile();
  // Shows `status`, downloads the address under "GLOBAL", `linkKey` of the strings into `archive` of
  // the staging folder (at most maxBytes) and keeps it (SaveDownload); 0 when that failed.
  int DownloadArchive(std::u16string_view status, std::u16string_view linkKey, std::u16string_view archive,
                      uint64_t maxBytes);
  int DownloadFile(const std::string& url, const std::u16string& localFile);
  int SaveDownload();
  // Unpacks the archive into a fresh target folder; with an install folder, only when its entries fit
  // what that folder holds (CheckInstallOver). 0 with the reason in m_failure when it was refused.
  int RunArchiver(const std::u16string& archive, const std::u16string& targetFolder, const win::ArchiveLimits& limits,
                  const std::u16string& installFolder = {});
  // The failure: the archive's refusal, its reason and entry (and a debug line).
  void SetArchiveFailure(const win::ArchiveResult& result);
  int CopyFolderContents(const std::u16string& sourceFolder);
  int CopyEntry(const std::u16string& from, const std::u16string& to);
  void DeleteFolderTree(const std::u16string& folder);
  // Starts the worker thread (the 5 s timer does); it is joined when the dialog goes.
  void StartWorker();

  // Status texts, shown on the button from the window's thread; any thread may call it.
  void ShowStatus(std::u16string_view text);
  // "Update failed: " and the reason, as a status text; the button keeps the failure until the
  // dialog closes, in words that fit it (FailureCaption). Any thread may call it.
  void ShowFailure(std::u16string_view reason);
  // Every status text shown so far, in order (for the demo and tests).
  std::vector<std::u16string> StatusLog() const;

  // State for the tests and the demo.
  const std::u16string& ProgramFolder() const { return m_programFolder; }
  const std::u16string& WorkFolder() const { return m_workFolder; }
  int32_t Step() const { return m_step.load(); }
  bool Present(ModelIndex model) const { return m_present[model].load(); }
  std::u16string FirmwareTextOf(ModelIndex model) const;
  // The answered firmware version; 0 while the agent has not answered.
  int32_t Firmware(ModelIndex model) const { return m_firmware[model].load(); }
  bool UpdateNeeded() const { return m_updateNeeded.load(); }
  bool InstallFailed() const { return m_installFailed.load(); }
  bool Installed() const { return m_installed.load(); }
  bool WorkerDone() const { return m_workerDone.load(); }
  CBitmapBtn& StatusButton() { return m_btnStatus; }
  int AnimationFrame() const { return m_frame; }

 protected:
  win::BOOL OnInitDialog() override;
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override;
  void OnTimer(win::UINT_PTR id) override;
  void OnDestroy() override;

 private:
  void OnPaint();
  void OnFirmwareVersion(win::WPARAM wParam, win::LPARAM lParam);
  void OnNextStep();
  void OnFirmwareEnded(win::WPARAM step);
  // Puts the latest status text, or the failure that stays, on the button (window's thread).
  void UpdateStatusCaption();
  // The failure as the button shows it whole: with the whole reason, else with the reason
  // without its bracketed details, else "Update failed" alone.
  std::u16string FailureCaption(const std::u16string& reason) const;
  // Starts a program of the suite (a Windows-style path whose name is in the program table).
  std::optional<win::ProcessId> StartProgram(const std::u16string& path);
  void StartFirmwareUpdater(int step, const std::u16string& path);
  // A pause or timer period shortened by the pace.
  win::UINT Paced(win::UINT milliseconds) const;
  // Sleeps on the desktop's clock (the worker's fixed pauses), in slices; none once the dialog goes.
  void Wait(win::DWORD milliseconds);
  // Starts the agents and the main frame again and removes the work files (the last step, or the
  // close of a pass that had closed them).
  void RestartSuite();
  void RemoveWorkFiles();
  // The program folder without its trailing separator.
  std::u16string ProgramFolderPath() const;
  // The safe install: checks, closes the programs, copies with a journal; false with the reason
  // shown when anything fails (the program folder is then as it was).
  bool InstallUpdate();
  bool CloseSuitePrograms(std::u16string& failed);
  std::u16string Staging(std::u16string_view name = {}) const;

  UpdaterOptions m_options;
  std::unique_ptr<win::ProcessLauncher> m_ownLauncher;
  win::ProcessLauncher* m_launcher = nullptr;
  std::u16string m_programFolder;
  std::u16string m_workFolder;
  std::atomic<int32_t> m_step{0};
  std::array<std::atomic<bool>, kModelCount> m_present{};
  std::array<std::atomic<int32_t>, kModelCount> m_firmware{};
  std::array<std::u16string, kModelCount> m_firmwareText;
  mutable std::mutex m_mutex;  // the firmware texts, the status texts and the download in progress
  std::atomic<bool> m_updateNeeded{false};
  std::atomic<bool> m_installed{false};
  std::atomic<bool> m_installFailed{false};
  std::atomic<bool> m_workerDone{false};
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_suiteClosed{false};  // a program of the suite took the worker's WM_CLOSE

  // The skin.
  CXmlDoc m_xmlSkins;
  CXmlDoc m_xmlLoading;
  // Shared: entries that name one file share its bitmap (null before LoadSkin).
  std::shared_ptr<const win::CBitmap> m_background;
  std::array<std::shared_ptr<const win::CBitmap>, 9> m_frames;
  int m_frame = 0;
  CBitmapBtn m_btnStatus;
  win::HICON m_icon = 0;

  // The download in progress (DownloadFile to SaveDownload), the copy's journal during the install,
  // and why the last step failed: a short reason, then any details in brackets (worker thread only).
  std::string m_url;
  uint64_t m_downloadBytes = 0;
  int m_file = -1;
  std::string m_filePath;
  std::unique_ptr<win::FileCopyJournal> m_journal;
  std::u16string m_failure;
  bool m_failureQuiet = false;  // the last download's failure is no news to the user (no connection, a close)

  std::vector<std::u16string> m_statusLog;
  std::u16string m_pendingStatus;
  std::u16string m_failureReason;  // once set, the button shows it until the dialog closes
  std::thread::id m_windowThread;
  win::HWND m_window = 0;  // the dialog's window for the worker, which must not read m_hWnd as it goes
  std::thread m_worker;
  std::vector<std::thread> m_watchers;
  int32_t m_waitingStep = -1;  // the step a firmware updater's end may stand in for
};

// "UPStrings.xml", the installed "Version.xml" and the published one (loaded by the worker).
extern CXmlDoc g_xmlStrings;
extern CXmlDoc g_xmlVersion;
extern CXmlDoc g_xmlNewVersion;

class CKeyBoardTestApp : public win::CWinApp {
 public:
  explicit CKeyBoardTestApp(UpdaterOptions options = {}) : options_(std::move(options)) {}
  // Single instance: a second start ends without a window. The dialog runs modally; FALSE after.
  win::BOOL InitInstance() override;
  int ExitInstance() override;

 private:
  UpdaterOptions options_;
  std::unique_ptr<win::NamedMutex> mutex_;
};

// The worker thread's start: the dialog's whole update pass. Returns 1.
uint32_t UpdateThreadProc(void* dialog);

// The SHA-256 of a file as lower-case hexadecimal; empty when it cannot be read.
std::string Sha256OfFile(const std::string& posixPath);

}  // namespace qm

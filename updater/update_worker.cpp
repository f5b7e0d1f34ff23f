// The update pass on its worker thread: fetch and read the version description, compare, and when
// something is older, fetch, unpack, check and install the update, then hand over to the steps.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agents/core/xml/xml_value.h"
#include "mainframe/frame_skin.h"
#include "platform/win/debug_log.h"
#include "platform/win/files.h"
#include "platform/win/internet/archive.h"
#include "platform/win/message_box.h"
#include "platform/win/posix_io.h"
#include "platform/win/shell_folders.h"
#include "platform/win/text.h"
#include "updater/update_dlg.h"

namespace qm {

using namespace win;

namespace {

// The close list, in order, with the lParam of each WM_CLOSE (the main frame ends at once on 1).
struct CloseTarget {
  std::u16string_view title;
  LPARAM lParam;
};
constexpr CloseTarget kCloseList[] = {
    {u"Quellmark_PW6_Config", 0}, {u"Quellmark_PW6_Software_Hid", 0}, {u"Quellmark_Software_MainFrame", 1},
    {u"PB8_HID", 0},              {u"PW6_HID", 0},                    {u"PX4_HID", 0},
    {u"PL3_HID", 0},
};

// What an update archive may hold: far more than the suite, far less than a disk.
const ArchiveLimits kUpdateLimits{20000, uint64_t{2} << 30, 1024};
// The version archive holds one small XML file: anything much bigger is refused whole, before a
// byte of it is unpacked or parsed. Its download is capped alike (and so ends sooner when slow).
const ArchiveLimits kVersionLimits{8, uint64_t{4} << 20, 1024};
constexpr uint64_t kVersionDownloadBytes = uint64_t{8} << 20;
constexpr Milliseconds kClosePoll{100};

bool EqualsHexNoCase(std::string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLower(static_cast<char16_t>(a[i])) != ToLower(b[i])) return false;
  return true;
}

}  // namespace

std::string Sha256OfFile(const std::string& posixPath) {
  const int fd = open(posixPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  uint8_t buffer[64 * 1024];
  for (ssize_t got; ok && (got = read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ok = got > 0 && EVP_DigestUpdate(context, buffer, static_cast<size_t>(got)) == 1;
  }
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok) return {};
  std::string hex;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

void CKeyBoardTestDlg::UpdateWorker() {
  // What an earlier run left behind never counts as this run's download.
  DeleteTree(ToPosixPath(m_workFolder + std::u16string(kSeriesFolder) + std::u16string(kVersionArchive)));
  DeleteTree(ToPosixPath(m_workFolder + std::u16string(kSeriesFolder) + std::u16string(kUpdateArchive)));
  const std::string staging = ToPosixPath(Staging());
  DeleteTree(staging);
  // A fresh folder of our own: made here (not found), private, and not a link.
  const size_t cut = staging.find_last_of('/');
  struct stat info {};
  const bool staged = cut != std::string::npos && CreatePrivateFolder(staging.substr(0, cut)) &&
                      mkdir(staging.c_str(), 0700) == 0 && lstat(staging.c_str(), &info) == 0 &&
                      S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
  if (!staged) DebugPrintf("Update: cannot make the staging folder %s\n", staging.c_str());

  if (staged) {
    if (DownloadVersionFile()) {
      Wait(1000);
      if (!RunArchiver(Staging(kVersionArchive), Staging(kVersionUnpack), kVersionLimits)) {
        ShowFailure(m_failure);
        Wait(5000);
      }
    } else if (!m_failureQuiet && !m_failure.empty()) {
      // A download cut at its cap, refused or failed says why, as every later failure does.
      ShowFailure(m_failure);
      Wait(5000);
    }
  }
  LoadFrameDocument(g_xmlNewVersion, Staging(kVersionUnpack) + u"\\", kVersionFile);

  const std::u16string installed = GetXmlValue(g_xmlVersion, u"AP", u"VERSION");
  const std::u16string published = GetXmlValue(g_xmlNewVersion, u"AP", u"VERSION");
  bool needed = false;
  for (int model = 0; model < kModelCount; ++model) {
    const std::optional<uint32_t> newest = ParseFirmwareVersion(GetXmlValue(g_xmlNewVersion, kModelCodes[model], u"VERSION"));
    // An agent that was there but never answered counts as firmware 0: any published firmware is newer.
    const uint32_t answered = static_cast<uint32_t>(m_firmware[model].load());
    if (m_present[model].load() && newest && answered < *newest) needed = true;
  }
  if (IsNewerVersion(installed, published)) needed = true;
  m_updateNeeded = needed;
  ShowStatus(u"Compare Version");
  Wait(1000);

  if (needed) {
    if (InstallUpdate()) {
      m_installed = true;
      ShowStatus(u"Complete.");
      Wait(5000);
    } else {
      m_installFailed = true;
      ShowFailure(m_failure);
      Wait(5000);
    }
  }
  ShowStatus(u"Check Firmware Version");
  Wait(5000);
  m_workerDone = true;
  ::qm::win::PostMessageW(m_window, WM_UPDATER_NEXT_STEP, 0, 0);
}

bool CKeyBoardTestDlg::InstallUpdate() {
  // Nothing is closed or copied before the update is here, unpacked and checked.
  if (!DownloadUpdateFile()) {
    if (m_failure.empty()) m_failure = u"the update file could not be downloaded";
    return false;
  }
  Wait(1000);
  ShowStatus(u"Extract File");
  const std::u16string expected = GetXmlValue(g_xmlNewVersion, u"AP", u"SHA256");
  if (!expected.empty() && !EqualsHexNoCase(Sha256OfFile(ToPosixPath(Staging(kUpdateArchive))), expected)) {
    m_failure = u"the update file does not match its checksum";
    return false;
  }
  // Entries that do not fit what the program folder holds are refused here, not at the copy.
  if (!RunArchiver(Staging(kUpdateArchive), Staging(kFilesUnpack), kUpdateLimits, m_programFolder)) return false;
  const std::string program = ToPosixPath(m_programFolder);
  // Without a description in the update, the published one goes in: it has to fit as well.
  std::u16string versionFile = Staging(kFilesUnpack) + u"\\" + std::u16string(kVersionFile);
  if (!PathFileExists(versionFile)) {
    versionFile = Staging(kVersionUnpack) + u"\\" + std::u16string(kVersionFile);
    if (PathFileExists(versionFile)) {
      const ArchiveResult fits = CheckInstallOver({{}, {}, {{Utf16ToUtf8(kVersionFile)}}}, program);
      if (!fits.ok()) {
        SetArchiveFailure(fits);
        return false;
      }
    }
  }
  if (!IsFolderWritable(program)) {
    // No elevation here: say so before anything is closed.
    m_failure = u"the program folder cannot be written";
    return false;
  }

  ShowStatus(u"Close AP && HID");
  Wait(1000);
  std::u16string stuck;
  if (!CloseSuitePrograms(stuck)) {
    // A close of the dialog stops here too: nothing is copied, and what was closed is restarted.
    m_failure = m_stopping.load() ? u"stopped" : u"a program did not close (" + stuck + u")";
    return false;
  }

  ShowStatus(u"Copy File");
  Wait(2000);
  m_journal = std::make_unique<FileCopyJournal>(ToPosixPath(Staging(u"Backup")));
  // The new Version.xml goes last: an update that stops half-way still reads as the old version.
  const bool copied = CopyFolderContents(Staging(kFilesUnpack) + u"\\") &&
                      (!PathFileExists(versionFile) || CopyEntry(versionFile, m_programFolder + std::u16string(kVersionFile)));
  if (!copied) {
    // The short reason first, the details in brackets: the button may show only the former.
    const std::u16string error = Utf8ToUtf16(m_journal->error());
    m_failure = m_journal->Rollback() ? u"copy failed, the old files are back (" + error + u")"
                                      : u"copy failed, some old files are not back (" + error + u")";
    m_journal.reset();
    return false;
  }
  m_journal->Commit();
  m_journal.reset();
  Wait(1000);
  return true;
}

bool CKeyBoardTestDlg::CloseSuitePrograms(std::u16string& failed) {
  for (const CloseTarget& target : kCloseList) {
    if (m_stopping.load()) return false;
    HWND window = FindWindowW(target.title);
    if (!window) continue;
    DWORD_PTR result = 0;
    // A close of the dialog ends the send too: a program that does not answer is not waited out.
    const bool answered = SendMessageTimeoutW(window, WM_CLOSE, 0, target.lParam, SMTO_ABORTIFHUNG,
                                              static_cast<UINT>(m_options.closeTimeout.count()), &result,
                                              &m_stopping) != 0;
    // A program that ends at once cannot answer the send: it is closed when its window is gone.
    Milliseconds waited{0};
    while (IsWindow(window) && waited < m_options.closeTimeout && !m_stopping.load()) {
      ::qm::win::Sleep(static_cast<DWORD>(kClosePoll.count()));
      waited += kClosePoll;
    }
    // What took its close runs again if the pass stops; one that never answered still runs.
    if (answered || !IsWindow(window)) m_suiteClosed = true;
    if (IsWindow(window)) {
      failed = std::u16string(target.title);
      return false;
    }
  }
  return true;
}

int CKeyBoardTestDlg::DownloadVersionFile() {
  // The local names are fixed: unpacking and clean-up know no others.
  return DownloadArchive(u"Check VersionFile", u"VERLINK", kVersionArchive, kVersionDownloadBytes);
}

int CKeyBoardTestDlg::DownloadUpdateFile() {
  return DownloadArchive(u"Check UpdateFile", u"FILELINK", kUpdateArchive, m_options.http.maxBytes);
}

int CKeyBoardTestDlg::DownloadArchive(std::u16string_view status, std::u16string_view linkKey,
                                      std::u16string_view archive, uint64_t maxBytes) {
  ShowStatus(status);
  Wait(1000);
  const std::u16string url = GetXmlValue(g_xmlStrings, u"GLOBAL", linkKey);
  if (!DownloadFile(Utf16ToUtf8(url), Staging(archive))) return 0;
  m_downloadBytes = maxBytes;
  ShowStatus(u"Download File");
  Wait(1000);
  return SaveDownload();
}

int CKeyBoardTestDlg::DownloadFile(const std::string& url, const std::u16string& localFile) {
  m_failure.clear();
  m_failureQuiet = false;
  ShowStatus(u"Check Network Status");
  ShowStatus(u"Open File Link");
  if (!IsAllowedDownloadUrl(url)) {
    m_failure = u"the download address is not allowed";
    MessageBoxW(m_window, u"Create file failed!", std::nullopt, MB_OK);
    return 0;
  }
  ShowStatus(u"Create Download Document");
  ShowStatus(u"Create File");
  const std::string path = ToPosixPath(localFile);
  unlink(path.c_str());
  m_file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_file < 0) {
    m_failure = u"cannot create the download file";
    MessageBoxW(m_window, u"Create file failed!", std::nullopt, MB_OK);
    return 0;
  }
  m_url = url;
  m_filePath = path;
  return 1;
}

int CKeyBoardTestDlg::SaveDownload() {
  if (m_file < 0) return 0;
  bool written = true;
  HttpOptions options = m_options.http;
  options.maxBytes = std::min(options.maxBytes, m_downloadBytes);
  // A close of the dialog ends the transfer (and its deadline any that crawls).
  options.stop = &m_stopping;
  const HttpResult result = HttpGet(m_url, options, [&](std::span<const uint8_t> piece) {
    written = WriteAll(m_file, piece);
    return written;
  });
  const bool ok = result.ok() && written && fsync(m_file) == 0;
  close(m_file);
  m_file = -1;
  if (ok) return 1;
  // A failed, cut or refused transfer is never a saved file.
  unlink(m_filePath.c_str());
  m_failure = u"download failed (" + Utf8ToUtf16(HttpErrorText(result.error, result.status)) + u")";
  // No connection at all, or the user's own close, stays silent; anything else is worth a box.
  m_failureQuiet = result.error == HttpError::kNoConnection || result.error == HttpError::kStopped;
  if (!m_failureQuiet) MessageBoxW(m_window, u"Create file failed!", std::nullopt, MB_OK);
  return 0;
}

int CKeyBoardTestDlg::RunArchiver(const std::u16string& archive, const std::u16string& targetFolder,
                                  const ArchiveLimits& limits, const std::u16string& installFolder) {
  const std::string target = ToPosixPath(targetFolder);
  DeleteTree(target);
  if (mkdir(target.c_str(), 0700) != 0) {
    m_failure = u"cannot make the unpack folder";
    return 0;
  }
  // Unpacked here and now, every entry checked first; nothing is left to an outside program.
  ArchiveLimits stoppable = limits;
  stoppable.stop = &m_stopping;
  const ArchiveResult result = ExtractArchiveFile(ToPosixPath(archive), target, stoppable,
                                                  installFolder.empty() ? std::string() : ToPosixPath(installFolder));
  if (!result.ok()) {
    DeleteTree(target);
    SetArchiveFailure(result);
    return 0;
  }
  return 1;
}

void CKeyBoardTestDlg::SetArchiveFailure(const ArchiveResult& result) {
  m_failure = u"the archive was refused (" + Utf8ToUtf16(ArchiveErrorText(result.error)) +
              (result.entry.empty() ? u"" : u": " + Utf8ToUtf16(result.entry)) + u")";
  DebugPrintf("Update: %s\n", Utf16ToUtf8(m_failure).c_str());
}

int CKeyBoardTestDlg::CopyFolderContents(const std::u16string& sourceFolder) {
  const std::optional<std::vector<FindData>> entries = FindFiles(sourceFolder + u"*");
  if (!entries) return 0;
  for (const FindData& entry : *entries) {
    if (EqualsNoCase(entry.name, kVersionFile)) continue;  // copied last, by the caller
    // The entry's type decides: a file replaces the program folder's file of its name, a folder is
    // merged into the program folder's folder of its name.
    if (!CopyEntry(sourceFolder + entry.name, m_programFolder + entry.name)) return 0;
  }
  return 1;
}

int CKeyBoardTestDlg::CopyEntry(const std::u16string& from, const std::u16string& to) {
  Wait(200);
  if (!m_journal) return 0;
  return m_journal->Copy(ToPosixPath(from), ToPosixPath(to)) ? 1 : 0;
}

void CKeyBoardTestDlg::DeleteFolderTree(const std::u16string& folder) { DeleteTree(ToPosixPath(folder)); }

}  // namespace qm

// Shell file operations (SHFileOperationW) in their silent form: copy with no confirmations (what
// exists is replaced), no error display and folders made without asking; and deleting a folder
// with everything in it. Paths here are resolved POSIX paths.
//
// A copy goes by the entry's type: a file becomes the target file, a folder is merged into the
// target folder, each of its entries into the target's entry of that name found case-blind. Each
// file is replaced by writing a temporary file beside it and renaming it over the old one (a
// running program's file cannot be written in place); execute bits are kept. A
// FileCopyJournal keeps a copy of every file the copy replaces and a note of everything it makes,
// so a failed install can be undone. Links are never followed, neither in the source, nor in the
// target, nor while deleting.
#pragma once

#include <string>
#include <vector>

namespace qm::win {

class FileCopyJournal {
 public:
  // Replaced files are kept below backupFolder (made private on first use).
  explicit FileCopyJournal(std::string backupFolder);
  // Undoes nothing: call Rollback or Commit.
  ~FileCopyJournal() = default;
  FileCopyJournal(const FileCopyJournal&) = delete;
  FileCopyJournal& operator=(const FileCopyJournal&) = delete;

  // Copies the file or folder `from` to `to` (SHFileOperationW FO_COPY with FOF_SILENT |
  // FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_NOCONFIRMMKDIR). False at the first failure (a link
  // or special file in the source, a folder where a file goes or the reverse, a link in the
  // target, a write that fails); what was done before stays recorded for Rollback.
  bool Copy(const std::string& from, const std::string& to);
  // Puts back every replaced file and removes every file and folder the copies made, newest
  // first. False when something could not be restored.
  bool Rollback();
  // Keeps the copies: the backups are deleted.
  void Commit();
  // What went wrong last, for the user ("cannot write <path>").
  const std::string& error() const { return error_; }

 private:
  struct Step {
    enum class Kind { kMadeFolder, kMadeFile, kReplacedFile } kind;
    std::string target;
    std::string backup;  // kReplacedFile
  };
  bool CopyFile(const std::string& from, const std::string& to);
  bool CopyFolder(const std::string& from, const std::string& to);
  bool Fail(std::string error);

  std::string backupFolder_;
  std::vector<Step> steps_;
  size_t backups_ = 0;
  std::string error_;
};

// Writes the bytes of `from` to a temporary file beside `to` with the mode, then renames it over
// `to` (which must not be a folder or a link). False on failure (`to` is then unchanged).
bool ReplaceFileFrom(const std::string& from, const std::string& to, unsigned mode);

// Deletes the path: a file or a link is removed (a link's target is left alone), a folder with
// everything in it, never following a link. True when nothing is left at the path.
bool DeleteTree(const std::string& posixPath);

// True when this user may create and replace files in the folder.
bool IsFolderWritable(const std::string& posixPath);

}  // namespace qm::win

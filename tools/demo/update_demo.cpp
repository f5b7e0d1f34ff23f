/*
 * Runs the updater's part as one scripted sequence. Prepare points the settings, runtime and
 * registry at the scratch folder through environment variables and installs release 1.2.0 into a
 * program folder. Publish packs a release and its Version.xml with qmpack into the folder qmhttpd
 * serves. Then the agents and the frame are started from the program folder and Update is run
 * twice: once against 1.10.0, and once against 1.11.0, whose archive is altered after its SHA-256
 * was taken. The folder is listed or snapshotted around each run, and Stop, which the destructor
 * also calls, closes what is still running and ends the server once.
 */
#include "tools/demo/update_demo.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "tools/demo/demo_process.h"
#include "updater/update_dlg.h"

namespace qm::demo {

namespace {

namespace fs = std::filesystem;

// The window title the frame is probed and closed by, beside the agents' PX4_HID and PW6_HID.
constexpr const char* kFrameTitle = "Quellmark_Software_MainFrame";

// Missing parent folders are created first, so any path under scratch can be written in one call;
// executable files get mode 0755 so they can be run directly.
void WriteFile(const fs::path& path, const std::string& bytes, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) chmod(path.c_str(), 0755);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The served Version.xml holds the software version under AP and version 105 for the four models;
// Publish replaces the @SHA@ marker with the archive's SHA-256 element.
std::string VersionXml(const std::string& software) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VERSIONINFO>\n  <AP><VERSION>" + software +
         "</VERSION>@SHA@</AP>\n  <PW6><VERSION>105</VERSION></PW6>\n  <PL3><VERSION>105</VERSION></PL3>\n"
         "  <PX4><VERSION>105</VERSION></PX4>\n  <PB8><VERSION>105</VERSION></PB8>\n</VERSIONINFO>\n";
}

class UpdateDemo {
 public:
  UpdateDemo(const UpdateDemoPrograms& programs, fs::path scratch) : programs_(programs), scratch_(std::move(scratch)) {}

  ~UpdateDemo() { Stop(); }

  // The order matters: the server must be up before its URL is known, UPStrings.xml can only be
  // written with that URL, and the suite must run before RunUpdate so Update has programs to
  // close. Each failure returns 1 through Fail, and the end returns 0.
  int Main() {
    Prepare();
    timeline_.Heading("The updater: Version 1.2.0 installed in " + program_.string());
    timeline_.Heading("Publishing version 1.10.0 from a loopback server (qmhttpd): Version.7z and UpdateFiles.7z");
    if (!Publish("1.10.0", false)) return Fail("the archives could not be written");
    server_ = std::make_unique<Child>(timeline_, "qmhttpd", std::vector<std::string>{programs_.httpd, served_.string()});
    // WaitFor blocks until qmhttpd prints its URL prefix or ten seconds pass; ServerUrl then reads
    // the base from that same line.
    if (!server_->WaitFor("http://127.0.0.1:", std::chrono::seconds(10))) return Fail("qmhttpd did not start");
    const std::string base = ServerUrl();
    // Both links are the server's base followed by the archive's name, so Update fetches from the
    // loopback server just started.
    WriteFile(program_ / "UPStrings.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UPSTRINGS><GLOBAL>\n  <VERLINK>" + base +
                  "/Version.7z</VERLINK><VERINFO>Version.7z</VERINFO>\n  <FILELINK>" + base +
                  "/UpdateFiles.7z</FILELINK><FILEINFO>UpdateFiles.7z</FILEINFO>\n</GLOBAL></UPSTRINGS>\n");

    timeline_.Heading("Starting the agents PX4HID and PW6HID and the frame from the program folder");
    StartSuite();
    ShowRunning();
    ShowFolder("before the update");

    timeline_.Heading("Update: its status texts in order, the programs closed, the archive installed, the steps");
    RunUpdate();
    ShowFolder("after the update");
    ShowRunning();

    timeline_.Heading("Publishing 1.11.0 with a tampered UpdateFiles.7z (its checksum does not match)");
    // Paths and contents of the whole folder before the tampered release, so the comparison after
    // RunUpdate catches any file added, removed or changed.
    const std::string before = Snapshot();
    if (!Publish("1.11.0", true)) return Fail("the archives could not be written");
    RunUpdate();
    timeline_.Print("demo", Snapshot() == before ? "the program folder is exactly as it was"
                                                 : "the program folder changed!");
    ShowRunning();
    Stop();
    return 0;
  }

 private:
  // Every variable is set before the first Child starts, so every program the demo starts inherits
  // the scratch folders and the headless back ends.
  void Prepare() {
    program_ = scratch_ / "program";
    served_ = scratch_ / "served";
    fs::create_directories(served_);
    fs::create_directories(scratch_ / "appdata" / "Brontell" / "Quellmark");
    setenv("APPDATA", (scratch_ / "appdata").c_str(), 1);
    setenv("QUELLMARK_RUNTIME", (scratch_ / "runtime").c_str(), 1);
    setenv("QUELLMARK_REGISTRY", (scratch_ / "registry").c_str(), 1);
    setenv("QUELLMARK_FRAME_BACKEND", "headless", 1);
    setenv("QUELLMARK_UPDATE_BACKEND", "headless", 1);
    setenv("QUELLMARK_UPDATE_PACE", "5", 1);
    setenv("QUELLMARK_HID", ("sim:" + (scratch_ / "no-device.sock").string()).c_str(), 1);
    // Nothing of the frame's part carries over: no display, no page log, no snapshot.
    for (const char* name : {"DISPLAY", "QUELLMARK_PAGE_LOG", "QUELLMARK_FRAME_SNAPSHOT"}) unsetenv(name);
    // This Version.xml holds only AP 1.2.0, which ShowFolder reports before the update.
    Install(program_);
    WriteFile(program_ / "Version.xml", "<VERSIONINFO><AP><VERSION>1.2.0</VERSION></AP></VERSIONINFO>\n");
    // Stand-in firmware updaters: each says what it would do and posts the next step.
    for (const char* model : {"PW6", "PL3", "PX4", "PB8"})
      WriteFile(program_ / "FWUpdate" / (std::string("FWUpdate_") + model),
                "#!/bin/sh\necho \"FWUpdate_" + std::string(model) + ": the firmware is up to date\"\nexec \"" +
                    programs_.qmsg + "\" post \"Software Update\" 0x1407\n",
                true);
  }

  // The suite as installed: the programs, the page and the skin.
  void Install(const fs::path& folder) {
    fs::create_directories(folder);
    const auto overwrite = fs::copy_options::overwrite_existing;
    // overwrite_existing lets Install run over a folder that already holds these files.
    fs::copy_file(programs_.update, folder / "Update", overwrite);
    fs::copy_file(programs_.px4hid, folder / "PX4HID", overwrite);
    fs::copy_file(programs_.pw6hid, folder / "PW6HID", overwrite);
    fs::copy_file(programs_.frame, folder / "Quellmark VOX Software", overwrite);
    fs::copy_file(programs_.page, folder / "Setting.dll", overwrite);
    WriteFile(folder / "skins" / "readme.txt", "skin of release 1.2.0\n");
  }

  // What a release's update archive holds: the page library and the skin (the programs stay as
  // they are, so the restarted ones are the demo's own builds).
  void Release(const fs::path& folder, const std::string& release) {
    fs::create_directories(folder);
    fs::copy_file(programs_.page, folder / "Setting.dll", fs::copy_options::overwrite_existing);
    WriteFile(folder / "skins" / "readme.txt", "skin of release " + release + "\n");
    // A file named after the release, so the listing after an update shows which release's archive
    // was installed.
    WriteFile(folder / "skins" / ("new-in-" + release + ".txt"), "added in " + release + "\n");
  }

  // Packs the release into served/UpdateFiles.7z and takes its SHA-256 before flipping a byte when
  // tamper is set, so Version.xml names the checksum of the untouched archive. False when either
  // qmpack run fails.
  bool Publish(const std::string& software, bool tamper) {
    const fs::path release = scratch_ / ("release-" + software);
    Release(release, software);
    const fs::path archive = served_ / "UpdateFiles.7z";
    if (Run("qmpack", {programs_.qmpack, archive.string(), release.string()}) != 0) return false;
    std::string sha = Sha256OfFile(archive.string());
    if (tamper) {
      std::string bytes = ReadFile(archive);
      // XOR with 0x5A always changes the middle byte, so the served archive no longer matches the
      // recorded checksum.
      bytes[bytes.size() / 2] ^= 0x5A;
      WriteFile(archive, bytes);
    }
    std::string version = VersionXml(software);
    // "@SHA@" is five characters long, hence the 5.
    version.replace(version.find("@SHA@"), 5, "<SHA256>" + sha + "</SHA256>");
    const fs::path versionFolder = scratch_ / ("version-" + software);
    WriteFile(versionFolder / "Version.xml", version);
    // Version.7z is packed from its own folder, which holds only Version.xml.
    if (Run("qmpack", {programs_.qmpack, (served_ / "Version.7z").string(), versionFolder.string()}) != 0) return false;
    timeline_.Print("demo", "served: Version.7z (" + std::to_string(fs::file_size(served_ / "Version.7z")) +
                                " bytes, AP " + software + ", firmware 105), UpdateFiles.7z (" +
                                std::to_string(fs::file_size(archive)) + " bytes" + (tamper ? ", tampered" : "") +
                                "), SHA-256 in Version.xml " + sha.substr(0, 16) + "...");
    return true;
  }

  // qmhttpd's first line is its base URL.
  std::string ServerUrl() { return server_->FirstLine("http://127.0.0.1:"); }

  // The three programs are started first and their windows waited for afterwards; a window that
  // never shows is passed over without failing the demo.
  void StartSuite() {
    suite_.push_back(std::make_unique<Child>(timeline_, "PX4HID", std::vector<std::string>{(program_ / "PX4HID").string()}));
    suite_.push_back(std::make_unique<Child>(timeline_, "PW6HID", std::vector<std::string>{(program_ / "PW6HID").string()}));
    suite_.push_back(std::make_unique<Child>(timeline_, "frame",
                                             std::vector<std::string>{(program_ / "Quellmark VOX Software").string()}));
    for (const char* title : {"PX4_HID", "PW6_HID", kFrameTitle}) WaitForWindow(title);
  }

  // Up to 50 probes 100 ms apart, so about five seconds plus the probes' own time.
  bool WaitForWindow(const std::string& title) {
    for (int i = 0; i < 50; ++i) {
      if (Probe(title)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A window counts as running when qmsg sends it message 0 within a second and exits with 0; the
  // probe's output goes to the quiet timeline.
  bool Probe(const std::string& title) {
    Child probe(quiet_, "probe", {programs_.qmsg, "send", title, "0", "--timeout", "1000"});
    return probe.Wait(std::chrono::seconds(5)) == 0;
  }

  void ShowRunning() {
    std::string line = "running:";
    for (const char* title : {"PX4_HID", "PW6_HID", kFrameTitle}) line += std::string(" ") + title + (Probe(title) ? " yes" : " no");
    timeline_.Print("demo", line);
  }

  // Files are gathered in a map so they print sorted by relative path; the FWUpdate scripts,
  // UPStrings.xml and Update are left out of the listing.
  void ShowFolder(const std::string& when) {
    timeline_.Print("demo", "program folder " + when + ":");
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(program_)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), program_).string();
      // rfind at position 0 tests for the FWUpdate prefix.
      if (name.rfind("FWUpdate", 0) == 0 || name == "UPStrings.xml" || name == "Update") continue;
      std::string note = std::to_string(entry.file_size()) + " bytes";
      // A text file shows its content without its last character, the newline the demo writes; any
      // other file shows its size.
      if (entry.path().extension() == ".txt") note = ReadFile(entry.path()).substr(0, ReadFile(entry.path()).size() - 1);
      if (name == "Version.xml") {
        const std::string xml = ReadFile(entry.path());
        const size_t at = xml.find("<VERSION>");
        // The text between the first <VERSION> (9 characters) and the next '<': for the installed
        // file, "AP 1.2.0".
        note = "AP " + xml.substr(at + 9, xml.find('<', at + 9) - at - 9);
      }
      files[name] = note;
    }
    for (const auto& [name, note] : files) timeline_.Print("demo", "  " + name + ": " + note);
  }

  // Path and content of every regular file joined into one string; it is only compared with
  // another snapshot.
  std::string Snapshot() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(program_))
      if (entry.is_regular_file()) all += entry.path().string() + "\n" + ReadFile(entry.path());
    return all;
  }

  void RunUpdate() {
    // The programs started here are reaped as soon as Update closes them: a program that has ended
    // but is not reaped still counts as running.
    std::vector<std::thread> reapers;
    // Each reaper holds a reference to an element of suite_, so suite_ must not change until the
    // joins below.
    for (auto& program : suite_) reapers.emplace_back([&program] { program->Wait(std::chrono::seconds(120)); });
    // Set only around the start of Update, so later probes and posts do not inherit it.
    setenv("QUELLMARK_DEBUG", "1", 1);
    updates_.push_back(std::make_unique<Child>(timeline_, "Update", std::vector<std::string>{(program_ / "Update").string()}));
    unsetenv("QUELLMARK_DEBUG");
    // The programs it restarted write to the same output: it is read until they end.
    const int status = updates_.back()->Wait(std::chrono::seconds(120), true);
    timeline_.Print("demo", "Update ended with " + std::to_string(status));
    for (std::thread& reaper : reapers) reaper.join();
    // The programs Update restarted run on their own now.
    suite_.clear();
  }

  // stopped_ makes Main's call and the destructor's call close things only once; the agents and
  // the frame are asked to close through qmsg posts.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    for (const char* title : {"PX4_HID", "PW6_HID"}) Run("qmsg post", {programs_.qmsg, "post", title, "WM_CLOSE"});
    Run("qmsg post", {programs_.qmsg, "post", kFrameTitle, "WM_CLOSE", "0", "1"});
    suite_.clear();
    // The server is the only child terminated outright.
    if (server_) server_->Terminate();
    server_.reset();
    updates_.clear();
  }

  // Runs a program with its output on the quiet timeline and returns its exit status, waiting up
  // to 60 seconds.
  int Run(const std::string& name, std::vector<std::string> argv) {
    Child child(quiet_, name, std::move(argv));
    return child.Wait(std::chrono::seconds(60));
  }
  // Prints the reason to stderr and gives Main's failure status, 1.
  int Fail(const char* why) {
    std::fprintf(stderr, "demo: %s\n", why);
    return 1;
  }

  Timeline timeline_;
  // The timeline given to probes, qmsg posts and qmpack runs, apart from the one that shows the
  // demo's own output.
  Timeline quiet_{true};
  // A reference: the programs passed to RunUpdateDemo must outlive the demo.
  const UpdateDemoPrograms& programs_;
  fs::path scratch_;
  fs::path program_;
  fs::path served_;
  std::unique_ptr<Child> server_;
  std::vector<std::unique_ptr<Child>> suite_;
  // Each Update run's Child is kept until Stop.
  std::vector<std::unique_ptr<Child>> updates_;
  bool stopped_ = false;
};

}  // namespace

// Main's result is returned; the destructor then calls Stop, which does nothing more when Main
// already reached its end.
int RunUpdateDemo(const UpdateDemoPrograms& programs, const std::string& scratch) {
  UpdateDemo demo(programs, scratch);
  return demo.Main();
}

}  // namespace qm::demo

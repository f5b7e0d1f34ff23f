// A sample device page library for the main frame, loaded as "Setting.dll". It exports the seven
// entry points by name and logs every call and message it gets, with the folder it was loaded
// from, one line each, to the file named by QUELLMARK_PAGE_LOG (and the debug output). It answers
// WM_DEVICE_PLUG with QUELLMARK_PAGE_PLUG_ANSWER (default 1: switch when the device is gone),
// draws a small page on the frame, and keeps a hidden child dialog that closes when the frame
// hides. Its platform calls go to the frame program that loaded it.
#include <dlfcn.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/core/suite_messages.h"
#include "mainframe/page_api.h"
#include "platform/win/debug_log.h"
#include "platform/win/graphics.h"
#include "platform/win/text.h"
#include "platform/win/window.h"
#include "platform/win/window_display.h"

namespace {

using namespace qm::win;

HWND g_frame = 0;
HWND g_dialog = 0;
std::u16string g_previous;
std::u16string g_next;

// The folder this library was loaded from, with a trailing separator.
std::string LoadedFrom() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&LoadedFrom), &info) || !info.dli_fname) return "?";
  std::string path = info.dli_fname;
  return path.substr(0, path.find_last_of('/') + 1);
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const std::string line = "Setting.dll[" + LoadedFrom() + "] " + text + "\n";
  OutputDebugString(std::string_view(line));
  if (const char* log = std::getenv("QUELLMARK_PAGE_LOG")) {
    if (FILE* file = std::fopen(log, "a")) {
      std::fputs(line.c_str(), file);
      std::fclose(file);
    }
  }
}

LRESULT DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) {
    Log("dialog WM_COMMAND %" PRIuPTR, wParam);
    DestroyWindow(hwnd);
    return 0;
  }
  if (message == WM_DESTROY && hwnd == g_dialog) g_dialog = 0;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(g_frame, &ps);
  RECT client;
  GetClientRect(g_frame, &client);
  HBRUSH back = CreateSolidBrush(RGB(24, 26, 33));
  FillRect(dc, &client, back);
  DeleteObject(back);
  HBRUSH band = CreateSolidBrush(RGB(220, 31, 41));
  RECT top{client.left, client.top, client.right, client.top + client.bottom / 6};
  FillRect(dc, &top, band);
  DeleteObject(band);
  HFONT font = CreateFontW(-18, FW_BOLD, u"Tahoma");
  SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  RECT title = top;
  DrawTextW(dc, u"Setting.dll", &title, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
  const std::u16string folder = Utf8ToUtf16(LoadedFrom());
  const std::u16string lines[] = {u"loaded from " + folder, u"previous: " + (g_previous.empty() ? u"-" : g_previous),
                                  u"next: " + (g_next.empty() ? u"-" : g_next)};
  int32_t y = top.bottom + 12;
  for (const std::u16string& line : lines) {
    RECT row{client.left + 24, y, client.right - 24, y + 24};
    DrawTextW(dc, line, &row, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    y += 26;
  }
  DeleteObject(font);
  EndPaint(g_frame, &ps);
}

std::string Narrow(const char16_t* text) { return text ? Utf16ToUtf8(text) : std::string(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void InitialPageInfo(uintptr_t frame) {
  g_frame = frame;
  Log("InitialPageInfo hwnd=0x%" PRIxPTR, frame);
  g_dialog = CreateWindowWithClassW(u"#32770", 0, DialogProc, u"Setting.dll dialog", WS_CHILD, 0, 0, 10, 10, frame,
                                    nullptr);
}

__attribute__((visibility("default"))) void SetPreAndNextDev(const char16_t* previous, const char16_t* next) {
  g_previous = previous ? previous : u"";
  g_next = next ? next : u"";
  Log("SetPreAndNextDev previous=\"%s\" next=\"%s\"", Narrow(previous).c_str(), Narrow(next).c_str());
  if (g_frame) InvalidateRect(g_frame, nullptr, FALSE);
}

__attribute__((visibility("default"))) void UnIntialPageInfo() {
  Log("UnIntialPageInfo");
  if (g_dialog) DestroyWindow(g_dialog);
  g_dialog = 0;
  g_frame = 0;
}

__attribute__((visibility("default"))) int32_t ProcessFunction(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  int32_t answer = 0;
  if (message == qm::WM_DEVICE_PLUG) {
    const char* configured = std::getenv("QUELLMARK_PAGE_PLUG_ANSWER");
    answer = configured ? std::atoi(configured) : 1;
  }
  Log("ProcessFunction 0x%x %" PRIuPTR " %" PRIdPTR " -> %d", message, wParam, lParam, answer);
  return answer;
}

__attribute__((visibility("default"))) void ProcessParentDef(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  Log("ProcessParentDef 0x%x %" PRIuPTR " %" PRIdPTR, message, wParam, lParam);
  if (message == WM_PAINT && g_frame) Paint();
}

__attribute__((visibility("default"))) int32_t DllPreTranslateMessage(PAGE_MSG* msg) {
  if (msg) Log("DllPreTranslateMessage 0x%x %" PRIuPTR " %" PRIdPTR, msg->message, msg->wParam, msg->lParam);
  return 0;
}

__attribute__((visibility("default"))) void ZR410EXIT() { Log("ZR410EXIT"); }

}

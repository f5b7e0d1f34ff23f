// A window of the class library that records every message it gets, then handles it as CWnd does.
#pragma once

#include <vector>

#include "platform/win/afx.h"

namespace qm::test {

class MessageRecorder : public win::CWnd {
 public:
  std::vector<win::MSG> seen;  // message, wParam and lParam of each, in order

 protected:
  win::LRESULT WindowProc(win::UINT message, win::WPARAM wParam, win::LPARAM lParam) override {
    win::MSG msg;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    seen.push_back(msg);
    return CWnd::WindowProc(message, wParam, lParam);
  }
};

}  // namespace qm::test

// One second-order high- or low-pass section (bilinear transform) run in place over a signal, in
// double precision whatever the sample type: the tools' analysis and design filters.
#pragma once

#include <cmath>
#include <span>

namespace qm::tools {

// w: the corner as an angle per sample (2π · hz / rate); alpha: sin(w) / (2 · Q) (Q = 1/√2 for a
// second-order Butterworth). The section starts from rest.
template <typename T>
void BiquadPass(std::span<T> x, double w, double alpha, bool highPass) {
  const double c = std::cos(w);
  const double a0 = 1 + alpha, a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
  const double b0 = (highPass ? (1 + c) / 2 : (1 - c) / 2) / a0, b1 = (highPass ? -(1 + c) : 1 - c) / a0, b2 = b0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (T& v : x) {
    const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    v = static_cast<T>(y);
  }
}

}  // namespace qm::tools

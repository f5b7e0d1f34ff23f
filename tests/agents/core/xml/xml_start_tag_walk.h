// Where a start tag ends, walked character by character as the reader's rules say: the check that
// the parser's tests and its fuzz target hold the scanner's mask arithmetic against.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm::test {

// The offset of the > that ends the start tag at pos: its name runs to whitespace, / or >; an =
// not right after another = opens a value; a quote after it (and optional whitespace) opens a
// quoted value that runs to the same quote; any other character begins an unquoted value; the
// first > outside quoted values ends the tag. npos when nothing ends it.
inline size_t WalkedStartTagEnd(std::u16string_view t, size_t pos) {
  const auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  size_t i = pos + 1;
  while (i < t.size() && !space(t[i]) && t[i] != u'/' && t[i] != u'>') ++i;
  while (i < t.size() && t[i] != u'>') {
    if (t[i] != u'=' || t[i - 1] == u'=') {
      ++i;
      continue;
    }
    ++i;
    while (i < t.size() && space(t[i])) ++i;
    if (i >= t.size()) break;
    if (t[i] == u'"' || t[i] == u'\'') {
      const size_t close = t.find(t[i], i + 1);
      if (close == std::u16string_view::npos) return close;
      i = close + 1;
    } else if (t[i] != u'>') {
      ++i;
    }
  }
  return i < t.size() ? i : std::u16string_view::npos;
}

}  // namespace qm::test

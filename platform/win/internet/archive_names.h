// Entry names in archives are Unicode (UTF-16 in 7-Zip, UTF-8 in zip and pax), and libarchive
// converts them through the calling thread's character type. The programs never set a locale, and in
// the C locale libarchive has no name at all for a non-ASCII entry. For as long as one of these
// lives, the calling thread alone reads and writes names as UTF-8; the process locale is untouched.
// Create it before the archive object and let it go after: libarchive keeps the conversion it chose.
#pragma once

#include <locale.h>

namespace qm::win {

class ScopedUtf8Names {
 public:
  ScopedUtf8Names() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_) previous_ = uselocale(utf8_);
  }
  ~ScopedUtf8Names() {
    if (!utf8_) return;
    uselocale(previous_);
    freelocale(utf8_);
  }
  ScopedUtf8Names(const ScopedUtf8Names&) = delete;
  ScopedUtf8Names& operator=(const ScopedUtf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace qm::win

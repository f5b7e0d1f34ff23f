// The heap an archive's listing takes at its peak, against the names it holds. This program counts
// every allocation through its own operator new (the counting heap), so it is a test program of its
// own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/internet/archive.h"
#include "tests/support/counting_heap.h"
#include "tools/qmpack/archive_writer.h"

namespace qm::win {
namespace {

// Deep paths that share nothing but their names' letters: every entry brings hundreds of folders
// of its own, so whatever the check keeps for each folder on a path, and not for the path once,
// grows with the square of the path's length. The listing holds each name a few times over, and no
// more.
TEST(ArchiveListingPeak, DeepPathsCostWhatTheirNamesTake) {
  std::string folders;
  for (int i = 0; i < 300; ++i) folders += "a/";
  std::vector<tools::PackEntry> entries;
  size_t names = 0;
  for (int i = 0; i < 100; ++i) {
    tools::PackEntry entry;
    entry.path = "e" + std::to_string(i) + "/" + folders + "f.txt";
    entry.data = "x";
    names += entry.path.size();
    entries.push_back(std::move(entry));
  }
  entries.push_back({tools::PackEntry::Kind::kFile, "e7/" + folders + "f.txt/g.txt", "x", {}, 0644});
  const std::string archive = tools::PackArchive(entries, tools::PackFormat::kZip);
  ASSERT_FALSE(archive.empty());

  const size_t before = qm::test::heap::StartPeak();
  const ArchiveResult listed =
      ListArchive({reinterpret_cast<const uint8_t*>(archive.data()), archive.size()});
  const size_t peak = qm::test::heap::Peak() - before;
  EXPECT_EQ(listed.error, ArchiveError::kFileAndFolder);
  EXPECT_EQ(listed.entry, entries.back().path);
  EXPECT_EQ(listed.entries.size(), 100u);
  EXPECT_LE(peak, 8 * names + (size_t{64} << 10)) << "the listing took " << peak << " bytes for " << names
                                                   << " bytes of names";
}

}  // namespace
}  // namespace qm::win

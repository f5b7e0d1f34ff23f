/*
 * Tests how CXmlDoc loads bytes into text: it picks an encoding from a signature, a declaration,
 * an HTML meta charset or UTF-8 detection, and leaves a load description in its result. Most cases
 * write bytes into a TempDir, call Load with the folder's prefix, then check GetResult, GetFlags
 * and element text. Element 1 is the root, since even an empty or failed load keeps one element.
 * Other tests cover refusing what is no regular file without blocking, state and buffer reuse
 * across loads, Windows-style paths, and the encoding probe, which must agree with
 * GetDeclaredEncoding run on the decoded head.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agents/core/xml/xml_doc.h"
#include "agents/core/xml/xml_file_reader.h"
#include "platform/win/debug_log.h"
#include "tests/support/test_support.h"

namespace qm {
namespace {

using test::TempDir;
using test::U16;
using test::U8;

// Writes each unit low byte first, so u"A" becomes "A\0"; with "\xFF\xFE" in front this gives a
// UTF-16LE file.
std::string Utf16LE(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// High byte first, the order the reader has to swap, which its description reports as "endian
// swap".
std::string Utf16BE(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

// One fixture. The description must match GetResult exactly, trailing space included, and rootText
// is only checked when it is not empty.
struct EncodingCase {
  const char* name;
  std::string bytes;
  std::string description;  // the load description (the result text of a well-formed file)
  uint32_t flags;
  std::u16string rootText;
};

TEST(XmlLoad, EncodingFixtures) {
  const std::string decl1252 = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>";
  const std::string meta1251 =
      "<meta http-equiv=\"content-type\" content=\"text/html; charset=windows-1251\"/>";
  // Lengths in a description count what follows the signature: "\xEF\xBB\xBF<r>\xC3\xA9</r>"
  // leaves 3 + 2 + 4 = 9 bytes, and they decode to 8 units because é takes two bytes. For the
  // 8-bit files that declare UTF-16 or UTF-32, the description names the declared encoding, yet
  // the root text shows the bytes read as ANSI.
  const EncodingCase cases[] = {
      {"UTF-8 signature", "\xEF\xBB\xBF<r>\xC3\xA9</r>", "UTF-8 BOM + length 9 to 8 wide chars ", kXmlDocUtf8Bom,
       u"é"},
      {"UTF-16LE signature", "\xFF\xFE" + Utf16LE(u"<r>é€</r>"), "UTF-16LE BOM + length 9 ", kXmlDocUtf16LE,
       u"é€"},
      {"UTF-16BE signature, swapped", "\xFE\xFF" + Utf16BE(u"<r>é€</r>"), "UTF-16BE BOM + length 9 endian swap ",
       kXmlDocUtf16BE, u"é€"},
      {"UTF-16BE with a zero unit", "\xFE\xFF" + Utf16BE(std::u16string(u"<r>a\0b</r>", 10)),
       "UTF-16BE BOM + length 10 (1 nulls removed) endian swap ", kXmlDocUtf16BE, u"ab"},
      {"signature wins over the declaration", "\xEF\xBB\xBF" + decl1252 + "<r>\xC3\xA9</r>",
       "UTF-8 BOM + length 54 to 53 wide chars ", kXmlDocUtf8Bom, u"é"},
      {"declared windows-1252", decl1252 + "<r>\xE9\x80</r>", "windows-1252 length 54 to 54 wide chars ", 0,
       u"é€"},
      {"declared name in upper case", "<?xml version='1.0' encoding='WINDOWS-1251'?><r>\xC0</r>",
       "WINDOWS-1251 length 53 to 53 wide chars ", 0, u"А"},
      {"declaration without encoding", "<?xml version=\"1.0\"?><r>\xC3\xA9</r>", "UTF-8 length 30 to 29 wide chars ",
       0, u"é"},
      {"HTML meta charset before </head>",
       "<html><head>" + meta1251 + "</head><body>\xC0</body></html>",
       "windows-1251 length 115 to 115 wide chars ", 0, u""},
      {"HTML meta charset after </head>",
       "<html><head></head>" + meta1251 + "<body>\xC3\xA9</body></html>",
       "UTF-8 length 116 to 115 wide chars ", 0, u""},
      {"invalid UTF-8 falls back to ANSI", " <r>caf\xE9</r>",
       "ANSI length 12 (used UTF-8 detection) to 12 wide chars ", 0, u"café"},
      {"valid UTF-8 detected", " <r>caf\xC3\xA9</r>", "UTF-8 length 13 (used UTF-8 detection) to 12 wide chars ",
       0, u"café"},
      {"interior zero bytes", std::string("<r>a\0b\0</r>", 11), "UTF-8 length 11 (2 nulls removed) to 9 wide chars ",
       0, u"ab"},
      {"8-bit file declaring UTF-32 is ANSI", "<?xml version='1.0' encoding='UTF-32'?><r>\xE9</r>",
       "UTF-32 length 47 to 47 wide chars ", 0, u"é"},
      {"8-bit file declaring UTF-16 is ANSI", "<?xml version='1.0' encoding='utf-16'?><r>\xE9</r>",
       "utf-16 length 47 to 47 wide chars ", 0, u"é"},
      {"unknown encoding name is ANSI", "<?xml version='1.0' encoding='x-nothing'?><r>\xE9</r>",
       "x-nothing length 50 to 50 wide chars ", 0, u"é"},
  };
  // Each case gets its own TempDir, so no file carries over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("f.xml", c.bytes);
    CXmlDoc doc;
    EXPECT_TRUE(doc.Load(dir.prefix() + u"f.xml"));
    EXPECT_EQ(U8(doc.GetResult()), c.description);
    EXPECT_EQ(doc.GetFlags(), c.flags);
    // The HTML cases leave rootText empty; the body is not element 1 there.
    if (!c.rootText.empty()) {
      EXPECT_EQ(U8(doc.GetElementText(1)), U8(c.rootText));
    }
  }
}

// Upper-case tags and a single-quoted meta still select koi8-r, so byte 0xC1 decodes to the
// Cyrillic letter rather than an ANSI one.
TEST(XmlLoad, HtmlBodyInMetaCharset) {
  TempDir dir;
  dir.Write("page.htm",
            "<HTML><HEAD><META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=koi8-r'/></HEAD>"
            "<BODY>\xC1</BODY></HTML>");
  CXmlDoc doc;
  ASSERT_TRUE(doc.Load(dir.prefix() + u"page.htm"));
  EXPECT_TRUE(doc.FindChildElement(u"BODY"));
  EXPECT_EQ(doc.GetChildText(), u"а");  // KOI8-R 0xC1: Cyrillic small a
}

// 1101 leading bytes push the declaration past the first 1024, so the probe misses it. Byte 0xC0
// then reads as À instead of the windows-1251 letter.
TEST(XmlLoad, OnlyTheFirstKilobyteIsProbed) {
  TempDir dir;
  dir.Write("late.xml", " " + std::string(1100, ' ') + "<?xml version='1.0' encoding='windows-1251'?><r>\xC0</r>");
  CXmlDoc doc;
  doc.Load(dir.prefix() + u"late.xml");
  EXPECT_EQ(U8(doc.GetResult()).substr(0, 5), "ANSI ");
  EXPECT_EQ(doc.GetElementText(1), u"À");
}

// An empty file fails with "Empty document" after the description, and its index still holds its
// one element.
TEST(XmlLoad, EmptyAndMissingFiles) {
  TempDir dir;
  dir.Write("empty.xml", "");
  CXmlDoc doc;
  EXPECT_FALSE(doc.Load(dir.prefix() + u"empty.xml"));
  EXPECT_EQ(U8(doc.GetResult()), "ANSI 0 length  Empty document");
  EXPECT_EQ(doc.GetElementCount(), 1u);

  // A lone UTF-8 signature counts as empty too, with the BOM noted in the description.
  dir.Write("bom.xml", "\xEF\xBB\xBF");
  EXPECT_FALSE(doc.Load(dir.prefix() + u"bom.xml"));
  EXPECT_EQ(U8(doc.GetResult()), "UTF-8 BOM + 0 length  Empty document");

  // A missing file leaves the system's error text as the result and clears both the text and the
  // index.
  EXPECT_FALSE(doc.Load(dir.prefix() + u"missing.xml"));
  EXPECT_EQ(U8(doc.GetResult()), "No such file or directory");
  EXPECT_TRUE(doc.GetText().empty());
  EXPECT_EQ(doc.GetElementCount(), 1u);
  EXPECT_FALSE(doc.FindElement());

  // The prefix alone names the temporary folder itself.
  EXPECT_FALSE(doc.Load(dir.prefix()));
  EXPECT_EQ(U8(doc.GetResult()), "Is a directory");
}

// A FIFO, a folder or a device in a file's place is refused without waiting, with one line naming the
// file and what stands there; a missing file is usual and goes without one.
TEST(XmlLoad, WhatIsNoRegularFileIsRefusedWithALine) {
  // Opening a FIFO that has no writer could block, so each load runs under ReturnsWithoutWaiting
  // and must return promptly.
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "Strings.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "Folder.xml");
  struct Case {
    std::string path;
    std::string line;  // empty: none
  } cases[] = {{fifo.string(), "it is a FIFO, not a regular file"},
               {(dir.path() / "Folder.xml").string(), "it is a folder, not a file"},
               {"/dev/null", "it is a device, not a regular file"},
               {(dir.path() / "Missing.xml").string(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Collects the debug lines written during the load; for the missing file the expected capture
    // is empty.
    win::DebugCapture capture;
    bool loaded = true;
    EXPECT_TRUE(test::ReturnsWithoutWaiting(
        [&] {
          std::u16string text, result;
          uint32_t flags = 0;
          // The static loader is called directly, with its own text, result and flags outputs.
          loaded = CXmlDoc::LoadFileText(U16(c.path), text, result, flags);
        },
        fifo));
    EXPECT_FALSE(loaded);
    EXPECT_EQ(capture.Text(), c.line.empty() ? "" : "CXmlDoc: " + c.path + " not read: " + c.line + "\n");
  }
}

// Descriptions and problems past the room a document keeps for them in place come out whole.
TEST(XmlLoad, LongDescriptionAndProblem) {
  // A 122-character encoding name and a 150-character tag make a description and a problem longer
  // than the room kept in place. Because every byte is ASCII, both lengths in the description
  // equal bytes.size().
  TempDir dir;
  const std::string name = "x-" + std::string(120, 'n');
  const std::string tag(150, 't');
  const std::string bytes = "<?xml version='1.0' encoding='" + name + "'?><r></" + tag + "></r>";
  dir.Write("long.xml", bytes);
  const std::string description = name + " length " + std::to_string(bytes.size()) + " to " +
                                  std::to_string(bytes.size()) + " wide chars ";
  // The offset is where "</ttt…" starts in the bytes. A 1:1 decode makes it the same offset in the
  // text.
  const std::string problem = "No start tag for end tag '" + tag + "' at offset " + std::to_string(bytes.find("</t"));
  CXmlDoc doc;
  EXPECT_FALSE(doc.Load(dir.prefix() + u"long.xml"));
  EXPECT_EQ(U8(doc.GetResult()), description + " " + problem);
  // A second parse keeps the first one's problem before its own.
  EXPECT_FALSE(doc.Parse());
  EXPECT_EQ(U8(doc.GetResult()), description + " " + problem + " " + problem);
  // A load that fits in place again.
  dir.Write("short.xml", "<r/>");
  EXPECT_TRUE(doc.Load(dir.prefix() + u"short.xml"));
  EXPECT_EQ(U8(doc.GetResult()), "UTF-8 length 4 to 4 wide chars ");
}

// After a failed load only the one element remains, so index 2 gives empty text and the earlier
// child "k" is no longer found.
TEST(XmlLoad, FailedLoadDropsTheEarlierIndex) {
  TempDir dir;
  dir.Write("a.xml", "<root><k>value</k></root>");
  CXmlDoc doc;
  ASSERT_TRUE(doc.Load(dir.prefix() + u"a.xml"));
  ASSERT_EQ(doc.GetElementCount(), 3u);
  EXPECT_FALSE(doc.Load(dir.prefix() + u"gone.xml"));
  EXPECT_EQ(doc.GetElementCount(), 1u);
  EXPECT_EQ(doc.GetElementText(2), u"");
  EXPECT_FALSE(doc.FindChildElement(u"k"));
}

// Flags are set afresh on each load, so a plain file after a UTF-16BE one reports 0.
TEST(XmlLoad, SecondLoadForgetsTheBigEndianSignature) {
  TempDir dir;
  dir.Write("be.xml", "\xFE\xFF" + Utf16BE(u"<r/>"));
  dir.Write("plain.xml", "<r/>");
  CXmlDoc doc;
  ASSERT_TRUE(doc.Load(dir.prefix() + u"be.xml"));
  EXPECT_EQ(doc.GetFlags(), kXmlDocUtf16BE);
  ASSERT_TRUE(doc.Load(dir.prefix() + u"plain.xml"));
  EXPECT_EQ(doc.GetFlags(), 0u);
}

// A document that loads again decodes into the text buffer it already has.
TEST(XmlLoad, SecondLoadKeepsTheTextBuffer) {
  // 2000 k elements, plus r, plus the document's own element, give the 2002 counted below. Equal
  // data pointers after a smaller and then a bigger load show the buffer is reused rather than
  // reallocated.
  TempDir dir;
  std::string big = "<r>";
  for (int i = 0; i < 2000; ++i) big += "<k n='" + std::to_string(i) + "'>caf\xC3\xA9</k>";
  big += "</r>";
  dir.Write("big.xml", big);
  dir.Write("small.xml", "<r><k>v</k></r>");
  CXmlDoc doc;
  ASSERT_TRUE(doc.Load(dir.prefix() + u"big.xml"));
  EXPECT_EQ(doc.GetText(), U16(big));
  const char16_t* buffer = doc.GetText().data();
  ASSERT_TRUE(doc.Load(dir.prefix() + u"small.xml"));
  EXPECT_EQ(doc.GetText(), u"<r><k>v</k></r>");
  EXPECT_EQ(doc.GetText().data(), buffer);
  EXPECT_EQ(doc.GetElementText(2), u"v");
  ASSERT_TRUE(doc.Load(dir.prefix() + u"big.xml"));
  EXPECT_EQ(doc.GetText(), U16(big));
  EXPECT_EQ(doc.GetText().data(), buffer);
  EXPECT_EQ(doc.GetElementCount(), 2002u);
}

// The file is written as "Skins/FrameSkins.xml" but requested in other case with backslashes, and
// the load must still find it.
TEST(XmlLoad, PathsAreWindowsStyle) {
  TempDir dir;
  dir.Write("Skins/FrameSkins.xml", "<Skins><MAIN>x</MAIN></Skins>");
  CXmlDoc doc;
  EXPECT_TRUE(doc.Load(dir.prefix() + u"skins\\frameskins.XML"));
}

// A declaration counts only before any element or other processing instruction, though comments
// may come first. A meta charset counts only within an html head before </head>. The other meta
// cases show that a charset in a meta whose content lacks "text/html" counts for nothing, and a
// cut value gives nothing.
TEST(XmlLoad, DeclaredEncodingProbe) {
  struct Case {
    std::u16string probe;
    std::u16string encoding;
  };
  const Case cases[] = {
      {u"<?xml version='1.0' encoding='ISO-8859-2'?><r/>", u"ISO-8859-2"},
      {u"<?XML ENCODING=\"koi8-r\"?>", u"koi8-r"},
      {u"<?xml version='1.0'?><r/>", u""},
      {u"<?other?><?xml encoding='x'?>", u""},
      {u"<r/><?xml encoding='x'?>", u""},
      {u"<!-- c --> <?xml encoding='cp866'?>", u"cp866"},
      {u"<html><head><meta http-equiv=Content-Type content='text/html;charset=big5'>", u"big5"},
      {u"<html><meta http-equiv='refresh' content='5'><meta http-equiv='Content-Type' content='text/html; "
       u"charset=gbk'>",
       u"gbk"},
      {u"<html><head></head><meta http-equiv='Content-Type' content='text/html; charset=gbk'>", u""},
      {u"<body><meta http-equiv='Content-Type' content='text/html; charset=gbk'>", u""},
      {u"<html><meta http-equiv='Content-Type' content='text/html'><meta http-equiv='Content-Type' "
       u"content='charset=gbk'>",
       u""},
      {u"<?xml encoding='cut", u""},
  };
  // Comparing as UTF-8 strings makes failures print readably.
  for (const auto& c : cases) EXPECT_EQ(U8(CXmlDoc::GetDeclaredEncoding(c.probe)), U8(c.encoding)) << U8(c.probe);
}

// The probe reads the first quarter kilobyte first: declarations on either side of its end, and
// characters cut there, give what the whole head gives.
TEST(XmlLoad, ProbeOfTheHeadInParts) {
  const std::string tails[] = {"<?xml version='1.0' encoding='koi8-r'?><r/>",
                               "<html><head><meta http-equiv='Content-Type' content='text/html; charset=cp866'>",
                               "<!-- \xC3\xA9\xC3\xA9 --><?xml encoding='big5'?>", "<r a='\xE2\x82\xAC'/>"};
  for (const std::string& tail : tails) {
    // Leads from 180 to 300 put the tail on either side of byte 256. Even leads use a comment of
    // exactly lead bytes: 4 + (lead - 7) + 3.
    for (size_t lead = 180; lead <= 300; ++lead) {
      std::string head = lead % 2 ? std::string(lead, ' ') : "<!--" + std::string(lead - 7, '-') + "-->";
      // For lead % 3 == 1 above 260, bytes 255 and 256 hold é, split by the end of the first 256
      // bytes.
      if (lead % 3 == 0) head.replace(lead - 2, 2, "\xC3\xA9");  // a two-byte character before the tail
      if (lead % 3 == 1 && lead > 260) head.replace(255, 2, "\xC3\xA9");  // one cut by the first part's end
      head += tail;
      // Padding to 1024 bytes matches the kilobyte that loading probes.
      head.resize(1024, 'x');
      // ProbeEncoding reads raw bytes; it must give what GetDeclaredEncoding gives on the same
      // head once decoded.
      ASSERT_EQ(U8(ProbeEncoding(head)), U8(CXmlDoc::GetDeclaredEncoding(xml::DecodeUtf8(head)))) << lead << tail;
    }
  }
}

// Heads that open with a declaration, read straight from their bytes where they are ASCII, decide as
// the whole head does: odd spacing and quoting, no value, another case, other characters, an end
// past the first quarter kilobyte, a target that only starts like one.
TEST(XmlLoad, ProbeOfALeadingDeclaration) {
  // Each head exercises one way a leading declaration can differ: spacing, quoting, a missing or
  // empty value, case, non-ASCII bytes, a length past 256 bytes, or a node that is cut or only
  // starts like a declaration.
  const std::string heads[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>",
      "<?xml\tencoding = 'koi8-r' ?><r/>",
      "<?xml version='1.0' standalone='yes'?><r/>",
      "<?xml encoding?><r/>",
      "<?xml encoding=?><r/>",
      "<?xml encoding=big5 x='y'?><r/>",
      "<?xml ENCODING='gbk' encoding='big5'?><r/>",
      "<?xml x='?>' encoding='gbk'?>",
      "<?xml x='\xC3\xA9' encoding='cp866'?><r/>",
      "<?xml version='1.0' " + std::string(300, ' ') + "encoding='cp866'?><r/>",
      "<?XML encoding='cp866'?><r/>",
      "<?xml-stylesheet href='a'?><?xml encoding='cp866'?><r/>",
      "<?xml encoding='cp866'",
      // The usual declaration, read by its own road: quotes of either kind, a value that is
      // empty, holds the other quote, or runs to the end of the node, non-ASCII after it or in it.
      "<?xml version='1.0' encoding='cp866'?><r/>",
      "<?xml version=\"1.0\" encoding='x\"y'?><r/>",
      "<?xml version=\"1.0\" encoding=\"\"?><r/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8?><r a='1'/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>\xC3\xA9</r>",
      "<?xml version=\"1.0\" encoding=\"\xC3\xA9\"?><r/>",
      "<?xml version=\"1.0' encoding=\"UTF-8\"?><r/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"",
  };
  for (const std::string& head : heads)
    EXPECT_EQ(U8(ProbeEncoding(head)), U8(CXmlDoc::GetDeclaredEncoding(xml::DecodeUtf8(head)))) << head;
}

// Bytes holding only a UTF-16LE signature read as empty text and succeed with "0 length ". After
// Close, the flags keep only the encoding found, with the open-read flag gone.
TEST(XmlLoad, ReaderWithoutFile) {
  XML_FILE_READER reader;
  reader.flags = kXmlDocOpenRead;
  ASSERT_TRUE(reader.OpenBytes("\xFF\xFE"));
  xml::WideText text;
  EXPECT_TRUE(reader.ReadText(text));
  EXPECT_EQ(reader.result.View(), u"0 length ");
  reader.Close();
  EXPECT_EQ(reader.flags, kXmlDocUtf16LE);
}

}  // namespace
}  // namespace qm

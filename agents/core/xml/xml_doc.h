// CXmlDoc: the suite's small read-only XML reader. A document keeps its whole text as one UTF-16
// string; parsing builds an index of element records that point into that text by character
// offsets. Nothing is thrown: a failed load leaves an empty document, a bad document is parsed
// anyway and only its first problem is recorded in the result text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/core/xml/xml_text_util.h"

namespace qm {

struct XML_FILE_READER;

// Longest text a document indexes: offsets are signed 32-bit.
inline constexpr size_t kXmlMaxTextLength = 0x7FFFFFF0;

// Document flags.
inline constexpr uint32_t kXmlDocUtf16LE = 0x1;     // the file had a UTF-16 little-endian signature
inline constexpr uint32_t kXmlDocUtf8Bom = 0x4;     // the file had a UTF-8 signature
inline constexpr uint32_t kXmlDocUtf16BE = 0x80;    // the file had a UTF-16 big-endian signature
inline constexpr uint32_t kXmlDocOpenRead = 0x10;   // file reader open modes, cleared on close
inline constexpr uint32_t kXmlDocOpenWrite = 0x20;
inline constexpr uint32_t kXmlDocOpenAppend = 0x40;
inline constexpr uint32_t kXmlDocOpenModes = kXmlDocOpenRead | kXmlDocOpenWrite | kXmlDocOpenAppend;

// XML_ELEMENT flags.
inline constexpr uint32_t kXmlElemFirstChild = 0x80000;
inline constexpr uint32_t kXmlElemNotEnded = 0x100000;
inline constexpr uint32_t kXmlElemBadContent = 0x200000;    // stray end tag or unreadable node inside
inline constexpr uint32_t kXmlElemNotWellFormed = 0x800000;  // on element 0 only

// Token flags.
inline constexpr uint32_t kXmlTokenNoCase = 0x8;      // names compare without ASCII case
inline constexpr uint32_t kXmlTokenQuoted = 0x8000;   // the token is a quoted attribute value

// XML_OPEN_TAG flags.
inline constexpr uint32_t kXmlNodeEmptyElement = 0x10000;  // start tag ending with "/>"

// Node kinds returned by CXmlDoc::ScanNode.
inline constexpr int32_t kXmlNodeEndOfText = -2;
inline constexpr int32_t kXmlNodeUnreadable = -1;
inline constexpr int32_t kXmlNodeEndTag = 0;
inline constexpr int32_t kXmlNodeStartTag = 1;
inline constexpr int32_t kXmlNodeText = 2;
inline constexpr int32_t kXmlNodeWhitespace = 4;
inline constexpr int32_t kXmlNodeCData = 8;
inline constexpr int32_t kXmlNodeProcessing = 16;
inline constexpr int32_t kXmlNodeComment = 32;
inline constexpr int32_t kXmlNodeDoctype = 64;

// One element of the index. Every field is full width, so no span can be cut short by packing.
// A plain record: XML_ELEMENT{} is all zero (index storage is left uninitialised until used).
struct XML_ELEMENT {
  int32_t start;            // characters from the text start to the '<' of the start tag
  int32_t length;           // start to the end of the end tag; the start tag's when there is none
  int32_t startTagLength;   // characters
  int32_t endTagLength;     // characters; 0 when there is none
  uint32_t flags;           // kXmlElem* flags
  uint32_t depth;           // nesting depth at creation, 0 for top-level elements
  uint32_t parent;          // 0 for top-level elements
  uint32_t firstChild;      // 0 none
  uint32_t nextSibling;     // 0 none
  uint32_t prevSibling;     // a first child holds here its parent's last child
};

// Compares n characters; ASCII letters match their other case until a character of code 128 or more
// has matched, after which characters must match exactly. 0 when equal, else the first difference.
int CompareNoCaseAscii(const char16_t* a, const char16_t* b, size_t n);

// A scanner position over a text. start/end are inclusive; end < start is an empty token.
class CXmlToken {
 public:
  CXmlToken() = default;
  // A new token over the text (which must outlive it) with the given kXmlToken*/document flags.
  CXmlToken(std::u16string_view text, uint32_t flags) : text(text), flags(flags) {}

  // Moves next over " \t\n\r" from offset; true when a character remains.
  bool SkipWhitespace(int32_t offset);
  // Takes the next name, or a single delimiter character; false at the end of the text.
  bool ScanName();
  // The characters from start to end; empty for an empty token.
  std::u16string GetText() const;
  // The same without a copy; empty when the span is not inside the text.
  std::u16string_view View() const;
  // True when the token equals name's first k characters (k = token length) and name ends there or
  // continues with one of " =/[]". Never reads past either name.
  bool Match(std::u16string_view name) const;
  // Finds an attribute of the start tag or processing instruction whose name the token is at:
  // on success the token is its value (or the name itself when it has none).
  bool NextAttribute(std::u16string_view name);

  int32_t start = 0;             // first character of the token
  int32_t end = -1;              // last character of the token
  int32_t next = 0;              // where the next scan begins
  std::u16string_view text;      // not owned
  uint32_t flags = 0;            // kXmlToken* flags
};

// One scanned node, as the scanner hands it out.
struct XML_OPEN_TAG {
  int32_t kind = 0;             // kXmlNode* kind
  int32_t start = 0;            // characters
  int32_t length = 0;           // characters
  uint32_t flags = 0;           // kXmlNodeEmptyElement
  int32_t nameStart = 0;        // start tag's element name or processing instruction's target
  int32_t nameLength = 0;       // 0 for other nodes
  std::u16string message;       // of an unreadable node

  // The name within the scanned text; empty when it has none.
  std::u16string_view Name(std::u16string_view text) const;
};

namespace xml {

// Frees a block of records unless it is the one a document holds in place.
struct BlockDeleter {
  bool inPlace = false;
  void operator()(XML_ELEMENT* block) const {
    if (!inPlace) delete[] block;
  }
};

// The element index's table of record blocks: the first block's entry lives in place, so a
// document whose index is one block (every small one) allocates no table.
class BlockTable {
 public:
  using Block = std::unique_ptr<XML_ELEMENT[], BlockDeleter>;

  BlockTable() = default;
  BlockTable(const BlockTable&) = delete;
  BlockTable& operator=(const BlockTable&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  Block& operator[](size_t i) { return table_[i]; }
  const Block& operator[](size_t i) const { return table_[i]; }
  // Room for entries in all; throws std::bad_alloc (the table is then unchanged).
  void reserve(size_t entries) {
    if (entries <= capacity_) return;
    auto grown = std::make_unique<Block[]>(entries);
    std::move(table_, table_ + size_, grown.get());
    heap_ = std::move(grown);
    table_ = heap_.get();
    capacity_ = entries;
  }
  // Within the reserved room.
  void push_back(Block block) { table_[size_++] = std::move(block); }
  // Frees the last block.
  void pop_back() { table_[--size_].reset(); }

 private:
  Block inPlace_[1];
  std::unique_ptr<Block[]> heap_;
  Block* table_ = inPlace_;
  size_t size_ = 0;
  size_t capacity_ = 1;
};

}  // namespace xml

class CXmlDoc {
 public:
  // An empty document, already parsed ("Empty document").
  CXmlDoc();
  ~CXmlDoc();
  CXmlDoc(const CXmlDoc&) = delete;
  CXmlDoc& operator=(const CXmlDoc&) = delete;

  // Reads the file whole with encoding detection and parses it. False when it cannot be read (the
  // document is then empty, with the system message in the result text) or is not well-formed.
  bool Load(std::u16string_view path);
  // The same on the bytes of a file already in memory (read, not kept).
  bool LoadBuffer(std::string_view bytes);
  // Reads a file into UTF-16 text with its load description; flags gain the signature flag.
  static bool LoadFileText(std::u16string_view path, std::u16string& text, std::u16string& result,
                           uint32_t& flags);
  // Decodes in-memory file bytes exactly as Load does (bytes as read from a file).
  static void DecodeFileBytes(std::string bytes, std::u16string& text, std::u16string& result,
                              uint32_t& flags);
  // The encoding named by an XML declaration or an HTML meta charset; empty when none.
  static std::u16string GetDeclaredEncoding(std::u16string_view probe);
  // The platform's message for the last error, at most 99 characters, cut at its first line break.
  static std::u16string GetLastErrorText();

  // Replaces the text (empties the result text) and parses it; returns IsWellFormed().
  bool SetText(std::u16string_view text);
  // Rebuilds the element index from the text; returns IsWellFormed().
  bool Parse();
  // One root element, no recorded problem.
  bool IsWellFormed() const;
  // The element pass of Parse; the index of the first element it created, 0 when none.
  uint32_t ParseElements(CXmlToken& token);
  // Ensures room for wanted records (0: grow by half); false when memory ran out.
  bool GrowElementArray(uint32_t wanted);
  // Scans one node at the token's next offset; returns its kind.
  static int32_t ScanNode(CXmlToken& token, XML_OPEN_TAG& node);

  // Navigation: next element at the current level / next child of the current element,
  // optionally with a given name (exact case). False leaves the positions as they were.
  bool FindElement(std::u16string_view name = {});
  bool FindChildElement(std::u16string_view name = {});
  // Goes one level down: the child found last becomes current.
  bool EnterElement();
  // The element after position (or parent's first child when position is 0) whose name matches.
  uint32_t FindMatchingElement(uint32_t position, uint32_t parentPosition, std::u16string_view name) const;
  // Back to the top level.
  void ResetPos();
  // The element's text with references decoded; empty when it has children or no content.
  std::u16string GetElementText(uint32_t position) const;
  // The text of the child found last.
  std::u16string GetChildText() const;
  // Decodes character references; length -1 means up to the first zero unit.
  static std::u16string UnescapeText(std::u16string_view text, int32_t length = -1);

  // The whole document text.
  std::u16string_view GetText() const { return text_.View(); }
  // True when the last Load or LoadBuffer read its file (false when it could not be read, and for
  // text given directly).
  bool IsFileRead() const { return fileRead_; }
  // The encoding the last load read the file in (a signature's, a declared or detected one);
  // empty when it was read in the ANSI code page, or given as text.
  const std::u16string& GetEncoding() const { return encoding_; }
  // Load description and first parse problem.
  std::u16string GetResult() const;
  // kXmlDoc* flags of the last load.
  uint32_t GetFlags() const { return flags_; }
  // Records in use, element 0 included.
  uint32_t GetElementCount() const { return nextFree_; }
  // Records the index has room for.
  uint32_t GetCapacity() const { return capacity_; }
  // The record at index, or null when the index is not in use.
  const XML_ELEMENT* GetElement(uint32_t index) const;
  // Navigation state: parent, current and child positions, and 1 while the current position holds
  // an element found by navigation.
  uint32_t GetParentPos() const { return parentPos_; }
  uint32_t GetCurrentPos() const { return currentPos_; }
  uint32_t GetChildPos() const { return childPos_; }
  uint32_t GetNodeKind() const { return nodeKind_; }

 private:
  // Records live in blocks of kBlockSize (the last may be smaller): a growing index copies at most
  // its last block, never what the blocks before it hold.
  static constexpr uint32_t kBlockShift = 14;
  static constexpr uint32_t kBlockSize = 1u << kBlockShift;
  static constexpr uint32_t kMinRoom = 64;
  // The capacity grows in steps of 1 << kGrowthShift records: one growth ends at most one step past
  // the step the capacity ended in.
  static constexpr uint32_t kGrowthShift = 16;

  XML_ELEMENT& Elem(uint32_t i) { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  const XML_ELEMENT& Elem(uint32_t i) const { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  void ClearIndex();
  void SetResultOnce(std::u16string_view message);
  // Reads the text of a file the reader opened (opened false: it could not be) and parses it.
  bool LoadFrom(XML_FILE_READER& reader, bool opened);

  xml::WideText text_;
  // The result text is the load description, a blank and what followed it (parse problems), or
  // whichever of the two is not empty. Both are kept in place while short: a document that loads
  // and parses allocates nothing for them.
  xml::ShortText description_;
  xml::ShortText result_;
  std::u16string encoding_;
  bool fileRead_ = false;
  uint32_t parentPos_ = 0;
  uint32_t currentPos_ = 0;
  uint32_t childPos_ = 0;
  uint32_t nextFree_ = 0;
  uint32_t nodeKind_ = 0;
  uint32_t flags_ = 0;
  xml::BlockTable blocks_;  // every block but the last is full
  uint32_t capacity_ = 0;
  uint32_t lastBlockSize_ = 0;  // records the capacity counts in the last block
  uint32_t lastBlockRoom_ = 0;  // records the last block has room for
  // The first block while it needs no more room: a small document's index allocates nothing.
  // Left uninitialised like every block.
  XML_ELEMENT firstRecords_[kMinRoom];
};

}  // namespace qm

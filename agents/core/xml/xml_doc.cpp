// The document, its element index, the parser, navigation and element text.
#include "agents/core/xml/xml_doc.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "agents/core/xml/xml_encoding.h"
#include "agents/core/xml/xml_entities.h"
#include "agents/core/xml/xml_scanner.h"
#include "agents/core/xml/xml_text_util.h"

namespace qm {
namespace {

// A stack whose first levels live in place: a document parses without allocating for its nesting
// unless it nests deeper than kInPlace.
template <class T, size_t kInPlace>
class OpenStack {
 public:
  OpenStack() = default;
  OpenStack(const OpenStack&) = delete;
  OpenStack& operator=(const OpenStack&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return data_[size_ - 1]; }
  T& operator[](size_t i) { return data_[i]; }
  void pop_back() { --size_; }
  // Throws std::bad_alloc when a deeper level cannot be had.
  void push_back(const T& value) {
    if (size_ == capacity_) Grow();
    data_[size_++] = value;
  }

 private:
  void Grow() {
    std::vector<T> grown(capacity_ * 2);
    std::copy_n(data_, size_, grown.begin());
    heap_ = std::move(grown);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  T inPlace_[kInPlace];
  std::vector<T> heap_;
  T* data_ = inPlace_;
  size_t size_ = 0;
  size_t capacity_ = kInPlace;
};

}  // namespace

CXmlDoc::CXmlDoc() { SetText({}); }

CXmlDoc::~CXmlDoc() = default;

bool CXmlDoc::SetText(std::u16string_view text) {
  fileRead_ = false;
  encoding_.clear();
  try {
    text_.Assign(text);
    description_.clear();
    result_.clear();
  } catch (const std::bad_alloc&) {
    text_.Clear();
    description_.clear();
    result_ = u"Out of memory";
    ClearIndex();
    return false;
  }
  return Parse();
}

std::u16string CXmlDoc::GetResult() const {
  std::u16string result(description_.View());
  if (!result.empty() && !result_.empty()) result += u' ';
  result += result_.View();
  return result;
}

const XML_ELEMENT* CXmlDoc::GetElement(uint32_t index) const {
  if (index >= nextFree_ || index >= capacity_) return nullptr;
  return &Elem(index);
}

void CXmlDoc::ClearIndex() {
  parentPos_ = currentPos_ = childPos_ = 0;
  nodeKind_ = 0;
  nextFree_ = capacity_ > 0 ? 1 : 0;
  if (capacity_ > 0) Elem(0) = XML_ELEMENT{};
}

bool CXmlDoc::GrowElementArray(uint32_t wanted) {
  if (wanted == 0) wanted = nextFree_ + nextFree_ / 2;
  if (capacity_ >= wanted) return true;
  // One growth reaches at most one growth step past the step the capacity ends in.
  const uint32_t step = capacity_ > 0 ? (capacity_ - 1) >> kGrowthShift : 0;
  if (((wanted - 1) >> kGrowthShift) > step + 1) wanted = (step + 2) << kGrowthShift;
  const auto have = static_cast<uint32_t>(blocks_.size());
  const uint32_t t = (wanted - 1) >> kBlockShift;  // the block the capacity now ends in
  const uint32_t lastSize = wanted - (t << kBlockShift);
  if (have == t + 1 && lastSize <= lastBlockRoom_) {  // the last block has the room already
    lastBlockSize_ = lastSize;
    capacity_ = wanted;
    return true;
  }
  // Storage is left uninitialised: pages the parse never reaches are never touched. A block has
  // room for kMinRoom records at least, so a small document's first parse grows into the block its
  // document was made with; one that would be more than half full is made whole, so that the
  // growth past it never copies it.
  const auto roomFor = [](uint32_t records) {
    return records > kBlockSize / 2 ? kBlockSize : std::max(records, kMinRoom);
  };
  // The first block starts in the room the document holds for it.
  const auto allocate = [&](uint32_t block, uint32_t records) {
    const uint32_t room = roomFor(records);
    if (block == 0 && room == kMinRoom) return xml::BlockTable::Block(firstRecords_, {true});
    return xml::BlockTable::Block(new XML_ELEMENT[room]);
  };
  // Only the last block can need a larger one, and only its records in use are copied (at most one
  // block's): the blocks before it stay where they are.
  xml::BlockTable::Block grown;
  try {
    if (t >= blocks_.capacity()) blocks_.reserve(2 * static_cast<size_t>(t) + 4);
    if (have > 0) {
      const uint32_t b = have - 1;
      const uint32_t blockStart = b << kBlockShift;
      const uint32_t used = std::min(lastBlockSize_, nextFree_ > blockStart ? nextFree_ - blockStart : 0u);
      const uint32_t room = t > b ? kBlockSize : lastSize;
      if (room > lastBlockRoom_) {
        grown = allocate(b, room);
        std::copy_n(blocks_[b].get(), used, grown.get());
      }
    }
    for (uint32_t k = have; k <= t; ++k) blocks_.push_back(allocate(k, k < t ? kBlockSize : lastSize));
  } catch (const std::bad_alloc&) {
    while (blocks_.size() > have) blocks_.pop_back();  // the index stays as it was
    return false;
  }
  if (grown) {
    blocks_[have - 1] = std::move(grown);
    lastBlockRoom_ = roomFor(lastSize);  // the last block's, if no new block follows it
  }
  if (t >= have) lastBlockRoom_ = roomFor(lastSize);
  lastBlockSize_ = lastSize;
  capacity_ = wanted;
  return true;
}

bool CXmlDoc::IsWellFormed() const {
  if (capacity_ == 0 || nextFree_ == 0) return false;
  const XML_ELEMENT& root = Elem(0);
  if (root.flags & kXmlElemNotWellFormed) return false;
  if (root.firstChild == 0) return false;
  return Elem(root.firstChild).nextSibling == 0;
}

bool CXmlDoc::Parse() {
  // What the result held after the description is kept before this parse's problem.
  std::u16string kept;
  if (!result_.empty()) kept = result_.View();
  result_.clear();
  parentPos_ = currentPos_ = childPos_ = 0;
  nodeKind_ = 0;
  nextFree_ = capacity_ > 0 ? 1 : 0;
  if (text_.size() > kXmlMaxTextLength) {
    // Offsets are 32-bit; a larger text is not indexed at all rather than indexed wrongly.
    result_ = u"Document too large";
  } else if (!GrowElementArray(static_cast<uint32_t>(text_.size() / 64 + 8))) {
    result_ = u"Out of memory";
  }
  if (capacity_ > 0) {
    nextFree_ = 1;
    Elem(0) = XML_ELEMENT{};
  }
  if (result_.empty()) {
    if (text_.empty()) {
      result_ = u"Empty document";
    } else {
      CXmlToken token(text_.View(), flags_);
      const uint32_t first = ParseElements(token);
      XML_ELEMENT& root = Elem(0);
      root.length = static_cast<int32_t>(text_.size());
      if (first == 0) {
        result_ = u"No root element";
      } else {
        root.firstChild = first;
        if (Elem(first).nextSibling != 0) result_ = u"Root element has sibling";
      }
    }
  }
  parentPos_ = currentPos_ = childPos_ = 0;
  nodeKind_ = 0;
  if (!kept.empty()) {
    if (!result_.empty()) kept += u' ';
    kept += result_.View();
    result_ = kept;
  }
  return IsWellFormed();
}

void CXmlDoc::SetResultOnce(std::u16string_view message) {
  if (result_.empty()) result_ = message;
}

uint32_t CXmlDoc::ParseElements(CXmlToken& token) {
  result_.clear();
  if (capacity_ == 0) return 0;
  // While the index is one block, a record is reached without going through the block table.
  XML_ELEMENT* firstBlock = nullptr;
  const auto refresh = [&] { firstBlock = blocks_.size() == 1 ? blocks_[0].get() : nullptr; };
  refresh();
  const auto el = [&](uint32_t i) -> XML_ELEMENT& { return firstBlock ? firstBlock[i] : Elem(i); };
  const std::u16string_view text = token.text;
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), kXmlMaxTextLength));
  xml::Scanner scanner(text.data(), n, xml::kRunBlocks);
  const uint32_t baseDepth = el(0).depth;
  uint32_t p = 0;      // the innermost open element (0: the document element)
  uint32_t first = 0;  // the first element this pass created
  // The first and the last child of an element, kept while it is open so that appending a child
  // needs no walk through the records.
  struct Children {
    uint32_t first = 0;
    uint32_t last = 0;
  };
  // Open start tags, innermost last: the name, the element and the children so far of each.
  struct OpenTag {
    int32_t nameStart;
    int32_t nameLength;
    uint32_t element;
    Children children;
    std::u16string_view Name(std::u16string_view text) const {
      return text.substr(static_cast<size_t>(nameStart), static_cast<size_t>(nameLength));
    }
  };
  Children top;  // of the document element
  top.first = el(0).firstChild;
  if (top.first != 0) top.last = el(top.first).prevSibling;
  OpenStack<OpenTag, 32> open;

  // An end tag that does not close the innermost element is looked up among all open ones. Walked
  // one by one, deep nesting with many stray end tags would be quadratic; so past a few levels the
  // open tags are indexed by every name an end tag can match them with (the name itself, and each
  // part of it before =, [ or ]). Built at the first such lookup, then kept up to date.
  constexpr size_t kWalkLimit = 16;
  std::unordered_map<std::u16string_view, std::vector<uint32_t>> openByName;  // levels, innermost last
  bool indexed = false;
  const auto forEachKey = [&](const OpenTag& tag, auto&& action) {
    const std::u16string_view name = tag.Name(text);
    for (size_t j = 0; j < name.size(); ++j)
      if (name[j] == u'=' || name[j] == u'[' || name[j] == u']') action(name.substr(0, j));
    action(name);
  };
  const auto indexTag = [&](size_t level) {
    forEachKey(open[level - 1], [&](std::u16string_view key) {
      auto& levels = openByName[key];
      if (levels.empty() || levels.back() != level) levels.push_back(static_cast<uint32_t>(level));
    });
  };
  const auto popTag = [&] {
    if (indexed) {
      const auto level = static_cast<uint32_t>(open.size());
      forEachKey(open.back(), [&](std::u16string_view key) {
        auto& levels = openByName[key];
        if (!levels.empty() && levels.back() == level) levels.pop_back();
      });
    }
    open.pop_back();
  };
  // The end tag (the token, its name also kept in registers) against one open tag: most often the
  // whole name, compared directly.
  const bool noCase = (token.flags & kXmlTokenNoCase) != 0;
  int32_t endNameStart = 0;
  int32_t endNameLength = 0;
  const auto matches = [&](const OpenTag& tag) {
    if (endNameLength == tag.nameLength && !noCase)
      return xml::SameUnits(text.data() + endNameStart, text.data() + tag.nameStart,
                            static_cast<size_t>(endNameLength));
    return token.Match(tag.Name(text));
  };
  // The level (1 = outermost) of the innermost open tag the end tag matches, 0 when none.
  const auto matchOpenTag = [&]() -> size_t {
    if (open.empty()) return 0;
    if (matches(open.back())) return open.size();
    if (open.size() <= kWalkLimit || noCase) {
      size_t i = open.size() - 1;
      while (i > 0 && !matches(open[i - 1])) --i;
      return i;
    }
    if (!indexed) {
      for (size_t level = 1; level <= open.size(); ++level) indexTag(level);
      indexed = true;
    }
    const auto found = openByName.find(token.View());
    return found == openByName.end() || found->second.empty() ? 0 : found->second.back();
  };
  const auto markBad = [&](uint32_t element) {
    el(0).flags |= kXmlElemNotWellFormed;
    el(element).flags |= kXmlElemBadContent;
  };

  // Closes the open elements above depth as never ended; their children are handed up to their
  // parents. endTag: the end tag that closed an outer element, or null at the end of the text.
  const auto closeTo = [&](size_t depth, const CXmlToken* endTag) {
    if (depth < open.size()) el(0).flags |= kXmlElemNotWellFormed;
    if (open.size() <= depth) return;
    uint32_t outermost = 0;
    while (open.size() > depth) {
      const uint32_t e = p;
      XML_ELEMENT& element = el(e);
      element.endTagLength = 0;
      element.flags |= kXmlElemNotEnded;
      element.length = element.startTagLength;
      if (const uint32_t firstChild = element.firstChild) {
        XML_ELEMENT& head = el(firstChild);
        const uint32_t lastChild = head.prevSibling;
        const uint32_t after = element.nextSibling;
        head.prevSibling = e;
        head.flags &= ~kXmlElemFirstChild;
        element.nextSibling = firstChild;
        el(lastChild).nextSibling = after;
        if (after != 0) el(after).prevSibling = lastChild;
        else el(el(element.parent).firstChild).prevSibling = lastChild;
        element.firstChild = 0;
        (open.size() >= 2 ? open[open.size() - 2].children : top).last = lastChild;
      }
      if (element.flags & kXmlElemBadContent) {
        element.flags &= ~kXmlElemBadContent;
        el(element.parent).flags |= kXmlElemBadContent;
      }
      if (result_.empty()) {
        const std::u16string_view name = open.back().Name(text);
        if (endTag) {
          result_ = u"End tag '";
          result_ += endTag->View();
          result_ += u"' at offset ";
          xml::AppendDecimal(result_, endTag->start - 1);
          result_ += u" does not match start tag '";
          result_ += name;
          result_ += u"' at offset ";
          xml::AppendDecimal(result_, element.start);
        } else {
          result_ = u"Element '";
          result_ += name;
          result_ += u"' at offset ";
          xml::AppendDecimal(result_, element.start);
          result_ += u" not ended";
        }
      }
      p = element.parent;
      popTag();
      outermost = e;
    }
    // Everything handed up in this pass now follows the outermost closed element under p; one walk
    // sets their parent, so deep unclosed nesting stays linear.
    for (uint32_t s = el(outermost).nextSibling, guard = 0; s != 0 && guard < nextFree_;
         s = el(s).nextSibling, ++guard)
      el(s).parent = p;
  };

  // Text, whitespace, comments, sections and declarations change nothing in the index: the loop
  // goes from markup node to markup node.
  xml::ScanOut node;
  int32_t next = token.next;
  for (;;) {
    const int32_t pos = next < 0 ? n : scanner.NextMarkup(next);
    if (pos >= n) {
      if (next >= 0) token.next = n;
      closeTo(0, nullptr);
      return first;
    }
    const int32_t last = scanner.ScanMarkup(pos, false, node);
    next = last + 1;
    const int32_t length = last - pos + 1;
    if (node.kind == kXmlNodeStartTag) {
      if (nextFree_ == capacity_) {
        const bool grown = GrowElementArray(0);
        refresh();
        if (!grown) {
          markBad(p);
          SetResultOnce(u"Out of memory");
          closeTo(0, nullptr);
          return first;
        }
      }
      const uint32_t e = nextFree_++;
      if (first == 0) first = e;
      Children& siblings = open.empty() ? top : open.back().children;
      XML_ELEMENT& element = el(e);
      element = XML_ELEMENT{};
      element.parent = p;
      if (siblings.last != 0) {
        el(siblings.last).nextSibling = e;
        element.prevSibling = siblings.last;
        el(siblings.first).prevSibling = e;
      } else {
        el(p).firstChild = e;
        element.prevSibling = e;
        element.flags = kXmlElemFirstChild;
        siblings.first = e;
      }
      siblings.last = e;
      element.depth = baseDepth + static_cast<uint32_t>(open.size());
      element.start = pos;
      element.startTagLength = length;
      if (node.flags & kXmlNodeEmptyElement) {
        element.length = length;
      } else {
        // Fields the scanner stored one by one are read one by one (a wider read of two of them
        // would wait for both stores to reach memory): the name's start is known here anyway.
        open.push_back({pos + 1, node.nameLength, e, {}});
        if (indexed) indexTag(open.size());
        p = e;
      }
    } else if (node.kind == kXmlNodeEndTag) {
      endNameStart = pos + 2;
      endNameLength = node.endNameEnd - endNameStart + 1;
      token.start = endNameStart;
      token.end = node.endNameEnd;
      const size_t i = matchOpenTag();
      if (i == 0) {
        markBad(p);
        if (result_.empty()) {
          result_ = u"No start tag for end tag '";
          result_ += token.View();
          result_ += u"' at offset ";
          xml::AppendDecimal(result_, pos);
        }
        continue;
      }
      XML_ELEMENT& matched = el(open[i - 1].element);
      matched.length = pos + length - matched.start;
      matched.endTagLength = length;
      closeTo(i, &token);
      p = matched.parent;
      popTag();
    } else if (node.kind == kXmlNodeUnreadable) {
      markBad(p);
      if (result_.empty()) result_ = xml::NodeMessage(node, pos);
    }
  }
}

uint32_t CXmlDoc::FindMatchingElement(uint32_t position, uint32_t parentPosition,
                                      std::u16string_view name) const {
  if (capacity_ == 0 || position >= nextFree_ || parentPosition >= nextFree_) return 0;
  uint32_t candidate = position != 0 ? Elem(position).nextSibling : Elem(parentPosition).firstChild;
  if (name.empty()) return candidate;
  for (uint32_t guard = 0; candidate != 0 && guard < nextFree_; ++guard) {
    CXmlToken token(text_.View(), flags_);
    token.next = Elem(candidate).start + 1;
    token.ScanName();
    if (token.Match(name)) return candidate;
    candidate = Elem(candidate).nextSibling;
  }
  return 0;
}

bool CXmlDoc::FindElement(std::u16string_view name) {
  if (capacity_ == 0) return false;
  const uint32_t e = FindMatchingElement(currentPos_, parentPos_, name);
  if (e == 0) return false;
  currentPos_ = e;
  parentPos_ = Elem(e).parent;
  childPos_ = 0;
  nodeKind_ = 1;
  return true;
}

bool CXmlDoc::FindChildElement(std::u16string_view name) {
  if (currentPos_ == 0) FindElement({});
  const uint32_t c = FindMatchingElement(childPos_, currentPos_, name);
  if (c == 0) return false;
  childPos_ = c;
  currentPos_ = Elem(c).parent;
  parentPos_ = Elem(currentPos_).parent;
  nodeKind_ = currentPos_ != 0 ? 1 : 0;
  return true;
}

bool CXmlDoc::EnterElement() {
  if (currentPos_ == 0 || nodeKind_ != 1) return false;
  parentPos_ = currentPos_;
  currentPos_ = childPos_;
  childPos_ = 0;
  nodeKind_ = currentPos_ != 0 ? 1 : 0;
  return true;
}

void CXmlDoc::ResetPos() {
  parentPos_ = currentPos_ = childPos_ = 0;
  nodeKind_ = 0;
}

std::u16string CXmlDoc::GetElementText(uint32_t position) const {
  const XML_ELEMENT* element = GetElement(position);
  if (element == nullptr || element->firstChild != 0) return {};
  if (element->startTagLength == element->length) return {};
  // Checked against the text, so a record can never name characters outside it.
  const int64_t from = static_cast<int64_t>(element->start) + element->startTagLength;
  const int64_t count = static_cast<int64_t>(element->length) - element->startTagLength - element->endTagLength;
  if (from < 0 || count <= 0 || from + count > static_cast<int64_t>(text_.size())) return {};
  const std::u16string_view text = text_.View();
  const std::u16string_view content(text.data() + from, static_cast<size_t>(count));
  if (content.find(u'<') == std::u16string_view::npos) return UnescapeText(content, static_cast<int32_t>(count));

  std::u16string out;
  const auto contentEnd = static_cast<int32_t>(from + count);
  CXmlToken token(text.substr(0, static_cast<size_t>(contentEnd)), flags_);
  token.next = static_cast<int32_t>(from);
  XML_OPEN_TAG node;
  while (token.next < contentEnd) {
    const int32_t kind = ScanNode(token, node);
    if (kind == kXmlNodeEndOfText) break;
    const std::u16string_view raw(text.data() + node.start, static_cast<size_t>(node.length));
    if (kind == kXmlNodeText) {
      out += UnescapeText(raw, node.length);
    } else if (kind == kXmlNodeCData && raw.size() > 12) {
      out += raw.substr(9, raw.size() - 12);  // without "<![CDATA[" and "]]>"
    }
  }
  return out;
}

std::u16string CXmlDoc::GetChildText() const { return GetElementText(childPos_); }

std::u16string CXmlDoc::UnescapeText(std::u16string_view text, int32_t length) {
  size_t n = text.size();
  if (length < 0) n = std::min(n, text.find(u'\0'));
  else n = std::min(n, static_cast<size_t>(length));
  std::u16string out;
  out.reserve(n);
  const char16_t* t = text.data();
  size_t i = 0;
  while (i < n) {
    const char16_t* amp = std::char_traits<char16_t>::find(t + i, n - i, u'&');
    const size_t at = amp ? static_cast<size_t>(amp - t) : n;
    out.append(t + i, at - i);
    if (at >= n) break;
    i = at;
    // At most 9 ASCII characters, then ;.
    size_t j = i + 1;
    while (j < n && j - (i + 1) < 9 && t[j] < 0x80 && t[j] != u';') ++j;
    if (j >= n || t[j] != u';') {
      out += u'&';
      ++i;
      continue;
    }
    const std::u16string_view ref(t + i + 1, j - i - 1);
    uint32_t value = 0;
    if (!ref.empty() && ref[0] == u'#') {
      const bool hex = ref.size() > 1 && (ref[1] == u'x' || ref[1] == u'X');
      for (size_t k = hex ? 2 : 1; k < ref.size(); ++k) {
        const char16_t c = ref[k];
        uint32_t digit;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
        else break;
        value = value * (hex ? 16 : 10) + digit;  // at most 8 digits: no overflow
      }
    } else {
      value = XmlEntityValue(ref);
    }
    // 0 and values beyond Unicode stay as written.
    if (value == 0 || value > 0x10FFFF) {
      out += u'&';
      ++i;
      continue;
    }
    char16_t units[2];
    out.append(units, static_cast<size_t>(EncodeUtf16Char(value, units)));
    i = j + 1;
  }
  return out;
}

}  // namespace qm

/*
 * Reads XML text into a tree of owned nodes in one forward pass and offers lookups and number
 * parsing on the result. parseXml keeps a stack of open elements: text and new children go to the
 * top one, a start tag pushes, an end tag pops. Text and attribute values pass through
 * decodeEntities on the way in, so readers of the tree see plain UTF-8. The parser is lenient
 * about structure but gives up with null when a construct lacks its terminator. Pointers from
 * child stay valid only as long as the tree that owns them.
 */
#include "core/xml_node.h"

#include <cerrno>
#include <cstdlib>

namespace vesk {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Code points are split into groups of six bits behind a length-marking lead byte. 0xE9 takes the
// second branch: 0xE9 >> 6 is 3, giving C3, and the low bits 0x29 give A9.
void appendUtf8(std::string& out, unsigned long code) {
  // Surrogates and numbers past Unicode have no UTF-8: the replacement character stands in.
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A character number "#x41" or "#233", read as far as digits go.
std::optional<unsigned long> characterNumber(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  // Parsing stops at the first character that is not a digit of the chosen base, so "#65x" reads
  // as 65.
  const bool hex = name[1] == 'x' || name[1] == 'X';
  std::size_t i = hex ? 2 : 1;
  unsigned long value = 0;
  std::size_t digits = 0;
  for (; i < name.size(); ++i, ++digits) {
    const char c = name[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    // Sticking at 0x110000 leaves room for the next multiplication and stays beyond the Unicode
    // range, so appendUtf8 writes the replacement character.
    if (value > 0x10FFFF) value = 0x10FFFF + 1;  // stays bounded on long digit runs
  }
  // "#x" alone names no number, and decodeEntities then keeps it as written.
  if (digits == 0) return std::nullopt;
  return value;
}

}  // namespace

// The default destructor would go one call deeper for each level of nesting. Here the waiting
// nodes sit in a heap vector instead, and each is destroyed only after its children have moved
// there.
XmlNode::~XmlNode() {
  // Flatten the subtree first so no destructor below recurses.
  std::vector<std::unique_ptr<XmlNode>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<XmlNode> node = std::move(pending.back());
    pending.pop_back();
    if (!node) continue;  // moved out (the document hands over its element)
    for (auto& grandChild : node->children) pending.push_back(std::move(grandChild));
    // Moving leaves null pointers behind. Clearing them lets this node's own destructor find an
    // empty list and return at once.
    node->children.clear();
  }
}

// Looks at direct children only, in document order, and returns the first match; the name must
// match exactly, prefix included.
const XmlNode* XmlNode::child(std::string_view childName) const {
  for (const auto& c : children)
    if (c->name == childName) return c.get();
  return nullptr;
}

std::optional<std::string> XmlNode::attribute(const std::string& attributeName) const {
  const auto it = attributes.find(attributeName);
  if (it == attributes.end()) return std::nullopt;
  return it->second;
}

std::optional<double> XmlNode::number(std::string_view childName) const {
  const XmlNode* c = child(childName);
  if (!c) return std::nullopt;
  std::size_t i = 0;
  const std::string& t = c->text;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  // An empty or blank element counts as 0, so callers can tell it from an absent one, which gives
  // no value.
  if (i == t.size()) return 0.0;
  const char* start = t.c_str() + i;
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so an old value must be
  // cleared first.
  errno = 0;
  const double value = std::strtod(start, &end);
  // Text after the number is ignored, so "1.5 m" gives 1.5. Text without a number and values out
  // of range, such as "1e999", give 0.
  if (end == start || errno == ERANGE) return 0.0;
  return value;
}

// One pass from left to right; decoded characters are not looked at again, so "&amp;lt;" becomes
// "&lt;" and not "<".
std::string decodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const std::size_t semi = text.find(';', amp + 1);
    // Without a later ';' no reference can be complete, so the rest is copied as it stands.
    if (semi == std::string_view::npos) {
      out.append(text.substr(amp));
      break;
    }
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (const auto code = characterNumber(name)) appendUtf8(out, *code);
    else out.append(text.substr(amp, semi - amp + 1));
    i = semi + 1;
  }
  return out;
}

std::optional<std::uint64_t> parseUnsigned64(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(text[i] - '0');
    // Tests for overflow before it happens. With value 1844674407370955161, a digit of 5 reaches
    // exactly the 64-bit maximum and passes; for 6 the limit drops to 1844674407370955160 and the
    // result is none.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // "-0" is accepted as 0, while any other negative number is refused rather than wrapped around.
  if (digits == 0 || (negative && value != 0)) return std::nullopt;
  return value;
}

// The nameless document node is a holder for the top level. It stays at the bottom of the stack,
// so open.back() always exists.
std::unique_ptr<XmlNode> parseXml(std::string_view text) {
  auto document = std::make_unique<XmlNode>();
  // These raw pointers stay valid while the child vectors grow, because the nodes live on the heap
  // and only their owning pointers move.
  std::vector<XmlNode*> open{document.get()};
  std::size_t pos = 0;
  const std::size_t n = text.size();
  const auto startsAt = [&](std::size_t at, std::string_view what) {
    return text.substr(at, what.size()) == what;
  };
  while (pos < n) {
    if (text[pos] != '<') {
      std::size_t end = text.find('<', pos);
      if (end == std::string_view::npos) end = n;
      open.back()->text += decodeEntities(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // Comments and CDATA must be recognized before the general "<!" branch, which ends at the
    // first '>' and would cut them short.
    if (startsAt(pos, "<!--")) {
      if (n - pos < 3) return nullptr;
      const std::size_t end = text.find("-->", pos + 4);
      if (end == std::string_view::npos) return nullptr;
      pos = end + 3;
    } else if (startsAt(pos, "<![CDATA[")) {
      const std::size_t end = text.find("]]>", pos + 9);
      if (end == std::string_view::npos) return nullptr;
      // CDATA is appended without decoding, so "&lt;" inside it stays four characters.
      open.back()->text.append(text.substr(pos + 9, end - pos - 9));
      pos = end + 3;
    } else if (startsAt(pos, "<?") || startsAt(pos, "<!")) {
      const std::size_t end = text.find('>', pos);
      if (end == std::string_view::npos) return nullptr;
      pos = end + 1;
    } else if (startsAt(pos, "</")) {
      const std::size_t end = text.find('>', pos);
      if (end == std::string_view::npos) return nullptr;
      // The end tag's name is not compared: it closes the innermost open element. Surplus end tags
      // are ignored because the document node is not popped.
      if (open.size() > 1) open.pop_back();
      pos = end + 1;
    } else {
      auto element = std::make_unique<XmlNode>();
      std::size_t i = pos + 1;
      while (i < n && !isSpace(text[i]) && text[i] != '>' && text[i] != '/') ++i;
      element->name = std::string(text.substr(pos + 1, i - pos - 1));
      bool empty = false;
      for (;;) {
        while (i < n && isSpace(text[i])) ++i;
        if (i >= n) return nullptr;
        if (text[i] == '>') {
          ++i;
          break;
        }
        if (text[i] == '/') {
          // After a '/', everything up to the next '>' is skipped and the element is closed
          // without going onto the stack.
          const std::size_t end = text.find('>', i);
          if (end == std::string_view::npos) return nullptr;
          empty = true;
          i = end + 1;
          break;
        }
        const std::size_t nameStart = i;
        while (i < n && text[i] != '=' && !isSpace(text[i])) ++i;
        const std::string attributeName(text.substr(nameStart, i - nameStart));
        std::size_t quote = i;
        while (quote < n && text[quote] != '"' && text[quote] != '\'') ++quote;
        if (quote >= n) return nullptr;
        // The value ends at the same kind of quote that opened it, so a value in double quotes may
        // contain an apostrophe.
        const std::size_t close = text.find(text[quote], quote + 1);
        if (close == std::string_view::npos) return nullptr;
        element->attributes[attributeName] =
            decodeEntities(text.substr(quote + 1, close - quote - 1));
        i = close + 1;
        if (i == n) break;  // the text ends on the closing quote: the element counts as open
      }
      // The address is taken before ownership moves into the parent, since element is null
      // afterwards.
      XmlNode* raw = element.get();
      open.back()->children.push_back(std::move(element));
      if (!empty) open.push_back(raw);
      pos = i;
    }
  }
  // Elements still open at the end of the text are accepted. Only the first top-level element is
  // returned; others are destroyed with the document node.
  if (document->children.empty()) return nullptr;
  return std::move(document->children.front());
}

}  // namespace vesk

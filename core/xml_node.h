#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// One element of an E57 index. Deep nesting is torn down without recursion, so a hostile index
// cannot exhaust the stack.
struct XmlNode {
  std::string name;  // as written, prefix included ("nor:normalX")
  std::map<std::string, std::string> attributes;  // entity-decoded; a repeat keeps the last
  std::string text;  // text and CDATA directly inside, concatenated, whitespace kept
  std::vector<std::unique_ptr<XmlNode>> children;

  XmlNode() = default;
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;
  ~XmlNode();

  const XmlNode* child(std::string_view childName) const;
  std::optional<std::string> attribute(const std::string& attributeName) const;
  // The first child of that name read as a decimal number; a present child always gives one
  // (0 when its text is not a number), an absent child none.
  std::optional<double> number(std::string_view childName) const;
};

// The document element of the text, or none when it is not readable XML.
std::unique_ptr<XmlNode> parseXml(std::string_view text);

// &lt; &gt; &amp; &quot; &apos; and character numbers; unknown names are kept as written.
std::string decodeEntities(std::string_view text);

// Leading whitespace and a sign accepted, digits to the first non-digit; none without digits or
// past 64 bits.
std::optional<std::uint64_t> parseUnsigned64(std::string_view text);

}  // namespace vesk

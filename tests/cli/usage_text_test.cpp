/*
 * Holds the help text against the parser's own tables, so a change to one without the other fails
 * a test. One test pins the layout of the text, and the other two compare it with the option lists
 * and with commandWords(). usageLines() splits the text for the checks made line by line, while
 * mentions() searches the whole of it for a name.
 */
#include "cli/usage_text.h"

#include "cli/command_dispatcher.h"
#include "cli/command_options.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

// The name stands on its own somewhere in the text (not as the start of a longer option).
bool mentions(const std::string& text, const std::string& name) {
  // A rejected hit moves the search on by one character, so a later standalone use still counts.
  // For "--out", the hit inside "--output" is followed by 'p' and skipped. A hit at the very end
  // of the text gets a blank as its next character and is accepted.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const char next = at + name.size() < text.size() ? text[at + name.size()] : ' ';
    if (next != '-' && !(next >= 'a' && next <= 'z')) return true;
  }
  return false;
}

std::vector<std::string> usageLines() {
  std::vector<std::string> lines;
  std::istringstream text(usageText);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

TEST(UsageText, ShapeOfTheText) {
  const std::string text = usageText;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(
      text.rfind("Quillane - 3D Gaussian Splatting from photos and video (Vulkan)\n\nUsage:\n", 0),
      0u);
  EXPECT_TRUE(text.ends_with("  --device N                 Vulkan device index (see `devices`)\n"));
  const std::vector<std::string> lines = usageLines();
  // getline drops the line ends, so the final newline does not add an empty line to the count.
  EXPECT_EQ(lines.size(), 140u);
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 92u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

// Every option the parser knows is explained, so the help and the parser cannot drift apart.
TEST(UsageText, ListsEveryOption) {
  // Shown only in the synopses or inside the description of their partner.
  const std::set<std::string> notListed{
      "--out", "--from", "--auto-mask", "--lens-edges", "--no-sharper-growth", "--no-cleanup"};
  std::set<std::string> listed;
  for (const std::string& line : usageLines()) {
    // Rows that explain an option begin with exactly two blanks and the dashes. The name runs from
    // column 2 to the next blank, so "  --device N" yields "--device".
    if (line.rfind("  --", 0) != 0) continue;
    listed.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  const std::string text = usageText;
  for (const auto* names :
       {&valuedOptions(), &meshDetailOptions(), &focusSizeOptions(), &flagOptions()}) {
    for (const std::string& name : *names) {
      SCOPED_TRACE(name);
      if (notListed.count(name)) {
        EXPECT_TRUE(mentions(text, name));
      } else {
        EXPECT_EQ(listed.count(name), 1u);
      }
    }
  }
  // The loop above only goes from the parser to the text. Equal totals cover the other direction:
  // a row for an option the parser does not know makes the right side larger.
  EXPECT_EQ(valuedOptions().size() + meshDetailOptions().size() + focusSizeOptions().size() +
                flagOptions().size(),
            listed.size() + notListed.size());
}

TEST(UsageText, HasASynopsisForEveryCommand) {
  const std::string text = usageText;
  for (const std::string& word : commandWords()) {
    SCOPED_TRACE(word);
    const bool alias = word == "--help" || word == "-h" || word == "--version" || word == "version";
    // Comparing with !alias checks both ways: a command needs its synopsis line, and an alias must
    // not have one.
    EXPECT_EQ(text.find("\n  Quillane " + word) != std::string::npos, !alias);
  }
}

}  // namespace
}  // namespace vesk

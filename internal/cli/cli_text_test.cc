/*
 * Checks the text helpers on their own, with no parser or terminal involved. Word wrapping and the
 * reading of COLUMNS run through tables of inputs and exact results, each failure naming the row's
 * input. The manual page is built from a small model and searched for the lines that need
 * escaping.
 */
#include "internal/cli/cli_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace vorn::cli {
namespace {

TEST(WrapTextTest, BreaksBeforeTheWordThatWouldOverflow) {
  struct Case {
    const char* text;
    int64_t width;
    std::vector<std::string> lines;
  };
  // "aaa bbb" is 3 + 1 + 3 = 7 characters, so width 7 keeps it whole and 6 splits it. The accented
  // text is 5 characters in 8 bytes; counting bytes would wrongly break it at width 5.
  const Case cases[] = {
      {"", 10, {}},
      {"   ", 10, {}},
      {"one", 3, {"one"}},
      // Exactly the width fits; one more character breaks.
      {"aaa bbb", 7, {"aaa bbb"}},
      {"aaa bbb", 6, {"aaa", "bbb"}},
      // Runs of blanks count as one separator.
      {"  aaa   bbb  ", 7, {"aaa bbb"}},
      // A word longer than the width stands alone, before and after others.
      {"a longerword b", 5, {"a", "longerword", "b"}},
      {"a b c", 0, {"a", "b", "c"}},
      {"a b c", -7, {"a", "b", "c"}},
      {"a b c", INT64_MIN / 2, {"a", "b", "c"}},
      // Widths count characters, not bytes.
      {"\xc3\xa9t\xc3\xa9 \xc3\xa0", 5, {"\xc3\xa9t\xc3\xa9 \xc3\xa0"}},
      {"\xc3\xa9t\xc3\xa9 \xc3\xa0", 4, {"\xc3\xa9t\xc3\xa9", "\xc3\xa0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapText(c.text, c.width), c.lines)
        << "text '" << c.text << "' width " << c.width;
  }
}

TEST(ParseColumnsTest, AcceptsSignedDecimalsOnly) {
  struct Case {
    const char* value;
    std::optional<int> width;
  };
  const Case cases[] = {
      {"80", 80},
      {"0", 0},
      {"-5", -5},
      {"+40", 40},
      {"007", 7},
      {"99999999999999999999999", INT_MAX},
      {"-99999999999999999999999", INT_MIN},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" 40", std::nullopt},
      {"40 ", std::nullopt},
      {"4x", std::nullopt},
      {"0x10", std::nullopt},
      {"--4", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseColumns(c.value), c.width) << "COLUMNS='" << c.value << "'";
  }
}

TEST(ManPageTest, GuardsRoffControlCharacters) {
  HelpModel model;
  model.name = "tool";
  model.help = ".starts with a dot and has a \\ backslash";
  model.usage_flags.push_back({"help", "'quoted start"});
  std::string page = ManPage(model);
  // The newline at the front of the pattern pins the text to the start of a line, where roff would
  // take a dot or a quote for a request. The \& before it prints nothing but prevents that, and \e
  // prints a backslash.
  EXPECT_NE(page.find("\n\\&.starts with a dot and has a \\e backslash\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("\n\\&'quoted start\n"), std::string::npos) << page;
}

}  // namespace
}  // namespace vorn::cli

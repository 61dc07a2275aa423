/*
 * Exercises tavorin::Error. context() wraps the current message as a cause, so what() shows only
 * the outermost one, and chain() lists messages from outer to inner. report() renders the whole
 * chain with any hint last, numbering causes only when there are two or more and escaping terminal
 * controls except the line break. io() keeps the errno as a std::errc code through later contexts.
 */
#include "protocol/error.hpp"

#include <gtest/gtest.h>

using tavorin::Error;

TEST(Error, OutermostMessageIsWhatUsersSee) {
  Error e = Error("disk full").context("cannot save transfer");
  EXPECT_STREQ(e.what(), "cannot save transfer");
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.chain()[1], "disk full");
}

TEST(Error, ReportFormats) {
  EXPECT_EQ(Error("boom").report(), "Error: boom\n");
  EXPECT_EQ(Error("inner").context("outer").report(), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(Error("c").context("b").context("a").report(),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
  // A cause of several lines stays lined up under its first line.
  EXPECT_EQ(Error("x\ny").context("a").report(), "Error: a\n\nCaused by:\n    x\n    y\n");
  // With numbered causes the second line of "x\ny" is indented seven spaces, under the text after
  // "1: ".
  EXPECT_EQ(Error("x\ny").context("b").context("a").report(),
            "Error: a\n\nCaused by:\n    0: b\n    1: x\n       y\n");
}

TEST(Error, AHintComesLastAndSurvivesAContext) {
  EXPECT_EQ(Error("boom").hint("do this").report(), "Error: boom\nhint: do this\n");
  const Error e = Error("inner").hint("pass --x").context("outer");
  EXPECT_EQ(e.hint(), "pass --x");
  EXPECT_EQ(e.report(), "Error: outer\n\nCaused by:\n    inner\nhint: pass --x\n");
  EXPECT_EQ(Error("c").context("b").context("a").hint("h\x1b").report(),
            "Error: a\n\nCaused by:\n    0: b\n    1: c\nhint: h\\u{1b}\n");
  // What users and peers see stays the message alone.
  EXPECT_STREQ(e.what(), "outer");
}

TEST(Error, ReportShowsNoTerminalControlsButKeepsItsLineBreaks) {
  EXPECT_EQ(Error("unknown variant `\x1b[31mred\u202e`").context("bad row").report(),
            "Error: bad row\n\nCaused by:\n    unknown variant `\\u{1b}[31mred\\u{202e}`\n");
  // \r is shown as \r and the lone byte 0x9B, which is not valid UTF-8, as \x9b, while the \n
  // still breaks the line.
  EXPECT_EQ(Error("a\r\x9b\nb").report(), "Error: a\\r\\x9b\nb\n");
}

TEST(Error, IoKeepsTheCode) {
  Error e = Error::io(ENOENT);
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.context("ctx").code(), std::errc::no_such_file_or_directory);
}

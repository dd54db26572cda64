/*
 * Checks cleanPath, which reduces a path lexically without touching the file system, and joinPath,
 * whose joined result is cleaned in the same way.
 */
#include "base/path.h"

#include <gtest/gtest.h>

using namespace qpa;
using namespace qpa::base;

TEST(PathTest, CleanPathGivesTheShortestLexicallyEqualPath) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The table shows the rules: empty gives ".", doubled and trailing separators go, "." elements
  // vanish, ".." removes the element before it, leading ".." survive in a relative path but are
  // dropped at the root, so "/abc/def/../../.." gives "/".
  const Case cases[] = {
      // Already clean: given back as they are.
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"/", "/"},
      {"/dev/usb/lp0", "/dev/usb/lp0"},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/a..b/.c/c.", "/a..b/.c/c."},
      // Empty, trailing and doubled separators.
      {"", "."},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"./", "."},
      {"../../", "../.."},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      // "." and ".." elements.
      {".", "."},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/dev/usb/../usb/lp0", "/dev/usb/lp0"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.want) << '"' << c.path << '"';
}

TEST(PathTest, JoinPathLeavesOutAnEmptySide) {
  EXPECT_EQ(joinPath("/dev/usb", "lp0"), "/dev/usb/lp0");
  EXPECT_EQ(joinPath("/dev/usb/", "../lp0"), "/dev/lp0");
  EXPECT_EQ(joinPath("", "a//b"), "a/b");
  EXPECT_EQ(joinPath("a/", ""), "a");
  // Two empty sides give an empty string, not the "." that cleanPath gives for an empty path.
  EXPECT_EQ(joinPath("", ""), "");
}

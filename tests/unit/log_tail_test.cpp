/*
 * Writes files to a temporary directory and compares what log_tail() returns for them. The
 * function reads at most the last kLogTailWindow bytes, splits them into lines and joins the last
 * ones asked for, without a closing line feed. Where there is no regular file to read, the result
 * is empty.
 */
#include "app/log_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace pelorin::test {
namespace {

struct TailCase {
  const char* name;
  std::string content;
  std::uint64_t lines;
  std::string expected;
};

TEST(LogTail, LinesOfASmallFile) {
  // For "a\n\n\nb\n" the lines are "a", "", "" and "b"; the last three joined by line feeds give
  // "\n\nb". The final line feed ends "b" and starts no further line.
  const TailCase cases[] = {
      {"three lines ending in a line feed", "one\ntwo\nthree\n", 200, "one\ntwo\nthree"},
      {"last piece without a line feed", "one\ntwo", 200, "one\ntwo"},
      {"the last two", "one\ntwo\nthree\n", 2, "two\nthree"},
      {"no lines asked for", "one\ntwo\n", 0, ""},
      {"Windows line ends", "one\r\ntwo\r\n", 200, "one\ntwo"},
      {"a lone carriage return stays", "a\rb\nc\r", 200, "a\rb\nc\r"},
      {"empty lines inside are lines", "a\n\n\nb\n", 3, "\n\nb"},
      {"only a line feed", "\n", 200, ""},
      {"empty file", "", 200, ""},
      {"invalid UTF-8 replaced", "ok\n\xff\xfe!\n", 200, "ok\n\xEF\xBF\xBD\xEF\xBF\xBD!"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "pelorin.log", c.content);
    EXPECT_EQ(log_tail(dir / "pelorin.log", c.lines), c.expected);
  }
}

TEST(LogTail, ReadsOnlyTheLastWindow) {
  // 2,000 lines of 99 characters and a line feed: the window starts at byte
  // 134,464, 64 bytes into line 1,345 (counting from 1).
  std::string content;
  for (int i = 1; i <= 2000; ++i) {
    std::string line = std::to_string(i) + ":";
    line += std::string(99 - line.size(), static_cast<char>('a' + i % 26));
    content += line + "\n";
  }
  TempDir dir;
  write_file(dir / "pelorin.log", content);

  const std::string tail = log_tail(dir / "pelorin.log", 1000);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    // Without another line feed, end is npos and the length is still larger than what remains, so
    // substr takes the rest.
    const std::size_t end = tail.find('\n', start);
    lines.push_back(tail.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 656u);
  EXPECT_EQ(lines.front(), content.substr(134464, 35));
  EXPECT_EQ(lines[1].substr(0, 5), "1346:");
  EXPECT_EQ(lines.back().substr(0, 5), "2000:");
}

TEST(LogTail, CutCharacterAtTheWindowStartIsReplaced) {
  // A three-byte character whose last byte is the first of the window.
  std::string content = "x\xE2\x82\xAC";  // x€
  // Together with the byte 0xAC this fills the window exactly. Alone that byte is no valid UTF-8
  // and becomes one replacement character.
  content += std::string(kLogTailWindow - 1, 'y');
  TempDir dir;
  write_file(dir / "pelorin.log", content);
  EXPECT_EQ(log_tail(dir / "pelorin.log", 1), "\xEF\xBF\xBD" + std::string(kLogTailWindow - 1, 'y'));
}

TEST(LogTail, NothingToReadGivesTheEmptyText) {
  TempDir dir;
  EXPECT_EQ(log_tail(dir / "missing.log", 200), "");
  std::filesystem::create_directories(dir / "a-directory");
  EXPECT_EQ(log_tail(dir / "a-directory", 200), "");
  // A FIFO in the log's place must not hold the caller waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  EXPECT_EQ(log_tail(dir / "fifo.log", 200), "");
}

}  // namespace
}  // namespace pelorin::test

#include "core/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::core {
namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter s([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& c : chunks) s.feed(c);
  s.finish();
  return lines;
}

TEST(LineSplitter, CutsLinesLikeTheCoreOutputReader) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"last without end"}, {"last without end"}},
      {{"last\r"}, {"last"}},
      {{"\n\n"}, {"", ""}},
      {{"sp", "lit\r", "\nx"}, {"split", "x"}},
      {{"inner\rcr\n"}, {"inner\rcr"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.want);
}

TEST(LineSplitter, LongLineIsCutAndTheLinesAfterItStillCome) {
  const std::size_t max = LineSplitter::kMaxLine;
  // 2 MiB in pieces, then more output.
  std::vector<std::string> chunks;
  chunks.push_back("head");
  for (int i = 0; i < 32; ++i) chunks.push_back(std::string(64 * 1024, 'x'));
  chunks.push_back("tail of long\nnext line\nlast");
  auto lines = split(chunks);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), max);
  EXPECT_EQ(lines[0].substr(0, 5), "headx");
  EXPECT_EQ(lines[1], "next line");
  EXPECT_EQ(lines[2], "last");

  // Exactly the longest line is kept whole; one byte more is cut, also when
  // its line end arrives in the same chunk.
  EXPECT_EQ(split({std::string(max, 'y') + "\nz\n"}), (std::vector<std::string>{std::string(max, 'y'), "z"}));
  EXPECT_EQ(split({std::string(max + 1, 'y') + "\nz\n"}), (std::vector<std::string>{std::string(max, 'y'), "z"}));
  // A long last line without a line end is delivered once.
  EXPECT_EQ(split({std::string(max + 10, 'w')}), (std::vector<std::string>{std::string(max, 'w')}));
}

}  // namespace
}  // namespace corvane::core

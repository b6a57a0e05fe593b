// The verify program's UDF reader on small images the image maker writes
// with -udf: names looked up one by one (also in the form the image maker
// gives names with characters Joliet cannot hold), a later session's tree found
// behind its session start, and discs cut short or without UDF read
// without a read outside the medium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "UdfTree.h"

using vel::testing::ToolRunner;
using vel::verify::DiscLocation;
using vel::verify::FileHandle;
using vel::verify::UdfTree;

namespace {

class UdfTreeTest : public ::testing::Test {
 protected:
  // The image `name` below the scratch folder as a disc whose newest
  // session starts at block `sessionStart`.
  DiscLocation disc(const std::string& name, int64_t sessionStart = 0) const {
    DiscLocation where;
    where.name = name;
    where.file = FileHandle(open((runner.dir() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    where.sessionStart = sessionStart;
    where.isDisc = true;
    return where;
  }
  static std::string contents(const UdfTree& tree, const std::string& path) {
    std::string text;
    if (!tree.readFile(path, [&](const char* data, int64_t n) { text.append(data, static_cast<size_t>(n)); }))
      return "<unreadable>";
    return text;
  }
  // Runs the shell script `script` (with "$1"... from `arguments`) in the
  // scratch folder.
  void make(const std::string& script, const std::vector<std::string>& arguments = {}) const {
    auto result = runner.script(script, arguments);
    ASSERT_EQ(0, result.status) << script << "\n" << result.output;
  }

  ToolRunner runner;
};

TEST_F(UdfTreeTest, FindsEachFileByItsSourceName) {
  const std::string big(3 << 20, 'b');
  runner.file("data/a.txt", "alpha\n");
  runner.file("data/deep/er/Mixed Case.bin", big);
  runner.file("data/back\\slash", "not a separator");
  runner.file("data/deep/a:b?", "written as a_b_");
  make("genisoimage -quiet -R -udf -o udf.iso data");
  DiscLocation where = disc("udf.iso");
  UdfTree tree(where);
  ASSERT_TRUE(tree.found());
  EXPECT_EQ(6, tree.fileSize("a.txt"));
  EXPECT_EQ("alpha\n", contents(tree, "a.txt"));
  EXPECT_EQ(static_cast<int64_t>(big.size()), tree.fileSize("deep/er/Mixed Case.bin"));
  EXPECT_EQ(big, contents(tree, "deep/er/Mixed Case.bin"));
  EXPECT_EQ("not a separator", contents(tree, "back\\slash"));
  EXPECT_EQ("written as a_b_", contents(tree, "deep/a:b?"));
  for (const char* missing :
       {"A.TXT", "nothing", "deep/nothing", "a.txt/below", "deep/er/Mixed Case.bin/x"}) {
    EXPECT_EQ(-1, tree.fileSize(missing)) << missing;
    EXPECT_EQ("<unreadable>", contents(tree, missing)) << missing;
  }
}

// A later session: its anchor lies 256 blocks behind its start, its other
// addresses count from block 0; the first session's tree stays where it
// was. On an overwritable disc the newest session is found from block 16.
TEST_F(UdfTreeTest, ReadsTheSessionItIsGiven) {
  runner.file("one/one.txt", "first session\n");
  runner.file("two/two.txt", "second session\n");
  make("genisoimage -quiet -R -udf -o disc.iso one");
  int64_t next = static_cast<int64_t>(ToolRunner::read(runner.dir() + "/disc.iso").size()) / 2048 + 16;
  make(
      "genisoimage -quiet -R -udf -C 0,\"$1\" -M disc.iso -o two.part two && "
      "truncate -s \"$2\" disc.iso && cat two.part >> disc.iso",
      {std::to_string(next), std::to_string(next * 2048)});
  DiscLocation second = disc("disc.iso", next);
  UdfTree newest(second);
  ASSERT_TRUE(newest.found());
  EXPECT_EQ("second session\n", contents(newest, "two.txt"));
  DiscLocation first = disc("disc.iso", 0);
  UdfTree oldest(first);
  EXPECT_EQ("first session\n", contents(oldest, "one.txt"));
  EXPECT_EQ(-1, oldest.fileSize("two.txt"));
  // An overwritable disc: the second session's ISO 9660 descriptors copied
  // to block 16 (as growisofs does), the session start read as 0.
  make(
      "cp disc.iso rw.iso && dd if=two.part of=rw.iso bs=2048 skip=16 seek=16 count=16 conv=notrunc "
      "status=none");
  DiscLocation overwritable = disc("rw.iso", 0);
  UdfTree rewritten(overwritable);
  EXPECT_EQ("second session\n", contents(rewritten, "two.txt"));
}

// A medium that ends inside a file's data: the file's entry is read, its
// data is not, and nothing beyond the medium's end is asked for. Discs
// without UDF, or too short to hold its anchor, give a tree that finds
// nothing.
TEST_F(UdfTreeTest, ShortOrPlainDiscsAreReadWithinTheirEnd) {
  runner.file("data/first.txt", "small\n");
  runner.file("data/second.bin", std::string(4 << 20, 's'));
  make(
      "genisoimage -quiet -R -udf -o udf.iso data && cp udf.iso cut.iso && truncate -s 2M cut.iso && "
      "cp udf.iso anchorless.iso && truncate -s 256K anchorless.iso && genisoimage -quiet -R -o plain.iso "
      "data");
  DiscLocation cutDisc = disc("cut.iso");
  UdfTree cut(cutDisc);
  ASSERT_TRUE(cut.found());
  EXPECT_EQ(4 << 20, cut.fileSize("second.bin"));
  EXPECT_EQ("<unreadable>", contents(cut, "second.bin"));
  for (const char* name : {"anchorless.iso", "plain.iso"}) {
    DiscLocation where = disc(name);
    UdfTree tree(where);
    EXPECT_FALSE(tree.found()) << name;
    EXPECT_EQ(-1, tree.fileSize("first.txt")) << name;
  }
}

// A disc whose entries lie: the file entry of a file of 4 MiB (found by
// its size) is changed in place, and the reader must answer within the
// medium, at once and with a bounded memory.
TEST_F(UdfTreeTest, LyingEntriesAreRefused) {
  runner.file("data/dir/victim.bin", std::string(4 << 20, 'v'));
  make("genisoimage -quiet -R -udf -o udf.iso data");
  const std::string clean = ToolRunner::read(runner.dir() + "/udf.iso");
  size_t victim = std::string::npos, parent = std::string::npos;
  for (size_t at = 0; at + 2048 <= clean.size(); at += 2048) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(clean[at + i]); };
    if (byte(0) != 5 || byte(1) != 1) continue;  // file entries only (tag 261)
    if (byte(27) == 5 && clean.compare(at + 56, 8, std::string("\0\0\x40\0\0\0\0\0", 8)) == 0) victim = at;
    if (byte(27) == 4 && victim == std::string::npos) parent = at;  // "dir" comes before its file
  }
  ASSERT_NE(std::string::npos, victim);
  ASSERT_NE(std::string::npos, parent);
  struct Case {
    const char* what;
    size_t entry;
    size_t offset;  // in the entry
    std::string bytes;
    int64_t size;  // fileSize("dir/victim.bin")
  };
  const uint32_t kAds = 176 + static_cast<unsigned char>(clean[victim + 168]);
  const Case cases[] = {
      {"data beyond the partition", victim, kAds + 4, std::string("\xf0\xff\xff\x7f", 4), 4 << 20},
      {"a size beyond its extents", victim, 56, std::string("\0\0\0\0\0\0\0\x40", 8), int64_t{1} << 62},
      {"a size beyond 63 bits", victim, 56, std::string(8, '\xff'), -1},
      {"a directory of 1 TiB", parent, 56, std::string("\0\0\0\0\0\x01\0\0", 8), -1},
      {"embedded data beyond the entry", victim, 34, std::string("\x03", 1), -1},
  };
  for (const Case& c : cases) {
    std::string lying = clean;
    lying.replace(c.entry + c.offset, c.bytes.size(), c.bytes);
    std::ofstream(runner.dir() + "/lying.iso", std::ios::binary) << lying;
    DiscLocation where = disc("lying.iso");
    UdfTree tree(where);
    ASSERT_TRUE(tree.found()) << c.what;
    EXPECT_EQ(c.size, tree.fileSize("dir/victim.bin")) << c.what;
    EXPECT_EQ("<unreadable>", contents(tree, "dir/victim.bin")) << c.what;
  }
}

}  // namespace

// The text classes: the concatenation discipline, positions and their
// exact error texts, searching, numbers and the instance report.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "core/String.h"
#include "core/StringBuffer.h"
#include "support/ErrorOf.h"

namespace vel {
namespace {

// These tests pin down how String and StringBuffer behave, from concatenation to instance counts.
// One rule runs through them: + on String::empty starts a temporary that has to be ended by an
// assignment, a copy or String::free, while + on a named string appends in place and leaves
// nothing to free. Leaks show up as a difference between two readings of StringBuffer::existing(),
// so counts are compared with a baseline taken in the same test. Texts are compared as std::string
// copies, which prints both sides on a mismatch.
std::string text(String& s) { return s.c_str(); }

using test::errorOf;

TEST(StringTest, ChainOnEmptyIsOneTemporaryAndEmptyStaysEmpty) {
  // Only the first + creates an object. The later ones append to it, the int as decimal digits, so
  // the result reads "a5b" and String::empty keeps length 0.
  String& t = String::empty + "a" + 5 + 'b';
  EXPECT_TRUE(t.isTemporary());
  EXPECT_EQ("a5b", text(t));
  EXPECT_NE(&t, &String::empty);
  EXPECT_EQ(0, String::empty.length());
  String& u = t + "c";
  EXPECT_EQ(&t, &u);
  // u is the same object as t, so this one call ends both; freeing u as well would release it
  // twice.
  String::free(t);
}

TEST(StringTest, NullTextsBecomeNullMarker) {
  String fromNull(static_cast<const char*>(nullptr));
  EXPECT_EQ("<null>", text(fromNull));
  String& t = String::empty + static_cast<const char*>(nullptr);
  EXPECT_EQ("<null>", text(t));
  String::free(t);
  // A NUL character adds no cell, yet the result is still a temporary that needs its free.
  String& nul = String::empty + '\0';
  EXPECT_EQ(0, nul.length());
  String::free(nul);
}

TEST(StringTest, AppendingToNamedStringChangesItAndReturnsIt) {
  String s("ab");
  String& r = s + "x";
  EXPECT_EQ(&s, &r);
  EXPECT_FALSE(s.isTemporary());
  EXPECT_EQ("abx", text(s));
  // The right side has already changed s and returns s itself, so this is a self-assignment that
  // has to keep the text.
  s = s + 'y';
  EXPECT_EQ("abxy", text(s));
}

TEST(StringTest, AppendingItsOwnTextCopyReadsItBeforeDroppingIt) {
  String s("ab");
  // The argument is text obtained from s while s is being changed, so the append must read it
  // before letting it go. The text doubles twice: "ab", "abab", "abababab".
  s = s + s.c_str();
  EXPECT_EQ("abab", text(s));
  String& same = s + s.c_str();
  EXPECT_EQ(&s, &same);
  EXPECT_EQ("abababab", text(s));
}

TEST(StringTest, AssigningOrCopyingAChainConsumesIt) {
  long before = StringBuffer::existing();
  {
    String s;
    // The assignment takes over the temporary, so no free follows; one left behind would fail the
    // count after the block.
    s = String::empty + "one " + 1;
    EXPECT_EQ("one 1", text(s));
    String copy(String::empty + "two");
    EXPECT_EQ("two", text(copy));
    // Assigning a pointer hands the object over to s. Nothing here deletes it, and the count must
    // still return to its start.
    s = new String("three");
    EXPECT_EQ("three", text(s));
  }
  EXPECT_EQ(before, StringBuffer::existing());
}

TEST(StringTest, FreeReleasesOnlyTemporaries) {
  long before = StringBuffer::existing();
  String::free(&(String::empty + "x"));
  EXPECT_EQ(before, StringBuffer::existing());
  String named("abc");
  String::free(&named);  // logged, left alive
  EXPECT_EQ("abc", text(named));
  // Null is accepted. The cast picks the pointer overload, since free also takes a reference.
  String::free(static_cast<String*>(nullptr));
}

TEST(StringTest, Numbers) {
  // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit an int before
  // the minus applies.
  struct Case {
    int value;
    const char* expected;
  } cases[] = {{0, "0"}, {-7, "-7"}, {42, "42"}, {2147483647, "2147483647"},
               {-2147483647 - 1, "-2147483648"}};
  for (const auto& c : cases) {
    String s;
    s = s + c.value;
    EXPECT_EQ(c.expected, text(s)) << c.value;
    // valueOf returns an object the caller owns and deletes; it is no temporary.
    std::unique_ptr<String> v(String::valueOf(c.value));
    EXPECT_EQ(c.expected, text(*v)) << c.value;
    EXPECT_FALSE(v->isTemporary());
  }
}

TEST(StringTest, PositionErrorsHaveExactTexts) {
  String abc("abc");
  EXPECT_EQ("StringBuffer::charAt: index = -1, len = 3", errorOf([&] { abc.charAt(-1); }));
  // Valid positions run from 0 to len - 1, so the length itself is already an error.
  EXPECT_EQ("StringBuffer::charAt: index = 3, len = 3", errorOf([&] { abc.charAt(3); }));
  // The delete matters only if substring fails to throw; it keeps that failure from leaking too.
  EXPECT_EQ("StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3",
            errorOf([&] { delete abc.substring(2, 1); }));
  StringBuffer buffer("xyz");
  EXPECT_EQ("StringBuffer::setCharAt: index = 7, len = 3",
            errorOf([&] { buffer.setCharAt(7, 'a'); }));
  EXPECT_EQ("xyz", std::string(String(buffer).c_str()));
}

TEST(StringTest, Substrings) {
  String s("hello world");
  std::unique_ptr<String> world(s.substring(6));
  EXPECT_EQ("world", text(*world));
  EXPECT_FALSE(world->isTemporary());
  // Equal begin and end are legal and give an empty string, unlike a begin beyond the end.
  std::unique_ptr<String> none(s.substring(3, 3));
  EXPECT_EQ(0, none->length());
}

TEST(StringTest, Searching) {
  String empty;
  String abc("abcabc");
  // An empty text is not found in an empty string, though it is found at 0 in a filled one, and
  // startsWith("") holds for both.
  EXPECT_EQ(-1, empty.indexOf("", 0));
  EXPECT_EQ(0, abc.indexOf("", 0));
  EXPECT_EQ(6, abc.lastIndexOf(""));
  EXPECT_EQ(1, abc.indexOf("bc"));
  EXPECT_EQ(4, abc.indexOf("bc", 2));
  EXPECT_EQ(-1, abc.indexOf("bc", 6));
  EXPECT_EQ(4, abc.lastIndexOf("bc"));
  EXPECT_EQ(-1, abc.indexOf("abcabcx"));
  EXPECT_TRUE(abc.startsWith(""));
  EXPECT_TRUE(abc.endsWith(""));
  EXPECT_TRUE(empty.startsWith(""));
  EXPECT_TRUE(abc.startsWith("abca"));
  EXPECT_FALSE(abc.endsWith("ab"));
}

TEST(StringTest, Comparisons) {
  String abc("abc");
  String empty;
  EXPECT_TRUE(abc.equalsIgnoreCase("ABC"));
  EXPECT_FALSE(abc.equalsIgnoreCase("abcd"));
  EXPECT_TRUE(empty.equalsIgnoreCase(""));
  EXPECT_FALSE(empty.equalsIgnoreCase("a"));
  EXPECT_TRUE(abc.equals("abc"));
  EXPECT_TRUE(abc.equals(String("abc")));
  EXPECT_LT(abc.compareToIgnoreCase("ABD"), 0);
  EXPECT_EQ(0, abc.compareToIgnoreCase("ABC"));
}

TEST(StringTest, HighBytesAreSignedCellsAndComeBackAsBytes) {
  String s("\xe4");
  // Cells are signed: byte 0xE4 is 228, and 228 - 256 = -28. c_str() gives the original byte back.
  EXPECT_EQ(-28, s.charAt(0));
  EXPECT_EQ('\xe4', s.c_str()[0]);
}

TEST(StringTest, BufferInsertAndRemove) {
  StringBuffer b(0);
  b.insert(0, "ace");
  b.insert(1, 'b');
  b.insert(3, 'd');
  EXPECT_TRUE(b.equals("abcde"));
  b.insert(5, -12);
  EXPECT_TRUE(b.equals("abcde-12"));
  // The last two arguments are offset and count: five characters from offset 2 give "HELLO".
  b.insert(0, "xxHELLOxx", 2, 5);
  EXPECT_TRUE(b.equals("HELLOabcde-12"));
  // The end is exclusive: cells 5 to 9, "abcde", go. An end beyond the length, as in the next
  // call, is cut to it.
  b.remove(5, 10);
  EXPECT_TRUE(b.equals("HELLO-12"));
  b.remove(5, 100);
  EXPECT_TRUE(b.equals("HELLO"));
}

TEST(StringTest, BufferGrowsBySixteenCells) {
  StringBuffer b(0);
  b.insert(0, 'a');
  EXPECT_EQ(16, b.capacity());
  // One cell is in use already, so sixteen more make 17 and force the second step from 16 to 32.
  for (int i = 0; i < 16; i++) b.insert(b.length(), 'x');
  EXPECT_EQ(32, b.capacity());
}

TEST(StringTest, InstanceOfAndToString) {
  String s("v");
  EXPECT_TRUE(s.instanceOf("String"));
  EXPECT_TRUE(s.instanceOf("Object"));
  EXPECT_FALSE(s.instanceOf("object"));
  EXPECT_FALSE(s.instanceOf("Str"));
  std::unique_ptr<String> copy(s.toString());
  EXPECT_EQ("v", text(*copy));
  EXPECT_FALSE(copy->isTemporary());
}

TEST(StringTest, ExistingCounterFollowsLifetimes) {
  long before = StringBuffer::existing();
  long created = StringBuffer::created();
  {
    std::vector<std::unique_ptr<StringBuffer>> many;
    for (int i = 0; i < 5; i++) many.emplace_back(new StringBuffer(4));
    EXPECT_EQ(before + 5, StringBuffer::existing());
  }
  EXPECT_EQ(before, StringBuffer::existing());
  EXPECT_GE(StringBuffer::created(), created + 5);
}

TEST(StringTest, CountersAddUpOverThreadsThatEnded) {
  // Each thread counts its buffers apart; the figures read must still hold
  // every thread's, also of threads that have ended, and threads that come
  // later and take over an ended thread's share must not count it twice.
  long before = StringBuffer::existing();
  long created = StringBuffer::created();
  constexpr int kThreads = 4;
  constexpr int kBuffers = 1000;
  for (int round = 0; round < 2; round++) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([] {
        for (int i = 0; i < kBuffers; i++) delete new StringBuffer(2);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // All threads of the round are joined, so the figure is final: 4000 above the start after the
    // first round, 8000 after the second.
    EXPECT_EQ(created + (round + 1) * kThreads * kBuffers, StringBuffer::created()) << "round " << round;
  }
  // Buffers made in one thread and released in another.
  std::vector<StringBuffer*> handed;
  // The join below comes before any other use of the vector, so it needs no lock.
  std::thread maker([&handed] {
    for (int i = 0; i < 10; i++) handed.push_back(new StringBuffer(1));
  });
  maker.join();
  EXPECT_EQ(before + 10, StringBuffer::existing());
  for (StringBuffer* b : handed) delete b;
  EXPECT_EQ(before, StringBuffer::existing());
}

}  // namespace
}  // namespace vel

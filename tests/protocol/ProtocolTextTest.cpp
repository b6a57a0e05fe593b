// The text rules of the protocol and the statistics line formats, from
// tables of cases.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/LogSettings.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/String.h"
#include "protocol/Arguments.h"
#include "protocol/Escapes.h"
#include "protocol/Statistics.h"
#include "support/ServerFixture.h"
#include "support/ErrorOf.h"

namespace vel::test {
namespace {

// decodeArgument changes its argument in place, so the word is first copied into a writable
// buffer. That copy holds at most 1023 characters, and the returned string ends at the first zero
// byte, so a decoded NUL would show up as a shortened result.
std::string decoded(const std::string& word, int protocol, bool useUTF8) {
  char buffer[1024];
  snprintf(buffer, sizeof buffer, "%s", word.c_str());
  decodeArgument(buffer, protocol, useUTF8);
  return buffer;
}

// Takes ownership of the String it is given. The return value is built before `holder` is
// destroyed, so the caller gets a copy that outlives the freed object.
std::string text(String* owned) {
  std::unique_ptr<String> holder(owned);
  return holder->c_str();
}

// Protocol 3 rows use backslash escapes and leave percent signs alone; protocol 4 rows do the
// reverse. A malformed escape costs one character of what follows it: "%zz" gives "_z" and
// "%uzzzz" gives "_zzz". Without UTF-8 a code point must fit one byte, so %u00e9 becomes \xe9 but
// %u20AC becomes "_". Zero is replaced as well, since a real NUL would end the argument early.
TEST(ProtocolText, ArgumentDecoding) {
  const struct {
    const char* word;
    int protocol;
    bool useUTF8;
    const char* result;
  } cases[] = {
      {"my\\_dir", 3, false, "my dir"},
      {"a\\\\b\\x", 3, false, "a\\bx"},
      {"end\\", 3, false, "end"},
      {"my%20file", 3, false, "my%20file"},
      {"my%20file", 4, false, "my file"},
      {"%E4", 4, false, "\xe4"},
      {"%e4", 4, true, "\xc3\xa4"},
      {"%u20AC", 4, false, "_"},
      {"%u20ac", 4, true, "\xe2\x82\xac"},
      {"%u00e9", 4, false, "\xe9"},
      {"%zz", 4, false, "_z"},
      {"%uzzzz", 4, false, "_zzz"},
      {"%00", 4, false, "_"},
      {"%u0000x", 4, false, "_x"},
      {"a%", 4, false, "a"},
      {"a%u", 4, false, "a"},
      {"%4", 4, false, "_"},
      {"%2E%2E", 4, false, ".."},
      {"a\\_b", 4, false, "a\\_b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.word, c.protocol, c.useUTF8), c.result)
        << c.word << " protocol " << c.protocol << " utf8 " << c.useUTF8;
  }
}

// The two-byte UTF-8 form \xc3\xa4 and the single byte \xe4 both come out as "%E4", so a client
// sees the same name for either encoding on disk. Bytes that form no valid sequence, such as a
// lone \xc3 or the overlong \xc0\x80, are escaped one at a time.
TEST(ProtocolText, ListingEscape) {
  const struct {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"my file", "my%20file"},   {"100%", "100%25"},        {"\xc3\xa4", "%E4"},
      {"\xe4", "%E4"},            {"\xe4\xb8\xad", "%u4E2D"}, {"\xe2\x82\xac", "%E2%82%AC"},
      {"tab\there", "tab%09here"}, {"~a.b-c_", "~a.b-c_"},    {"\x7f", "%7F"},
      {"\xc3", "%C3"},            {"\xc0\x80", "%C0%80"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(escapeName(c.name)), c.escaped) << c.name;
}

TEST(ProtocolText, PathCheckAndPathComponents) {
  // Only a component that is exactly two dots counts as a step upwards. Names that merely begin or
  // end with dots, such as "..x" and "x../y", must stay usable.
  for (const char* allowed : {"", ".", "...", "..x", "a/./b", "/abs", "a//b", "x../y"}) {
    EXPECT_NO_THROW(checkPath(allowed)) << allowed;
  }
  for (const char* refused : {"..", "../x", "a/..", "a/../b", "//..//", "/.."}) {
    EXPECT_EQ(errorOf([&] { checkPath(refused); }), "file name contains /../") << refused;
  }
  // The result has to serve as one directory name, so slashes and newlines become "_". The names
  // "." and ".." have their dots replaced because they would point at existing directories, while
  // "..." is an ordinary name and stays. An empty name becomes "_", so the component is never
  // empty here.
  const struct {
    const char* name;
    const char* component;
  } components[] = {
      {"alice", "alice"}, {"../../etc", ".._.._etc"}, {"..", "__"}, {".", "_"},
      {"", "_"},          {"a\nb", "a_b"},            {"...", "..."}, {"Linux-joe", "Linux-joe"},
  };
  for (const auto& c : components) EXPECT_EQ(text(pathComponent(c.name)), c.component) << c.name;
}

TEST(ProtocolText, NumberArguments) {
  long long count = -7;
  EXPECT_TRUE(parseCount("0", 100, &count));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(parseCount("2147483647", 2147483647LL, &count));
  for (const char* bad : {"", "-1", "+1", "1x", " 1", "2147483648", "99999999999999999999"}) {
    // Setting the value again before each case lets the check after the call show that a refused
    // number leaves the caller's variable untouched.
    count = -7;
    EXPECT_FALSE(parseCount(bad, 2147483647LL, &count)) << bad;
    EXPECT_EQ(count, -7) << bad;
  }
  int mode = -7;
  EXPECT_TRUE(parseMode("0755", &mode));
  EXPECT_EQ(mode, 0755);
  // The digits are octal, so "8" is no digit at all, and "17777" has valid digits but lies above
  // 07777.
  for (const char* bad : {"8", "-1", "17777", "64x"}) EXPECT_FALSE(parseMode(bad, &mode)) << bad;
  int number = 0;
  // Unlike parseCount, this parser accepts a leading blank, a sign and trailing text. It still
  // fails when there is no number at the start or when the value does not fit an int.
  EXPECT_TRUE(parseLeadingInt(" 12abc", &number));
  EXPECT_EQ(number, 12);
  EXPECT_TRUE(parseLeadingInt("-3", &number));
  EXPECT_EQ(number, -3);
  EXPECT_FALSE(parseLeadingInt("abc", &number));
  EXPECT_FALSE(parseLeadingInt("99999999999", &number));
}

TEST(Statistics, LineFormats) {
  char duration[16];
  // Durations wrap at a full day: 25 hours are 90000 seconds, which leaves one hour.
  Statistics::formatDuration(25 * 3600, duration);
  EXPECT_STREQ(duration, "01:00:00");
  Statistics::formatDuration(12 * 60 + 45, duration);
  EXPECT_STREQ(duration, "00:12:45");

  DiscInfo medium;
  medium.blocksTotal = 359849;
  medium.blocksCurrent = 359849;
  medium.blocksRemaining = 41362;
  medium.writeSpeed = 8;
  // A block counts as 2 KB: 359849 - 41362 = 318487 blocks written, times 2 gives 636974.
  EXPECT_EQ(Statistics::kilobytesWritten(medium), 636974);
  EXPECT_EQ(text(Statistics::mediumLine(medium, "OK")),
            "-2     -1   -1        unknown  R 359849 359849  41362  8 OK\n");
  DiscInfo full = medium;
  full.blocksRemaining = full.blocksCurrent;
  EXPECT_EQ(Statistics::kilobytesWritten(full), 0);

  ConnectionFigures figures;
  figures.connectionStart = 1000000;
  figures.sessionOpen = 1000000;
  figures.burnStart = 1000000 + 310;
  figures.writeStart = 2000000;
  figures.user = "alice";
  figures.medium = &medium;
  figures.bytesReceived = 73400320;
  char start[64];
  // The expected lines below take their date from the same formatter, so they check the columns
  // after it and not the date format itself.
  Statistics::formatDateTime(figures.connectionStart, start);
  // The two durations are 310 seconds up to burnStart and 452 seconds from writeStart to the end
  // time passed in. The byte column is derived from the medium, 636974 * 1024 = 652261376, and not
  // from bytesReceived.
  EXPECT_EQ(text(Statistics::sessionsLine(figures, "S", "OK", 2000000 + 452)),
            std::string(start) + " alice                00:05:10 00:07:32 652261376 S OK\n");
  // A whole DVD (4.7 GB) does not wrap around 32 bits.
  DiscInfo dvd;
  // 2295104 blocks of 2048 bytes are 4700372992 bytes, above the 32-bit limit of 4294967295.
  dvd.blocksTotal = dvd.blocksCurrent = 2295104;
  dvd.blocksRemaining = 0;
  figures.medium = &dvd;
  EXPECT_EQ(text(Statistics::sessionsLine(figures, "S", "OK", 2000000 + 452)),
            std::string(start) + " alice                00:05:10 00:07:32 4700372992 S OK\n");
  figures.medium = &medium;
  EXPECT_EQ(text(Statistics::connectsLine(figures, 1000000 + 765)),
            std::string(start) + " alice                00:12:45   73400320\n");
  // A name cannot split a column or start a line of its own.
  figures.user = "eve\nforged line";
  EXPECT_EQ(text(Statistics::connectsLine(figures, 1000000)),
            std::string(start) + " eve_forged_line      00:00:00   73400320\n");
}

TEST(Statistics, ResultFilesAndErrorMail) {
  TempDir logs;
  TempDir mailDir;
  useLogDir(logs.path().c_str());
  std::string script = mailDir / "mail";
  writeFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\ncat > \"$0.in\"\n");
  chmod(script.c_str(), 0755);
  std::string path = getenv("PATH");
  setenv("PATH", (mailDir.path() + ":" + path).c_str(), 1);
  Config::setText(config.eMailOnError, "admin@example.org");

  DiscInfo medium;
  ConnectionFigures figures;
  figures.user = "bob";
  figures.medium = &medium;
  Statistics::recordResult(figures, "S", "OK", 0);
  EXPECT_FALSE(fileExists(script + ".args")) << "no mail for a success";
  Statistics::recordResult(figures, "C", "medium not present", 0);
  // PATH and the configuration are shared by the whole process, so both are put back before the
  // checks; otherwise later tests would still run the script.
  setenv("PATH", path.c_str(), 1);
  Config::setText(config.eMailOnError, nullptr);

  std::string sessions = readFile(logs / "sessions");
  // The page's user and text follow the old columns after a tab.
  EXPECT_NE(sessions.find(" 0 S OK\tunknown@unknown\tOK\n"), std::string::npos) << sessions;
  EXPECT_NE(sessions.find(" 0 C medium_not_present\tunknown@unknown\tmedium not present\n"),
            std::string::npos)
      << sessions;
  std::string media = readFile(logs / "CDinfos");
  EXPECT_NE(media.find("      0  1 OK\n"), std::string::npos) << media;
  EXPECT_NE(media.find(" medium_not_present\n"), std::string::npos) << media;
  // The file is read without polling, which relies on the mail program having finished when
  // recordResult returns.
  EXPECT_EQ(readFile(script + ".args"), "-s|CD-Writer-Error|admin@example.org|");
  std::string body = readFile(script + ".in");
  EXPECT_NE(body.find(" bob C medium not present\n"), std::string::npos) << body;
}

}  // namespace
}  // namespace vel::test

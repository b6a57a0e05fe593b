// The client's text rules from tables of cases: the argument escapes it
// sends (checked against the server's own decoding, both settings of
// useUTF8), the listed names it reads back, the SHA-256 of its receipts,
// its size, time and upload texts, and the status page's text.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ArgumentEncoding.h"
#include "InfoCommands.h"
#include "ProgressDisplay.h"
#include "Sha256.h"
#include "core/String.h"
#include "protocol/Escapes.h"

namespace vel::client {
namespace {

std::string serverDecoded(const std::string& word, bool useUTF8) {
  std::vector<char> buffer(word.begin(), word.end());
  buffer.push_back('\0');
  vel::decodeArgument(buffer.data(), 4, useUTF8);
  return buffer.data();
}

TEST(ClientText, EncodedNamesArriveAsTheyWere) {
  const char* names[] = {
      "plain.txt", "a b", "100%", "M\xc3\xbcller", "\xe2\x82\xac uro", "\xe4\xb8\xad\xe6\x96\x87",
      "tab\there", "%41", "back\\slash", "\xc3\xa4%20\xc3\xb6", "~!#$&'()*+,;=@[]^`{|}",
  };
  for (const char* name : names) {
    std::string utf8 = encodeArgument(name, NameEncoding::kUtf8);
    EXPECT_EQ(utf8.find(' '), std::string::npos) << name;
    EXPECT_EQ(serverDecoded(utf8, true), name) << name << " sent as " << utf8;
    std::string bytes = encodeArgument(name, NameEncoding::kBytes);
    EXPECT_EQ(serverDecoded(bytes, false), name) << name << " sent as " << bytes;
  }
}

TEST(ClientText, EncodingForms) {
  const struct {
    const char* name;
    NameEncoding encoding;
    const char* word;
  } cases[] = {
      {"a b", NameEncoding::kUtf8, "a%20b"},
      {"100%", NameEncoding::kUtf8, "100%25"},
      {"\xc3\xa4", NameEncoding::kUtf8, "%E4"},
      {"\xe2\x82\xac", NameEncoding::kUtf8, "%u20AC"},
      {"\xc3\xa4", NameEncoding::kBytes, "%C3%A4"},
      // A Latin-1 byte on a UTF-8 server: its code, stored as UTF-8.
      {"\xe4", NameEncoding::kUtf8, "%E4"},
      {"\xe0\x80\x80", NameEncoding::kUtf8, "%E0%80%80"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeArgument(c.name, c.encoding), c.word) << c.name;
}

TEST(ClientText, NamesTheProtocolCannotCarry) {
  EXPECT_THROW(encodeArgument(std::string("a\0b", 3), NameEncoding::kUtf8), std::invalid_argument);
  EXPECT_THROW(encodeArgument("smile \xf0\x9f\x98\x80", NameEncoding::kUtf8),
               std::invalid_argument);
  // As bytes (a server with useUTF8 off) the same name goes through.
  EXPECT_EQ(serverDecoded(encodeArgument("\xf0\x9f\x98\x80", NameEncoding::kBytes), false),
            "\xf0\x9f\x98\x80");
}

TEST(ClientText, ListedNamesReadBack) {
  const char* names[] = {"my file", "100%", "M\xc3\xbcller", "\xe4\xb8\xad", "a%u"};
  for (const char* name : names) {
    std::unique_ptr<String> listed(vel::escapeName(name));
    EXPECT_EQ(decodeListedName(listed->c_str()), name) << listed->c_str();
  }
  EXPECT_EQ(decodeListedName("%zz%4"), "%zz%4");
}

TEST(ClientText, Sha256KnownDigests) {
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Whole, and in uneven pieces across the 64-byte blocks.
    Sha256 whole;
    whole.update(c.data.data(), c.data.size());
    EXPECT_EQ(whole.hexDigest(), c.digest) << c.data.size() << " bytes";
    Sha256 pieces;
    for (size_t i = 0, step = 1; i < c.data.size(); i += step, step = step % 97 + 7) {
      pieces.update(c.data.data() + i, std::min(step, c.data.size() - i));
    }
    EXPECT_EQ(pieces.hexDigest(), c.digest) << c.data.size() << " bytes in pieces";
  }
}

TEST(ClientText, SizesTimesAndTheUploadLine) {
  EXPECT_EQ(sizeText(512), "512 B");
  EXPECT_EQ(sizeText(1536), "1.5 KB");
  EXPECT_EQ(sizeText(5u << 20), "5.0 MB");
  EXPECT_EQ(sizeText(3ull << 30), "3.0 GB");
  EXPECT_EQ(durationText(65), "1:05");
  EXPECT_EQ(durationText(3725), "1:02:05");
  EXPECT_EQ(uploadText(1u << 20, 4u << 20, 10, 40, 1.0),
            "upload: 1.0 MB of 4.0 MB (25%), 1.0 MB/s, 0:03 left, 10 of 40 items");
  // No rate before there is something to measure.
  EXPECT_EQ(uploadText(0, 4u << 20, 0, 1, 0), "upload: 0 B of 4.0 MB (0%), 0 of 1 item");
}

TEST(ClientText, StatusPageAsText) {
  EXPECT_EQ(pageText("<html><head><title>T</title></head><body><style>h1 { x: y; }</style>"
                     "<script>var a = 1;</script><h1>Status</h1><table><tr><td>writer</td><td>free &amp; "
                     "ready</td></tr></table></body></html>"),
            "Status\nwriter free & ready\n");
}

}  // namespace
}  // namespace vel::client

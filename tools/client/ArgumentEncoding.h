// The client's side of the command protocol's text rules: the "%" escapes
// that carry a name with blanks, "%" or non-ASCII letters through the
// server's argument decoding (protocol version 4), and the reverse of the
// listing escape the server uses for the names it sends. Plain functions
// without state; any thread may call them.
#pragma once

#include <stdexcept>
#include <string>

namespace vel::client {

// How the server turns decoded character codes above 127 into bytes: with
// its `useUTF8` setting on, as UTF-8 (the client then sends each UTF-8
// character as its code); off, as single bytes (the client then sends
// each byte as it is).
enum class NameEncoding { kUtf8, kBytes };

// `name` as one protocol word: printable ASCII other than "%" as it is,
// every other character as "%XX" or "%uXXXX". With kUtf8 a byte that does
// not start a valid UTF-8 sequence is sent as its own code (the server
// stores its UTF-8 form). Throws std::invalid_argument when a character
// cannot be carried: a NUL, or with kUtf8 a character above U+FFFF.
std::string encodeArgument(const std::string& name, NameEncoding encoding);

// The bytes of a name the server listed (the listing escape undone), the
// codes above 127 written as UTF-8.
std::string decodeListedName(const std::string& word);

}  // namespace vel::client

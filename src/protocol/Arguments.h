// Number arguments of the command protocol. Upload sizes, modes and times
// must be whole numbers in range: anything else is bad input that the
// caller answers with "error in command" before it changes anything. The
// option commands read a leading decimal number and ignore what follows,
// as the clients have always been allowed to send. Plain functions.
#pragma once

namespace vel {

// The whole of `word` as a decimal number from 0 to `max` into *value;
// false (and *value untouched) for a sign, other characters, overflow.
bool parseCount(const char* word, long long max, long long* value);
// The whole of `word` as an octal file mode from 0 to 07777.
bool parseMode(const char* word, int* value);
// A decimal integer at the start of `word` (leading blanks and a sign
// allowed, the rest ignored), as sscanf's "%d" reads it; false when no
// number starts the word or it does not fit 32 bits.
bool parseLeadingInt(const char* word, int* value);

}  // namespace vel

// Small text helpers used across the libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tsd {

// Removes leading and trailing white space, ASCII and Unicode (NEL, NBSP, the U+2000 block, ...).
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive comparison.
bool EqualFold(std::string_view a, std::string_view b);
// Splits at every occurrence of sep; an empty input gives one empty element.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits into at most n parts, the last holding the rest; n < 0 splits everywhere, n == 0 gives none.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Lower-case hexadecimal text of the bytes, two digits per byte.
std::string HexEncode(std::string_view bytes);
// Length of the well-formed UTF-8 sequence of two to four bytes at s[i], with its code point in
// `cp`; 0 when the byte there does not start one (ASCII, overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);
// True when s is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace tsd

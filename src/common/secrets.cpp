/*
 * Masks the values of secret keys, either in a parsed settings tree or directly in JSON text. Both
 * paths ask IsSecretKey about the key and keep empty values. The tree path builds a masked copy by
 * recursion. The text path scans once from left to right, copying bytes until it meets a quoted
 * key with a secret name, then puts the mask in place of the value that follows.
 */
#include "common/secrets.h"

#include <array>

namespace tsd {

namespace {

// These match only as the complete name, since short ones also occur inside harmless words:
// "diskSize" contains "sk". Entries in both lists must be lower case without separators, or they
// can never match a normalised name.
constexpr std::array<std::string_view, 7> kWholeNames = {
    "sk", "pwd", "pass", "passwd", "apikey", "privatekey", "authorization"};
constexpr std::array<std::string_view, 5> kNameParts = {"password", "secret", "token", "credential",
                                                        "passphrase"};

// Numbers and booleans never count as empty, so 0 or false under a secret key is masked too.
bool IsEmptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_object() || v.is_array()) && v.empty());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// t[i] is a quote: the index just past the closing quote (the end of t when there is none).
size_t StringEnd(std::string_view t, size_t i) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    // Steps over the escaped character, so the \" in "a\"b" does not end the string.
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == '"') {
      return j + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at t[i]: a string, an object or array (brackets balanced,
// strings inside skipped), or a bare literal up to the next separator.
size_t ValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds. If the value is never closed, it runs to the end of
    // the text and all of that is masked.
    int depth = 0;
    for (size_t j = i; j < t.size(); ++j) {
      const char c = t[j];
      if (c == '"') {
        // StringEnd points past the quote; the loop's ++j makes up for the -1.
        j = StringEnd(t, j) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return j + 1;
      }
    }
    return t.size();
  }
  size_t j = i;
  while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && !IsSpace(t[j])) ++j;
  return j;
}

// The name a quoted key stands for; escapes are decoded so that they cannot hide a name.
std::string KeyName(std::string_view literal) {
  if (literal.find('\\') != std::string_view::npos) {
    try {
      const Json k = Json::parse(literal);
      if (k.is_string()) return k.get<std::string>();
    } catch (const Json::exception&) {
    }
  }
  literal.remove_prefix(1);
  if (!literal.empty() && literal.back() == '"') literal.remove_suffix(1);
  return std::string(literal);
}

bool IsEmptyText(std::string_view value) {
  if (value.empty() || value == "\"\"" || value == "null") return true;
  if (value.size() >= 2 && ((value.front() == '{' && value.back() == '}') ||
                            (value.front() == '[' && value.back() == ']'))) {
    // Only white space between the brackets counts as empty: for "{ }" the skip stops at index 2,
    // the closing bracket.
    return SkipSpace(value, 1) == value.size() - 1;
  }
  return false;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  std::string name;
  name.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.') continue;
    name.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  for (std::string_view whole : kWholeNames)
    if (name == whole) return true;
  for (std::string_view part : kNameParts)
    if (name.find(part) != std::string::npos) return true;
  return false;
}

Json MaskSecrets(const Json& settings) {
  if (settings.is_object()) {
    Json out = Json::object();
    for (auto it = settings.begin(); it != settings.end(); ++it) {
      // A secret key's object or array is replaced whole, without descending into it.
      if (IsSecretKey(it.key()) && !IsEmptyValue(it.value())) {
        out[it.key()] = std::string(kSecretMask);
      } else {
        out[it.key()] = MaskSecrets(it.value());
      }
    }
    return out;
  }
  if (settings.is_array()) {
    Json out = Json::array();
    for (const auto& e : settings) out.push_back(MaskSecrets(e));
    return out;
  }
  return settings;
}

std::string MaskSecretsInJsonText(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '"') {
      out.push_back(t[i++]);
      continue;
    }
    const size_t end = StringEnd(t, i);
    const std::string_view literal = t.substr(i, end - i);
    out.append(literal);
    i = end;
    // A quoted text followed by a colon is a key.
    const size_t colon = SkipSpace(t, i);
    // For a plain string or a harmless key the scan resumes right after the literal, so secret
    // keys nested in the value are still found.
    if (colon >= t.size() || t[colon] != ':' || !IsSecretKey(KeyName(literal))) continue;
    const size_t start = SkipSpace(t, colon + 1);
    const size_t stop = ValueEnd(t, start);
    // Copies the colon and the white space around it unchanged.
    out.append(t.substr(i, start - i));
    const std::string_view value = t.substr(start, stop - start);
    if (IsEmptyText(value)) {
      out.append(value);
    } else {
      // The mask is quoted even where the value was a number or an object.
      out.push_back('"');
      out.append(kSecretMask);
      out.push_back('"');
    }
    i = stop;
  }
  return out;
}

}  // namespace tsd

#include "responder.h"

#include <charconv>
#include <map>
#include <optional>
#include <sstream>

namespace devsim {

namespace {

enum class Match { No, More, Yes };

// Whether `rule` matches the start of `buf`; on Yes, `length` is the request's length.
Match MatchRule(const Rule& rule, std::span<const uint8_t> buf, size_t& length) {
  size_t pos = 0;
  std::optional<size_t> declared;  // the length a {rest:N} gives
  for (const auto& item : rule.request) {
    if (item.kind == Rule::Item::Rest) {
      if (pos + size_t(item.size) > buf.size()) return Match::More;
      uint64_t count = 0;
      for (int k = 0; k < item.size; ++k) count = count << 8 | buf[pos + size_t(k)];
      pos += size_t(item.size);
      declared = pos + count;
      continue;
    }
    if (declared && pos >= *declared) return Match::No;  // the pattern is longer than the request
    if (pos >= buf.size()) return Match::More;
    if (item.kind == Rule::Item::Byte && buf[pos] != item.value) return Match::No;
    ++pos;
  }
  length = std::max(pos, declared.value_or(0));
  return buf.size() >= length ? Match::Yes : Match::More;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

bool ParseRequest(const std::string& text, std::vector<Rule::Item>& out, std::string& canonical,
                  std::string& why) {
  std::istringstream in(text);
  bool rest = false;
  for (std::string tok; in >> tok;) {
    Rule::Item item;
    if (tok == "??") {
      item.kind = Rule::Item::Any;
    } else if (tok.starts_with("{rest:") && tok.ends_with("}")) {
      const std::string n = tok.substr(6, tok.size() - 7);
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), item.size);
      if (n.empty() || ec != std::errc() || end != n.data() + n.size() || item.size < 1 ||
          item.size > 4) {
        why = tok + ": the size of {rest:N} is a number from 1 to 4";
        return false;
      }
      if (rest) {
        why = tok + ": only one {rest:N} in a request";
        return false;
      }
      rest = true;
      item.kind = Rule::Item::Rest;
    } else if (!ParseHexByte(tok, item.value)) {
      why = tok + ": not a hex byte, ?? or {rest:N}";
      return false;
    }
    out.push_back(item);
    // Patterns that differ only in how their bytes are spelled ("0A", "a") are the same.
    if (item.kind == Rule::Item::Byte) {
      canonical += std::to_string(item.value) + " ";
    } else {
      canonical +=
          item.kind == Rule::Item::Any ? "?? " : "{rest:" + std::to_string(item.size) + "} ";
    }
  }
  if (out.empty()) {
    why = "no request pattern before =>";
    return false;
  }
  return true;
}

}  // namespace

bool ParseRules(const std::string& text, std::vector<Rule>& out, std::string& why) {
  std::istringstream in(text);
  std::map<std::string, size_t> groups;  // canonical pattern -> its first rule
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (Trim(line).empty()) continue;
    const auto fail = [&](const std::string& what) {
      why = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    const size_t arrow = line.find("=>");
    if (arrow == std::string::npos) return fail("expected REQUEST => ANSWER");
    if (line.find("=>", arrow + 2) != std::string::npos) return fail("more than one =>");
    Rule rule;
    rule.line = number;
    std::string canonical, whyNot;
    if (!ParseRequest(line.substr(0, arrow), rule.request, canonical, whyNot)) return fail(whyNot);
    if (!ParseTemplate(line.substr(arrow + 2), true, rule.answer, whyNot)) return fail(whyNot);
    rule.group = groups.emplace(canonical, out.size()).first->second;
    out.push_back(std::move(rule));
  }
  if (out.empty()) {
    why = "no rules";
    return false;
  }
  return true;
}

std::vector<Exchange> Responder::Take(std::span<const uint8_t> bytes, uint64_t id,
                                      std::mt19937_64& rng) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (turns_.size() < rules_->size()) turns_.resize(rules_->size());
  std::vector<Exchange> done;
  std::vector<uint8_t> unmatched;
  size_t at = 0;
  while (at < pending_.size()) {
    const std::span<const uint8_t> buf(pending_.data() + at, pending_.size() - at);
    const Rule* decided = nullptr;
    size_t length = 0;
    bool wait = false;
    for (const Rule& rule : *rules_) {
      const Match m = MatchRule(rule, buf, length);
      if (m == Match::No) continue;
      if (m == Match::More)
        wait = true;
      else
        decided = &rule;
      break;
    }
    if (wait) break;
    if (!decided) {
      unmatched.push_back(buf[0]);
      ++at;
      continue;
    }
    if (!unmatched.empty()) {
      done.push_back({Exchange::Unmatched, std::move(unmatched), {}, 0});
      unmatched.clear();
    }
    // The group's members answer in the order of the file, one request each.
    std::vector<const Rule*> members;
    for (const Rule& rule : *rules_) {
      if (rule.group == decided->group) members.push_back(&rule);
    }
    const Rule* answering = members[turns_[decided->group]++ % members.size()];
    Exchange ex;
    ex.request.assign(buf.begin(), buf.begin() + ptrdiff_t(length));
    ex.answer = BuildFrame(answering->answer, {id, answers_, &rng, ex.request});
    ex.line = answering->line;
    if (!ex.answer.empty()) ++answers_;
    done.push_back(std::move(ex));
    at += length;
  }
  if (!unmatched.empty()) done.push_back({Exchange::Unmatched, std::move(unmatched), {}, 0});
  pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(at));
  return done;
}

void Responder::Reset() {
  pending_.clear();
  turns_.assign(turns_.size(), 0);
  answers_ = 0;
}

}  // namespace devsim

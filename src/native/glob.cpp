#include "glob.h"

#include <algorithm>

namespace quelmark::glob {

namespace {

constexpr size_t npos = std::u32string_view::npos;

/// The runs of a bracket expression's inside between the hyphens that make
/// ranges, as the host's glob cuts them: a "-" right after the opening "!" or
/// "[" and the one after a range are members, and a trailing "-" joins the last
/// run. Each boundary between two runs is a range from the last code point of
/// the left run to the first of the right one; a reversed range is dropped
/// together with both its ends.
std::vector<std::u32string> split_ranges(std::u32string_view inside) {
  std::vector<std::u32string> chunks;
  size_t start = 0;
  size_t from = !inside.empty() && inside[0] == U'!' ? 2 : 1;
  while (true) {
    const size_t hyphen = from < inside.size() ? inside.find(U'-', from) : npos;
    if (hyphen == npos) break;
    chunks.emplace_back(inside.substr(start, hyphen - start));
    start = hyphen + 1;
    from = hyphen + 3;
  }
  if (start < inside.size()) {
    chunks.emplace_back(inside.substr(start));
  } else {
    chunks.back() += U'-';
  }
  for (size_t k = chunks.size() - 1; k > 0; --k) {
    std::u32string& left = chunks[k - 1];
    const std::u32string& right = chunks[k];
    if (!left.empty() && !right.empty() && left.back() > right.front()) {
      left.pop_back();
      left.append(right, 1);
      chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  return chunks;
}

}  // namespace

Pattern::Pattern(std::u32string_view pattern) {
  size_t pos = 0;
  while (pos < pattern.size()) {
    const char32_t c = pattern[pos];
    if (c == U'*') {
      if (tokens_.empty() || tokens_.back().kind != Kind::star) tokens_.push_back({Kind::star});
      ++pos;
    } else if (c == U'?') {
      tokens_.push_back({Kind::any});
      ++pos;
    } else if (c == U'[') {
      const size_t after = read_set(pattern, pos);
      if (after == 0) {
        tokens_.push_back({Kind::literal, c});
        ++pos;
      } else {
        pos = after;
      }
    } else {
      tokens_.push_back({Kind::literal, c});
      ++pos;
    }
  }
  make_segments();
}

void Pattern::make_segments() {
  plain_ = std::all_of(tokens_.begin(), tokens_.end(), [](const Token& t) {
    return t.kind == Kind::literal || t.kind == Kind::star;
  });
  if (!plain_) return;
  leading_star_ = !tokens_.empty() && tokens_.front().kind == Kind::star;
  trailing_star_ = !tokens_.empty() && tokens_.back().kind == Kind::star;
  segments_.emplace_back();
  for (const Token& t : tokens_) {
    if (t.kind == Kind::star) {
      segments_.emplace_back();
    } else {
      segments_.back() += t.cp;
    }
  }
  // Runs before a leading and after a trailing star are empty; keep the others.
  std::erase_if(segments_, [](const std::u32string& s) { return s.empty(); });
}

size_t Pattern::read_set(std::u32string_view pattern, size_t open) {
  const size_t first = open + 1;
  size_t close = first;
  if (close < pattern.size() && pattern[close] == U'!') ++close;
  if (close < pattern.size() && pattern[close] == U']') ++close;
  close = pattern.find(U']', close);
  if (close == npos) return 0;  // "[" without a closing "]" is itself

  const std::u32string_view inside = pattern.substr(first, close - first);
  std::vector<std::u32string> chunks;
  if (inside.find(U'-') == npos) {
    chunks.emplace_back(inside);
  } else {
    chunks = split_ranges(inside);
  }

  Set set;
  if (chunks.size() == 1 && chunks[0].empty()) {
    // Every range dropped out: a set that matches nothing.
  } else if (chunks.size() == 1 && chunks[0] == U"!") {
    set.negated = true;  // negated and empty: any code point
  } else {
    if (!chunks[0].empty() && chunks[0].front() == U'!') {
      set.negated = true;
      chunks[0].erase(0, 1);
    }
    for (size_t k = 0; k < chunks.size(); ++k) {
      for (char32_t member : chunks[k]) set.ranges.emplace_back(member, member);
      if (k == 0) continue;
      if (chunks[k - 1].empty()) {
        set.ranges.emplace_back(U'-', U'-');  // "[!-x": a "-" first is a member
      } else {
        set.ranges.emplace_back(chunks[k - 1].back(), chunks[k].front());
      }
    }
  }
  tokens_.push_back({Kind::set, 0, sets_.size()});
  sets_.push_back(std::move(set));
  return close + 1;
}

bool Pattern::Set::contains(char32_t c) const {
  const bool inside = std::any_of(ranges.begin(), ranges.end(),
                                  [c](const auto& r) { return r.first <= c && c <= r.second; });
  return inside != negated;
}

bool Pattern::matches_one(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::literal:
      return token.cp == c;
    case Kind::any:
      return true;
    case Kind::set:
      return sets_[token.set_idx].contains(c);
    default:
      return false;
  }
}

// Greedy with one back-track point: the last "*" seen takes one more code
// point whenever what follows it fails. Every other token takes exactly one
// code point, so this is exact, and O(value * pattern) at worst.
bool Pattern::matches(std::u32string_view value) const {
  if (plain_) return matches_segments(value);
  const size_t count = tokens_.size();
  size_t t = 0;
  size_t v = 0;
  size_t star_t = npos;
  size_t star_v = 0;
  while (v < value.size()) {
    if (t < count && tokens_[t].kind == Kind::star) {
      star_t = t++;
      star_v = v;
    } else if (t < count && matches_one(tokens_[t], value[v])) {
      ++t;
      ++v;
    } else if (star_t != npos) {
      t = star_t + 1;
      v = ++star_v;
    } else {
      return false;
    }
  }
  while (t < count && tokens_[t].kind == Kind::star) ++t;
  return t == count;
}

// Literals and stars only: the first run is a prefix unless a star leads, the
// last a suffix unless a star trails, and each run between finds its leftmost
// place after the one before; leftmost is never worse, so this is exact.
bool Pattern::matches_segments(std::u32string_view value) const {
  if (segments_.empty()) return leading_star_ || value.empty();  // "*" or ""
  size_t first = 0;
  size_t last = segments_.size();
  size_t pos = 0;
  size_t end = value.size();
  if (!leading_star_) {
    if (!value.starts_with(segments_.front())) return false;
    pos = segments_.front().size();
    first = 1;
    if (!trailing_star_ && segments_.size() == 1) return pos == value.size();
  }
  if (!trailing_star_ && first < last) {
    const std::u32string& tail = segments_.back();
    if (value.size() - pos < tail.size() || !value.ends_with(tail)) return false;
    end = value.size() - tail.size();
    --last;
  }
  for (size_t k = first; k < last; ++k) {
    const size_t found = value.substr(0, end).find(segments_[k], pos);
    if (found == npos) return false;
    pos = found + segments_[k].size();
  }
  return pos <= end;
}

std::u32string to_u32(nb::handle str) {
  if (!PyUnicode_Check(str.ptr())) throw nb::type_error("expected a str");
  return text::visit(str, [](auto view) { return std::u32string(view.begin(), view.end()); });
}

void lower_u32(nb::handle str, std::u32string& out) {
  nb::object lowered;
  if (!PyUnicode_Check(str.ptr()) || !PyUnicode_IS_ASCII(str.ptr())) {
    lowered = text::lower(str);
    str = lowered;
  }
  if (!PyUnicode_Check(str.ptr())) throw nb::type_error("expected a str");
  text::visit(str, [&out](auto view) { out.assign(view.begin(), view.end()); });
  for (char32_t& c : out) {
    if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
  }
}

std::u32string lower_u32(nb::handle str) {
  std::u32string out;
  lower_u32(str, out);
  return out;
}

bool matches_lower(nb::handle value, nb::handle pattern) {
  return Pattern(lower_u32(pattern)).matches(lower_u32(value));
}

}  // namespace quelmark::glob

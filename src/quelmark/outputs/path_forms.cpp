// The forms paths take in the diagnostics archive, and the texts that hold
// them: a path becomes "~/...", "$WORKDIR/..." or "<abs>/name", and absolute
// paths inside free text, and the mapping keys that are absolute paths, are
// rewritten the same way; other keys stay as written ("app/slot0").
// The paths the run was handed (the artifact set's and `given_paths`: the
// configuration, a baseline report, the outputs) come first: wherever one of
// them stands whole in a text, as given, made absolute or resolved, it is
// replaced by its own form (the path rule's) before the text rule looks at
// what is left, so a message quotes it as its field shows it, whatever its
// names hold; only the rest of the text is scanned by shape.
//
// Paths of the artifact set are resolved on the file system; paths found in
// free text (which may come from an input file) are made absolute lexically,
// so no text from the outside is ever looked up on disk or on the network.
// A home or working directory that is a root (HOME=/, HOME="", a run in "/")
// hides nothing and shortens no path; a home the host cannot tell (no HOME,
// no password entry) is none, and so is a working directory removed during
// the run, below which a relative path still lies. A Windows absolute path
// ("C:\Users\jane\fw", "\\server\share\x") lies inside neither on a POSIX
// host: its last name alone. The three path patterns are exposed as compiled
// host patterns; the scan itself is native over the text's code points, one
// pattern after the other, each only over text no earlier replacement has
// produced. A path right after an opening quote or bracket ends before the
// closing one where white space, the end or another closer follows that, or a
// punctuation mark before one of those; any other closer is part of a name.
// Home and working directory written in the text count whole, so a quote,
// white space, comma or colon in their names ("/home/o'brien", "/home/jane
// doe") is part of the path.
// On a POSIX host a path in free text is made absolute and compared with home
// and working directory natively, those two looked up once per sanitising
// call, so the cost stays linear in the text; other hosts ask their own path
// rules per path. Host errors pass through unchanged apart from the few the
// path and text rules absorb.

#include "path_forms.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quelmark_native.h"

namespace quelmark::path_forms {

// A path in free text may begin anywhere, also right after ":", "," or "="
// ("-I/a", "obj:/a", "x=/a"), and ends at white space, before a colon that a
// new absolute path, white space or the end follows ("/a:/b", "/a: not
// found"), and before a comma or semicolon that white space, the end, a
// closing quote or bracket that ends a quoted path (see `closes_at`), or a new
// absolute path ("/", a drive, "\\") follows ("-I/a,/b", "x=/a, y",
// "C:\a;D:\b"). Any other comma or semicolon is part of a name
// ("/srv/jane,doe/fw.map", "'/srv/v1,'/fw.map'"). "X:/" and "//" begin a path
// only where a path may begin on its own, so "/x/a:/b" stays a list of two
// and "/srv/a//b" one path, whose names one slash or more separate.
#define QM_LIST_END                                                            \
  R"re([\s/]|['"`)\]}>\u2019\u201d][,;:.!?]?(?:[\s'"`)\]}>\u2019\u201d]|$))re" \
  R"re(|\\\\|[a-zA-Z]:[\\/]|$)re"
const char* const windows_pattern_text =
    R"re((?P<path>(?:[a-zA-Z]:\\|(?<![^\s'"`(\[{<\u2018\u201c:,=;])[a-zA-Z]:/))re"
    R"re((?:(?:[^\\/:*?"<>|,;\r\n]|[,;](?!)re" QM_LIST_END R"re())+[\\/])*)re"
    R"re((?:[^\\/:*?"<>|,;\r\n]|[,;](?!)re" QM_LIST_END R"re())+))re";
const char* const unc_pattern_text =
    R"re((?P<path>(?:\\\\|(?<![^\s'"`(\[{<\u2018\u201c:,=;])//))re"
    R"re((?:[^\s,;:]|[,;](?!)re" QM_LIST_END R"re()|:(?![/\s]|$))+))re";
const char* const posix_pattern_text =
    R"re((?P<path>/(?:(?:[^\s/,;:]|[,;](?!)re" QM_LIST_END R"re()|:(?![/\s]|$))+/+)*)re"
    R"re((?:[^\s/,;:]|[,;](?!)re" QM_LIST_END R"re()|:(?![/\s]|$))+))re";
#undef QM_LIST_END

namespace {

using qn::host::is_true;
using qn::host::steal_checked;

/// Load-time handles to the host's path facilities.
struct Handles {
  nb::handle path_cls;      // pathlib.Path
  nb::handle abspath;       // os.path.abspath
  bool posix_paths = true;  // the host's paths follow POSIX rules
};

constexpr auto& handles = qn::host::module_handles<Handles>;

nb::object concat(nb::handle a, nb::handle b) {
  return steal_checked(PyUnicode_Concat(a.ptr(), b.ptr()));
}

using Text = std::u32string_view;
constexpr size_t no_match = Text::npos;

/// The code points of a host str.
std::u32string code_points(nb::handle str) {
  // The host's copy reads a text's fields unchecked: anything else is refused first.
  if (!PyUnicode_Check(str.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(str.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_UCS4* copy = PyUnicode_AsUCS4Copy(str.ptr());
  if (!copy) throw nb::python_error();
  std::u32string out(reinterpret_cast<const char32_t*>(copy),
                     static_cast<size_t>(PyUnicode_GET_LENGTH(str.ptr())));
  PyMem_Free(copy);
  return out;
}

nb::str make_str(Text s) {
  return qn::text::make_str(
      qn::text::View<Py_UCS4>(reinterpret_cast<const Py_UCS4*>(s.data()), s.size()));
}

// ---- the path rule ----

/// `path` relative to `dir`, or an invalid object when it is not inside.
nb::object relative_inside(nb::handle path, nb::handle dir) {
  try {
    return path.attr("relative_to")(dir);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return nb::object();
  }
}

/// The sanitised form of an absolute path: below the first of `homes`, below
/// the first of `workdirs`, or its last component alone.
nb::object form_of(nb::handle path, std::span<const nb::object> homes,
                   std::span<const nb::object> workdirs) {
  for (const nb::object& home : homes) {
    nb::object rel = relative_inside(path, home);
    if (rel.is_valid()) return concat(nb::str("~/"), rel.attr("as_posix")());
  }
  for (const nb::object& workdir : workdirs) {
    nb::object rel = relative_inside(path, workdir);
    if (rel.is_valid()) return concat(nb::str("$WORKDIR/"), rel.attr("as_posix")());
  }
  return concat(nb::str("<abs>/"), path.attr("name"));
}

/// `Path.<method>()`, home or working directory, or an invalid object when the
/// host cannot tell it and says so with `error`.
nb::object directory_or_none(const char* method, PyObject* error) {
  try {
    return nb::borrow(handles().path_cls).attr(method)();
  } catch (nb::python_error& raised) {
    if (!raised.matches(error)) throw;
    return nb::object();
  }
}

/// Home, or none with no HOME and no password entry for the user (a container
/// run under a random uid).
nb::object home_or_none() {
  return directory_or_none("home", PyExc_RuntimeError);
}

/// The working directory, or none once it was removed during the run.
nb::object cwd_or_none() {
  return directory_or_none("cwd", PyExc_OSError);
}

/// `path` resolved, or, where its links lead round in a loop, made absolute as
/// written: it resolves no further than that ("--map loop", "HOME=.../loop").
nb::object resolved_or_absolute(nb::handle path) {
  try {
    return path.attr("resolve")();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_RuntimeError)) throw;
    const Handles& h = handles();
    return nb::borrow(h.path_cls)(nb::borrow(h.abspath)(path));
  }
}

bool is_root(nb::handle path) {
  return path.attr("parent").equal(path);
}

/// Home and working directory as paths are compared with them, determined anew.
struct Directories {
  nb::object cwd;                    // the working directory as the host gives it, or none
  std::vector<nb::object> homes;     // resolved first, then as written when that differs
  std::vector<nb::object> workdirs;  // the same
};

/// Each directory resolved (made absolute where its links loop) and, with
/// `as_written`, also made absolute as written. A root ("/", HOME="" too)
/// hides nothing and would shorten every path, so it is left out, and so is a
/// directory the host cannot tell: a home without HOME or password entry, a
/// working directory removed, and a relative home (HOME="") with no working
/// directory to lie in.
Directories look_up_directories(bool as_written) {
  const Handles& h = handles();
  Directories out;
  nb::object home = home_or_none();
  out.cwd = cwd_or_none();
  if (home.is_valid() && !out.cwd.is_valid() && !is_true(home.attr("is_absolute")())) {
    home = nb::object();
  }
  for (auto [given, forms] : {std::pair{&home, &out.homes}, std::pair{&out.cwd, &out.workdirs}}) {
    if (!given->is_valid()) continue;
    nb::object resolved = resolved_or_absolute(*given);
    if (!is_root(resolved)) forms->push_back(resolved);
    if (!as_written) continue;
    nb::object lexical = nb::borrow(h.path_cls)(nb::borrow(h.abspath)(*given));
    if (!is_root(lexical) && !lexical.equal(resolved)) forms->push_back(lexical);
  }
  return out;
}

bool is_ascii_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool is_windows_separator(char32_t c) {
  return c == U'\\' || c == U'/';
}

/// Whether `s` is a Windows absolute path ("C:\Users\jane\fw", "C:/Users/jane",
/// "\\server\share\x"), which a POSIX host would take for a relative name.
bool is_windows_absolute(Text s) {
  return s.starts_with(U"\\\\") ||
         (s.size() >= 3 && is_ascii_letter(s[0]) && s[1] == U':' && is_windows_separator(s[2]));
}

/// "<abs>/" and the last name of a Windows absolute path: on a POSIX host it
/// lies inside neither home nor the working directory.
void append_windows_form(Text s, std::u32string& out) {
  Text rest = s.substr(s[1] == U':' ? 3 : 2);
  while (!rest.empty() && is_windows_separator(rest.back())) rest.remove_suffix(1);
  size_t last = rest.size();
  while (last > 0 && !is_windows_separator(rest[last - 1])) --last;
  out += U"<abs>/";
  out += rest.substr(last);
}

/// Whether `error` is one the text rules absorb: an OS or a value error.
bool is_absorbed(const nb::python_error& error) {
  return error.matches(PyExc_OSError) || error.matches(PyExc_ValueError);
}

// ---- paths written in free text ----

// ---- quotes and brackets around a path ----

// "fatal error: '/home/u/b.h' file not found", "(/home/u/b.h)": a path right
// after an opening quote or bracket ends before the closing one.
constexpr std::array<std::pair<char32_t, char32_t>, 9> quote_pairs = {{
    {U'\'', U'\''},
    {U'"', U'"'},
    {U'`', U'`'},
    {U'(', U')'},
    {U'[', U']'},
    {U'{', U'}'},
    {U'<', U'>'},
    {U'\u2018', U'\u2019'},
    {U'\u201C', U'\u201D'},
}};

/// The index of `c` among the opening quotes and brackets, or npos.
size_t opener_index(char32_t c) {
  for (size_t i = 0; i < quote_pairs.size(); ++i) {
    if (quote_pairs[i].first == c) return i;
  }
  return no_match;
}

bool is_closer(char32_t c) {
  return std::ranges::any_of(quote_pairs, [c](const auto& pair) { return pair.second == c; });
}

/// Whether the character at `i` may stand right after a closer that ends a
/// quoted path: white space, another closer, or the end of [.., end).
bool may_follow_closer(Text s, size_t i, size_t end) {
  return i >= end || qn::unicode::is_space(s[i]) || is_closer(s[i]);
}

/// Whether the closer at `i` ends a quoted path, by what follows it within
/// [.., end): white space, the end or another closer, or one punctuation mark
/// before one of those ("'/a/b'.", "'/a', '/b'", "('/a/b'):"). Any other
/// closer is part of a name ("'/srv/o'brien/b.h'", "'/srv/v1'/b.h'",
/// "(/srv/(a)-b/c.h)").
bool closes_at(Text s, size_t i, size_t end) {
  if (may_follow_closer(s, i + 1, end)) return true;
  return Text(U",;:.!?").find(s[i + 1]) != no_match && may_follow_closer(s, i + 2, end);
}

/// Whether `dir` holds a quote or bracket that the quoted-path rule would read.
bool holds_quote(Text dir) {
  return std::ranges::any_of(
      dir, [](char32_t c) { return opener_index(c) != no_match || is_closer(c); });
}

/// os.path.abspath on a POSIX host, without the file system: joined to the
/// working directory when relative, then empty and "." components dropped and
/// ".." taken back (never above the root). Exactly two leading slashes stay,
/// as POSIX leaves their meaning open. Keeps its buffers from path to path.
class LexicalPath {
 public:
  /// The absolute form of `path`, valid until the next call.
  Text absolute(Text path, Text cwd);

 private:
  std::u32string full_;      // the path joined to the working directory
  std::vector<Text> comps_;  // its components left after "." and ".."
  std::u32string out_;       // the result
};

Text LexicalPath::absolute(Text path, Text cwd) {
  full_.clear();
  if (!path.starts_with(U'/')) {
    full_.append(cwd);
    if (!cwd.empty() && !cwd.ends_with(U'/')) full_.push_back(U'/');
  }
  full_.append(path);
  const Text f = full_;
  const size_t slashes = !f.starts_with(U'/')                             ? 0
                         : f.starts_with(U"//") && !f.starts_with(U"///") ? 2
                                                                          : 1;
  comps_.clear();
  for (size_t pos = 0; pos <= f.size();) {
    const size_t stop = std::min(f.find(U'/', pos), f.size());
    const Text comp = f.substr(pos, stop - pos);
    pos = stop + 1;
    if (comp.empty() || comp == U".") continue;
    const bool kept = slashes == 0 && comps_.empty();
    if (comp != U".." || kept || (!comps_.empty() && comps_.back() == U"..")) {
      comps_.push_back(comp);
    } else if (!comps_.empty()) {
      comps_.pop_back();
    }
  }
  out_.assign(slashes, U'/');
  for (size_t i = 0; i < comps_.size(); ++i) {
    if (i > 0) out_.push_back(U'/');
    out_.append(comps_[i]);
  }
  if (out_.empty()) out_.push_back(U'.');
  return out_;
}

/// Appends the part of `path` below `dir` ("." for `dir` itself) to `out`;
/// false when `path` is not inside. Both are normalised absolute paths and
/// `dir` is no root, so comparing them component by component is comparing
/// the text up to a slash.
bool append_below(Text path, Text dir, std::u32string& out) {
  if (path != dir && !(path.starts_with(dir) && path[dir.size()] == U'/')) return false;
  out += path.size() > dir.size() ? path.substr(dir.size() + 1) : Text(U".");
  return true;
}

/// Whether `c` may end a path in free text, by what follows it: white space
/// always, a colon before a new absolute path, white space or the end ("/a:/b",
/// "/a: not found"), a comma or semicolon before white space, the end, a
/// closer or a new absolute path ("-I/a,/b", "x=/a, y", "C:\a;D:\b"). None does
/// inside home or the working directory written whole.
bool is_stop(char32_t c) {
  return qn::unicode::is_space(c) || c == U',' || c == U':' || c == U';';
}

/// Whether the comma or semicolon at `i` ends a list's path: white space, the
/// end, a closing quote or bracket that ends a quoted path, "/", "\\" or a
/// drive ("C:\", "C:/") follows it within [.., end). Elsewhere it is part of a
/// name ("/srv/jane,doe/fw.map", "'/srv/v1,'/fw.map'").
bool ends_list_item(Text s, size_t i, size_t end) {
  if (i + 1 >= end) return true;
  const char32_t next = s[i + 1];
  if (qn::unicode::is_space(next) || next == U'/') return true;
  if (is_closer(next)) return closes_at(s, i + 1, end);
  if (next == U'\\') return i + 2 < end && s[i + 2] == U'\\';
  return is_ascii_letter(next) && i + 3 < end && s[i + 2] == U':' && is_windows_separator(s[i + 3]);
}

}  // namespace

/// Home and working directory for the paths written in free text: looked up
/// at the first such path of a sanitising call and kept for the rest of it.
/// Each counts in its resolved form and, when that differs, in its lexical
/// one, so a text written either way is recognised.
class TextPaths::Lookup {
 public:
  explicit Lookup(const std::vector<GivenPath>* given = nullptr) : given_(given) {}

  /// The paths the run was handed; empty for a text sanitised alone.
  std::span<const GivenPath> given() const;

  /// Appends the form of `path` to `out`; false, with nothing appended, when
  /// the path operations fail with an error the text rules absorb.
  bool append_form(Text path, std::u32string& out);

  /// The form of `path` as a host text; an invalid object when the path
  /// operations fail with an error the text rules absorb.
  nb::object form(Text path);

  /// Home and working directory as written (resolved, and as given), those of
  /// them that hold a quote or bracket; none when they cannot be looked up.
  const std::vector<std::u32string>& quoted_dirs();

  /// The same, those of them that hold a character that ends a path elsewhere.
  const std::vector<std::u32string>& stopped_dirs();

 private:
  bool look_up();
  /// Keeps `dir`, home or working directory, among the names counted whole
  /// when it holds a quote or bracket, or a character that ends a path.
  void keep_if_whole(Text dir);

  enum class State { unread, ready, failed };
  State state_ = State::unread;
  std::u32string cwd_;                    // what a relative path is joined to; empty when gone
  std::vector<std::u32string> homes_;     // normalised, resolved first; no root
  std::vector<std::u32string> workdirs_;  // the same
  std::vector<std::u32string> quoted_dirs_;
  std::vector<std::u32string> stopped_dirs_;
  LexicalPath lexical_;
  const std::vector<GivenPath>* given_ = nullptr;
};

namespace {

using Lookup = TextPaths::Lookup;

/// The host's own path rules, for a host whose paths are not POSIX ones: made
/// absolute as written, then compared with home and working directory, each
/// resolved and as written, all determined for this path.
bool append_host_form(Text path, std::u32string& out) {
  const Handles& h = handles();
  try {
    nb::object absolute = nb::borrow(h.path_cls)(nb::borrow(h.abspath)(make_str(path)));
    const Directories dirs = look_up_directories(true);
    out += code_points(form_of(absolute, dirs.homes, dirs.workdirs));
  } catch (nb::python_error& error) {
    if (!is_absorbed(error)) throw;
    return false;
  }
  return true;
}

}  // namespace

bool TextPaths::Lookup::look_up() {
  if (state_ != State::unread) return state_ == State::ready;
  state_ = State::failed;
  try {
    const Directories dirs = look_up_directories(true);
    if (!handles().posix_paths) {
      // Only the names counted whole are asked for here; the host's own rules form the paths.
      for (const auto* forms : {&dirs.homes, &dirs.workdirs}) {
        for (const nb::object& form : *forms) keep_if_whole(code_points(nb::str(form)));
      }
      state_ = State::ready;
      return true;
    }
    if (dirs.cwd.is_valid()) cwd_ = code_points(nb::str(dirs.cwd));
    for (auto [forms, texts] :
         {std::pair{&dirs.homes, &homes_}, std::pair{&dirs.workdirs, &workdirs_}}) {
      for (const nb::object& form : *forms) {
        const Text dir = lexical_.absolute(code_points(nb::str(form)), cwd_);
        if (std::ranges::find(*texts, dir) == texts->end()) texts->emplace_back(dir);
        keep_if_whole(dir);
      }
    }
  } catch (nb::python_error& error) {
    if (!is_absorbed(error)) throw;
    return false;
  }
  state_ = State::ready;
  return true;
}

void TextPaths::Lookup::keep_if_whole(Text dir) {
  for (auto [holds, dirs] : {std::pair{holds_quote(dir), &quoted_dirs_},
                             std::pair{std::ranges::any_of(dir, is_stop), &stopped_dirs_}}) {
    if (holds && std::ranges::find(*dirs, dir) == dirs->end()) dirs->emplace_back(dir);
  }
}

const std::vector<std::u32string>& TextPaths::Lookup::quoted_dirs() {
  look_up();
  return quoted_dirs_;
}

const std::vector<std::u32string>& TextPaths::Lookup::stopped_dirs() {
  look_up();
  return stopped_dirs_;
}

bool TextPaths::Lookup::append_form(Text path, std::u32string& out) {
  if (!handles().posix_paths) return append_host_form(path, out);
  if (is_windows_absolute(path)) {
    append_windows_form(path, out);
    return true;
  }
  if (!look_up()) return false;
  const Text absolute = lexical_.absolute(path, cwd_);
  for (const std::u32string& home : homes_) {
    const size_t size = out.size();
    out += U"~/";
    if (append_below(absolute, home, out)) return true;
    out.resize(size);
  }
  for (const std::u32string& workdir : workdirs_) {
    const size_t size = out.size();
    out += U"$WORKDIR/";
    if (append_below(absolute, workdir, out)) return true;
    out.resize(size);
  }
  // With the working directory gone a relative path stays relative: it lies
  // below that directory unless it climbs out of it.
  const bool below_workdir =
      !absolute.starts_with(U'/') && absolute != U".." && !absolute.starts_with(U"../");
  out += below_workdir ? U"$WORKDIR/" : U"<abs>/";
  out += below_workdir ? absolute : absolute.substr(absolute.rfind(U'/') + 1);
  return true;
}

std::span<const GivenPath> TextPaths::Lookup::given() const {
  if (!given_) return {};
  return *given_;
}

nb::object TextPaths::Lookup::form(Text path) {
  std::u32string out;
  if (!append_form(path, out)) return nb::object();
  return make_str(out);
}

namespace {

/// A relative path's form when the working directory it names is gone, by the
/// rule for paths written in text; an invalid object when that fails too.
nb::object form_without_workdir(nb::handle path) {
  return Lookup().form(code_points(nb::str(path)));
}

// ---- the paths the run was handed ----

/// Whether `s` holds a separator of the host's paths.
bool holds_separator(Text s) {
  return s.find(U'/') != no_match || (!handles().posix_paths && s.find(U'\\') != no_match);
}

/// Whether `text` could name a file: not empty, no root, not "." or "..".
bool names_a_file(Text text) {
  return std::ranges::any_of(text, [](char32_t c) { return c != U'/' && c != U'.' && c != U'\\'; });
}

/// For each prefix of `text`, the length of its longest proper prefix that is
/// also its suffix: with it a search finds every place `text` stands in a
/// text reading each character of that text once (Knuth, Morris and Pratt).
std::vector<size_t> borders_of(Text text) {
  std::vector<size_t> out(text.size(), 0);
  for (size_t i = 1, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != text[k]) k = out[k - 1];
    if (text[i] == text[k]) ++k;
    out[i] = k;
  }
  return out;
}

/// `make()`, or an invalid object when it fails with an error the text rules
/// absorb, which leaves the path to the text rule.
template <class Make>
nb::object or_invalid(Make make) {
  try {
    return make();
  } catch (nb::python_error& error) {
    if (!is_absorbed(error)) throw;
    return nb::object();
  }
}

/// Where a handed path's text may begin: at the start, or after white space,
/// an opening quote or bracket, or one of ":,;="; a bare name only at the
/// start or after an opening quote or bracket that itself stands where a path
/// may begin ("'fw.map'", "x=['fw.map']"; not the "(s)" of "section(s)").
enum class GivenStart { none, path, any };

bool leads_path(char32_t c) {
  return is_stop(c) || c == U'=';
}

GivenStart given_start(Text s, size_t pos) {
  if (pos == 0) return GivenStart::any;
  const char32_t c = s[pos - 1];
  if (opener_index(c) == no_match) return leads_path(c) ? GivenStart::path : GivenStart::none;
  const bool apart = pos == 1 || leads_path(s[pos - 2]) || opener_index(s[pos - 2]) != no_match;
  return apart ? GivenStart::any : GivenStart::path;
}

/// Whether a handed path's text that ends before `stop` stands whole there:
/// the end, white space or a closing quote or bracket that ends a quoted path
/// (see `closes_at`) follows, or a punctuation mark before one of those
/// ("fw.map.", "fw.map: not found"), a line number ("fw.map:12"), or in a list
/// a new absolute path ("/a,/b"). Anything else continues a name ("/srv/a" in
/// "/srv/ab/x", "/srv/a/x" or "/srv/a'b/x"). A bare name, which may as well be
/// a word, only before a closer or a colon that ends it ("'fw.map'",
/// "quelmark.toml: unknown key").
bool given_ends_at(Text s, size_t stop, bool bare) {
  if (stop >= s.size()) return !bare;
  const char32_t c = s[stop];
  if (is_closer(c)) return closes_at(s, stop, s.size());
  if (qn::unicode::is_space(c)) return !bare;
  if (Text(bare ? U":" : U",;:.!?").find(c) == no_match) return false;
  const size_t next = stop + 1;
  if (next == s.size() || qn::unicode::is_space(s[next])) return true;
  if (is_closer(s[next])) return closes_at(s, next, s.size());
  if (c == U':' && qn::unicode::is_decimal(s[next])) return true;
  const bool listed = c == U',' || c == U';' || c == U':';
  const Text rest = s.substr(next);
  return listed && !bare && (rest.starts_with(U'/') || is_windows_absolute(rest));
}

constexpr uint32_t no_given = UINT32_MAX;

/// For each position of `s`, the index in `given` of the first handed path
/// whose text stands whole there, the longest as `given` is sorted so, or
/// `no_given`. Each text is searched for once along `s`, so the cost grows
/// with the length of `s` times the number of texts, never with the length of
/// a text, however alike the texts and `s` are ("/a /a /a ... /b" in a text
/// of "/a /a /a ...").
std::vector<uint32_t> given_starts(Text s, std::span<const GivenPath> given) {
  std::vector<uint32_t> first(s.size(), no_given);
  for (size_t j = 0; j < given.size(); ++j) {
    const GivenPath& g = given[j];
    const Text text = g.text;
    for (size_t i = 0, k = 0; i < s.size(); ++i) {
      while (k > 0 && s[i] != text[k]) k = g.borders[k - 1];
      if (s[i] == text[k]) ++k;
      if (k < text.size()) continue;
      k = g.borders[k - 1];
      const size_t pos = i + 1 - text.size();
      if (first[pos] != no_given) continue;
      const GivenStart start = given_start(s, pos);
      if (start == GivenStart::none || (g.bare && start != GivenStart::any)) continue;
      if (given_ends_at(s, i + 1, g.bare)) first[pos] = static_cast<uint32_t>(j);
    }
  }
  return first;
}

/// The handed path `s` is as a whole, or null; never a bare name, which as a
/// whole text may as well be a word or a name of the configuration.
const GivenPath* given_whole(Text s, std::span<const GivenPath> given) {
  for (const GivenPath& g : given) {
    if (g.text == s && !g.bare) return &g;
  }
  return nullptr;
}

// ---- home and working directory written whole ----

/// Where home or working directory stands whole in [begin, end) of a text:
/// followed by a separator, white space, a comma, a colon, a closing quote or
/// bracket, or the end. A quote or bracket in there belongs to the name
/// ("'/home/o'brien/b.h'" is one quoted path): it neither opens nor closes a
/// quoted path. White space, a comma or a colon in there belongs to it too
/// ("/home/jane doe/b.h" is one path): it neither ends a path nor starts one.
/// Only names holding one or the other are looked for, each kind at the first
/// question about it.
class DirTexts {
 public:
  DirTexts(Text s, size_t begin, size_t end, Lookup& paths)
      : s_(s), begin_(begin), end_(end), paths_(paths) {}

  /// The end of the name that holds `pos`, a quote or bracket, or `pos` when
  /// none does.
  size_t past(size_t pos) {
    if (!quoted_.found) find(paths_.quoted_dirs(), quoted_);
    return quoted_.past(pos);
  }

  /// Whether a name holds `pos`, a character that would end a path.
  bool holds(size_t pos) {
    if (!stopped_.found) find(paths_.stopped_dirs(), stopped_);
    return stopped_.past(pos) != pos;
  }

 private:
  struct Spans {
    bool found = false;
    std::vector<std::pair<size_t, size_t>> at;  // [start, stop) of each name, sorted, apart

    size_t past(size_t pos) const {
      if (at.empty()) return pos;
      auto after = std::ranges::upper_bound(at, pos, {}, &std::pair<size_t, size_t>::first);
      if (after == at.begin()) return pos;
      const size_t stop = std::prev(after)->second;
      return pos < stop ? stop : pos;
    }
  };

  bool ends_name(size_t pos) const {
    if (pos == end_) return true;
    const char32_t c = s_[pos];
    return c == U'/' || (c == U'\\' && !handles().posix_paths) || qn::unicode::is_space(c) ||
           c == U',' || c == U':' || c == U';' || is_closer(c);
  }

  void find(const std::vector<std::u32string>& dirs, Spans& out) const {
    out.found = true;
    const Text piece = s_.substr(begin_, end_ - begin_);
    std::vector<std::pair<size_t, size_t>> found;
    for (const std::u32string& dir : dirs) {
      for (size_t at = piece.find(dir); at != no_match; at = piece.find(dir, at + 1)) {
        const size_t stop = begin_ + at + dir.size();
        if (ends_name(stop)) found.emplace_back(begin_ + at, stop);
      }
    }
    // Sorted and merged, so the one before a position is the only one that can hold it.
    std::ranges::sort(found);
    for (const auto& span : found) {
      if (!out.at.empty() && span.first < out.at.back().second) {
        out.at.back().second = std::max(out.at.back().second, span.second);
      } else {
        out.at.push_back(span);
      }
    }
  }

  Text s_;
  size_t begin_, end_;
  Lookup& paths_;
  Spans quoted_, stopped_;
};

// ---- the three path patterns, natively ----

bool is_windows_component_char(char32_t c) {
  return std::u32string_view(U"\\/:*?\"<>|,;\r\n").find(c) == Text::npos;
}

/// Whether the character at `i` ends a path here (see `is_stop`); `end` is
/// where the text being matched ends, as far as a stop looks ahead.
bool ends_at(Text s, size_t i, size_t end, DirTexts& dirs) {
  const char32_t c = s[i];
  const bool stops =
      qn::unicode::is_space(c) || ((c == U',' || c == U';') && ends_list_item(s, i, end)) ||
      (c == U':' && (i + 1 == end || s[i + 1] == U'/' || qn::unicode::is_space(s[i + 1])));
  return stops && !dirs.holds(i);
}

/// Whether "X:/" or "//" may start a path at `pos`: at the start, or after
/// white space, an opening quote or bracket, or one of ":,=;". After any other
/// character "X:/" is the last name of a list's path ("/x/a:/b"), and "//" a
/// doubled slash inside a path ("/srv/a//b").
bool may_lead_path(Text s, size_t begin, size_t pos, DirTexts& dirs) {
  if (pos == begin) return true;
  const char32_t c = s[pos - 1];
  if (is_stop(c)) return !dirs.holds(pos - 1);
  return c == U'=' || opener_index(c) != no_match;
}

/// End of `run (sep run)*` starting at `pos` within [pos, end): each run one
/// or more positions `is_run` accepts, each sep one character `is_sep`
/// accepts, or with `repeated` one or more; npos when no run starts at `pos`.
template <class IsSep, class IsRun>
size_t chain_end(Text s, size_t pos, size_t end, IsSep is_sep, IsRun is_run,
                 bool repeated = false) {
  if (pos >= end || !is_run(pos)) return no_match;
  while (true) {
    while (pos < end && is_run(pos)) ++pos;
    size_t next = pos;
    while (next < end && is_sep(s[next]) && (next == pos || repeated)) ++next;
    if (next == pos || next == end || !is_run(next)) return pos;
    pos = next;
  }
}

/// A drive, a colon and a backslash or slash, then components separated by
/// single backslashes or slashes. Of white space only line breaks end a
/// component; so do a comma and a semicolon that end a list's path; none
/// inside home or working directory.
size_t match_windows(Text s, size_t begin, size_t pos, size_t end, DirTexts& dirs) {
  if (pos + 3 > end || !is_ascii_letter(s[pos]) || s[pos + 1] != U':' ||
      !is_windows_separator(s[pos + 2]) || dirs.holds(pos + 1)) {
    return no_match;
  }
  if (s[pos + 2] == U'/' && !may_lead_path(s, begin, pos, dirs)) return no_match;
  return chain_end(s, pos + 3, end, is_windows_separator, [s, end, &dirs](size_t i) {
    const char32_t c = s[i];
    if (c == U',' || c == U';') return !ends_list_item(s, i, end) || dirs.holds(i);
    return is_windows_component_char(c) || (is_stop(c) && dirs.holds(i));
  });
}

/// `\\`, or `//` where a path may begin on its own, then everything up to the
/// next white space, or comma, semicolon or colon that ends a path there.
size_t match_unc(Text s, size_t begin, size_t pos, size_t end, DirTexts& dirs) {
  if (pos + 2 > end || s[pos] != s[pos + 1] || (s[pos] != U'\\' && s[pos] != U'/')) {
    return no_match;
  }
  if (s[pos] == U'/' && !may_lead_path(s, begin, pos, dirs)) return no_match;
  size_t stop = pos + 2;
  while (stop < end && !ends_at(s, stop, end, dirs)) ++stop;
  return stop > pos + 2 ? stop : no_match;
}

/// `/`, then components separated by one slash or more ("/srv/a//b"), each up
/// to the next white space, or comma, semicolon or colon that ends a path
/// there.
size_t match_posix(Text s, size_t begin, size_t pos, size_t end, DirTexts& dirs) {
  (void)begin;
  if (pos >= end || s[pos] != U'/') return no_match;
  return chain_end(
      s, pos + 1, end, [](char32_t c) { return c == U'/'; },
      [s, end, &dirs](size_t i) { return s[i] != U'/' && !ends_at(s, i, end, dirs); }, true);
}

using Matcher = size_t (*)(Text, size_t, size_t, size_t, DirTexts&);
constexpr std::array<Matcher, 3> matchers = {match_windows, match_unc, match_posix};

/// The shortest match of every pattern fits in this many characters (C:\x),
/// and so does the look-ahead that tells whether its first name character
/// ends it ("C:\,'." at the end), so a pattern that finds none within them
/// finds none at all: the cheap test before a closing quote is looked for.
constexpr size_t shortest_reach = 7;

bool may_start(Matcher match, Text s, size_t begin, size_t pos, size_t end, DirTexts& dirs) {
  return match(s, begin, pos, std::min(end, pos + shortest_reach), dirs) != no_match;
}

/// Where the next closing quote or bracket of each kind stands in [.., end),
/// asked at positions that never go back: each search goes on from where the
/// last one for that kind stopped, so one scan reads the text once per kind.
/// Quotes and brackets inside home or working directory count for nothing.
class NextCloser {
 public:
  NextCloser(Text s, size_t end, DirTexts& dirs) : s_(s), end_(end), dirs_(dirs) {
    next_.fill(no_match);
  }

  /// Whether the character before `pos` opens a quoted path.
  bool opens(size_t begin, size_t pos) {
    return pos > begin && opener_index(s_[pos - 1]) != no_match && dirs_.past(pos - 1) == pos - 1;
  }

  /// Where a path starting at `pos` must end: before the closer of the opener
  /// right before `pos` when one that ends a quoted path follows (see
  /// `closes_at`), else at `end`.
  size_t limit_at(size_t begin, size_t pos) {
    if (!opens(begin, pos)) return end_;
    const size_t kind = opener_index(s_[pos - 1]);
    size_t& next = next_[kind];
    if (next == no_match || next < pos) {
      next = pos;
      while (next < end_) {
        if (s_[next] != quote_pairs[kind].second) {
          ++next;
          continue;
        }
        const size_t past = dirs_.past(next);
        if (past != next) {
          next = past;
        } else if (!closes_at(s_, next, end_)) {
          ++next;
        } else {
          break;
        }
      }
    }
    return next;
  }

 private:
  Text s_;
  size_t end_;
  DirTexts& dirs_;
  std::array<size_t, quote_pairs.size()> next_;  // per kind, its next closer or end_
};

// ---- the scan ----

/// A stretch of the result: text still to scan, or a replacement that is final.
struct Piece {
  size_t begin, end;  // of the incoming text, or of the replacements when replaced
  bool replaced;      // final: no later pattern looks at it
};

/// The result of a scan: its pieces, and the text of every replacement.
struct Scanned {
  std::vector<Piece> pieces;
  std::u32string replacements;
};

/// Appends the pieces of [begin, end) with every match of `match` replaced,
/// left to right. After a quoted path, every path up to the closer ends
/// before it too ("'/home/u/build/'" keeps its last slash).
void scan_piece(Text s, size_t begin, size_t end, Matcher match, Lookup& paths, Scanned& out) {
  DirTexts dirs(s, begin, end, paths);
  NextCloser closers(s, end, dirs);
  std::vector<size_t> spans;  // closers the paths here end before, innermost last
  size_t rest = begin;
  for (size_t pos = begin; pos < end;) {
    while (!spans.empty() && pos >= spans.back()) spans.pop_back();
    const size_t span_end = spans.empty() ? end : spans.back();
    if (!may_start(match, s, begin, pos, span_end, dirs)) {
      ++pos;
      continue;
    }
    const size_t limit = std::min(span_end, closers.limit_at(begin, pos));
    const size_t stop = match(s, begin, pos, limit, dirs);
    if (stop == no_match) {
      ++pos;
      continue;
    }
    if (limit < span_end) spans.push_back(limit);
    if (pos > rest) out.pieces.push_back({rest, pos, false});
    const size_t from = out.replacements.size();
    const Text found = s.substr(pos, stop - pos);
    if (!paths.append_form(found, out.replacements)) out.replacements += found;
    out.pieces.push_back({from, out.replacements.size(), true});
    rest = pos = stop;
  }
  if (end > rest) out.pieces.push_back({rest, end, false});
}

/// The pieces of `s` with every handed path's text that stands whole in it
/// replaced by that path's form, left to right, the longest first.
Scanned replace_given(Text s, std::span<const GivenPath> given) {
  Scanned out;
  size_t rest = 0;
  const std::vector<uint32_t> first =
      given.empty() ? std::vector<uint32_t>() : given_starts(s, given);
  for (size_t pos = 0; pos < first.size();) {
    if (first[pos] == no_given) {
      ++pos;
      continue;
    }
    const GivenPath& found = given[first[pos]];
    if (pos > rest) out.pieces.push_back({rest, pos, false});
    const size_t from = out.replacements.size();
    out.replacements += found.form;
    out.pieces.push_back({from, out.replacements.size(), true});
    rest = pos = pos + found.text.size();
  }
  if (s.size() > rest || out.pieces.empty()) out.pieces.push_back({rest, s.size(), false});
  return out;
}

/// The incoming text with every path of the three patterns rewritten, each
/// pattern over the text no earlier one replaced, after the handed paths.
nb::object replace_embedded_paths(nb::handle value, Text s, Lookup& paths, Scanned scanned) {
  for (Matcher match : matchers) {
    Scanned next;
    next.replacements = std::move(scanned.replacements);
    for (const Piece& piece : scanned.pieces) {
      if (piece.replaced) {
        next.pieces.push_back(piece);
      } else {
        scan_piece(s, piece.begin, piece.end, match, paths, next);
      }
    }
    scanned = std::move(next);
  }
  if (scanned.replacements.empty() && scanned.pieces.size() == 1) return nb::borrow(value);
  std::u32string out;
  for (const Piece& piece : scanned.pieces) {
    const Text from = piece.replaced ? Text(scanned.replacements) : s;
    out += from.substr(piece.begin, piece.end - piece.begin);
  }
  return make_str(out);
}

/// Whether `s` is more than one path: it holds a comma or semicolon that ends
/// a list's path, or a colon before white space or the end ("/a: not found"),
/// which ends one too, or a second path begins in it after white space, a
/// colon or an opening quote or bracket; none of these counts inside home or
/// working directory.
bool has_later_path(Text s, Lookup& paths) {
  DirTexts dirs(s, 0, s.size(), paths);
  for (size_t at = 0; at < s.size(); ++at) {
    const bool listed = (s[at] == U',' || s[at] == U';') && ends_list_item(s, at, s.size());
    if (listed && !dirs.holds(at)) return true;
  }
  for (size_t at = s.find(U':'); at != no_match; at = s.find(U':', at + 1)) {
    const bool ends = at + 1 == s.size() || qn::unicode::is_space(s[at + 1]);
    if (ends && !dirs.holds(at)) return true;
  }
  NextCloser closers(s, s.size(), dirs);
  for (size_t pos = 1; pos < s.size(); ++pos) {
    const bool after_stop = qn::unicode::is_space(s[pos - 1]) || s[pos - 1] == U':';
    if (!after_stop && opener_index(s[pos - 1]) == no_match) continue;
    for (Matcher match : matchers) {
      if (!may_start(match, s, 0, pos, s.size(), dirs)) continue;
      if (after_stop) {
        if (dirs.holds(pos - 1)) break;
        return true;
      }
      if (!closers.opens(0, pos)) break;
      if (match(s, 0, pos, closers.limit_at(0, pos), dirs) != no_match) return true;
    }
  }
  return false;
}

// ---- the text rule ----

/// Whether `s` is an absolute path by the host's rules.
bool is_absolute(Text s) {
  if (handles().posix_paths) return s.starts_with(U'/');
  try {
    return is_true(nb::borrow(handles().path_cls)(make_str(s)).attr("is_absolute")());
  } catch (nb::python_error& error) {
    if (!is_absorbed(error)) throw;
    return false;
  }
}

/// Whether the whole stripped text is to be taken as one path.
bool is_whole_path(Text s, Lookup& paths) {
  const bool network = s.starts_with(U"\\\\") || s.starts_with(U"//");
  return (is_absolute(s) || network) && !has_later_path(s, paths);
}

/// `s` without the white space at either end.
Text stripped_text(Text s) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && qn::unicode::is_space(s[first])) ++first;
  while (last > first && qn::unicode::is_space(s[last - 1])) --last;
  return s.substr(first, last - first);
}

/// The text rule over one call's look-up of home and working directory.
nb::object sanitize_text(nb::handle value, Lookup& paths) {
  const std::u32string text = code_points(value);
  const Text s = text;
  const Text stripped = stripped_text(s);
  if (stripped.empty()) return nb::borrow(value);
  if (const GivenPath* whole = given_whole(stripped, paths.given())) return make_str(whole->form);
  Scanned given = replace_given(s, paths.given());
  if (given.replacements.empty() && is_whole_path(stripped, paths)) {
    nb::object form = paths.form(stripped);
    if (form.is_valid()) return form;
  }
  return replace_embedded_paths(value, s, paths, std::move(given));
}

}  // namespace

// ---- what the archive's module calls ----

TextPaths::TextPaths(const std::vector<GivenPath>* given)
    : lookup_(std::make_unique<Lookup>(given)) {}

TextPaths::~TextPaths() = default;

void load_handles() {
  Handles& h = handles();
  h.path_cls = qn::host::import_attr("pathlib", "Path");
  h.abspath = qn::host::import_attr("os", "path.abspath");
  h.posix_paths = nb::module_::import_("os").attr("path").is(nb::module_::import_("posixpath"));
}

nb::object sanitize_path(nb::handle path) {
  if (path.is_none()) return nb::none();
  if (handles().posix_paths) {
    const std::u32string text = code_points(nb::str(path));
    if (is_windows_absolute(text)) {
      std::u32string form;
      append_windows_form(text, form);
      return make_str(form);
    }
  }
  nb::object resolved;
  try {
    // A file the run could not read either: "--map loop".
    resolved = resolved_or_absolute(path);
  } catch (nb::python_error& error) {
    // A relative path cannot be resolved once the working directory is gone.
    if (!error.matches(PyExc_FileNotFoundError) || cwd_or_none().is_valid()) throw;
    nb::object form = form_without_workdir(path);
    if (!form.is_valid()) throw;
    return form;
  }
  const Directories dirs = look_up_directories(false);
  return form_of(resolved, dirs.homes, dirs.workdirs);
}

std::vector<GivenPath> given_paths_of(nb::handle artifacts, nb::handle paths) {
  const Handles& h = handles();
  nb::list handed;
  if (!artifacts.is_none()) {
    for (const char* key : {"elf_path", "map_path", "linker_path"})
      handed.append(artifacts.attr(key));
  }
  if (!paths.is_none()) {
    for (nb::handle given : paths) handed.append(given);
  }
  std::vector<GivenPath> out;
  for (nb::handle given : handed) {
    if (given.is_none()) continue;
    nb::object path = nb::borrow(h.path_cls)(given);
    nb::object form = or_invalid([&] { return sanitize_path(path); });
    if (!form.is_valid()) continue;
    const std::u32string form_text = code_points(form);
    const std::array<nb::object, 4> texts = {
        PyUnicode_Check(given.ptr()) ? nb::borrow(given) : nb::object(),
        nb::str(path),
        or_invalid([&] { return nb::object(nb::str(nb::borrow(h.abspath)(path))); }),
        or_invalid([&] { return nb::object(nb::str(resolved_or_absolute(path))); }),
    };
    for (const nb::object& text : texts) {
      if (!text.is_valid()) continue;
      std::u32string written = code_points(text);
      if (!names_a_file(written)) continue;
      if (std::ranges::any_of(out, [&](const GivenPath& g) { return g.text == written; })) continue;
      const bool bare = !holds_separator(written);
      std::vector<size_t> borders = borders_of(written);
      out.push_back({std::move(written), form_text, bare, std::move(borders)});
    }
  }
  std::ranges::stable_sort(out, std::ranges::greater{},
                           [](const GivenPath& g) { return g.text.size(); });
  return out;
}

nb::object sanitize_string(nb::handle value, TextPaths& paths) {
  return sanitize_text(value, paths.lookup());
}

nb::object sanitize_string_alone(nb::handle value) {
  Lookup paths;
  return sanitize_text(value, paths);
}

nb::object replace_path_match(nb::handle match) {
  nb::object text = match.attr("group")("path");
  nb::object form = Lookup().form(code_points(text));
  return form.is_valid() ? form : text;
}

bool is_path_key(nb::handle text) {
  const std::u32string s = code_points(text);
  const Text stripped = stripped_text(s);
  return !stripped.empty() && (is_absolute(stripped) || stripped.starts_with(U"//") ||
                               (handles().posix_paths && is_windows_absolute(stripped)));
}

nb::object sanitize_path_text(nb::handle value, TextPaths& paths) {
  Lookup& lookup = paths.lookup();
  const std::u32string text = code_points(value);
  const Text stripped = stripped_text(text);
  if (stripped.empty()) return nb::borrow(value);
  if (const GivenPath* whole = given_whole(stripped, lookup.given())) return make_str(whole->form);
  nb::object form = lookup.form(stripped);
  return form.is_valid() ? form : sanitize_text(value, lookup);
}

}  // namespace quelmark::path_forms

// The forms paths take in the diagnostics archive, decided in path_forms.cpp:
// what the archive's module calls to sanitise one path, a text that holds
// paths, a path field and a mapping key, with the paths the run was handed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quelmark_native.h"

namespace quelmark::path_forms {

/// The three patterns of a path in free text, as host pattern texts: the
/// module exposes them compiled, and the native scan follows them.
extern const char* const windows_pattern_text;
extern const char* const unc_pattern_text;
extern const char* const posix_pattern_text;

/// Looks up the host's path facilities; called once, as the module loads.
void load_handles();

/// A path the run was handed (an input, the configuration, an output): one
/// text it may stand as in a message (as given, made absolute, resolved) and
/// the form its own field takes. Where that text stands whole, it is replaced
/// by the form before anything else looks at the text, so no name of it is
/// cut, whatever it holds.
struct GivenPath {
  std::u32string text;
  std::u32string form;
  bool bare;  // holds no separator: counts only where it is set apart (see `given_starts`)
  std::vector<size_t> borders;  // the search table of `text` (see `borders_of`)
};

/// What the texts of one sanitising call are read against: the paths the run
/// was handed, and home and working directory, looked up at the first path
/// written in free text and kept for the rest of the call.
class TextPaths {
 public:
  /// With the paths the run was handed, sorted longest text first; none for
  /// a text sanitised alone.
  explicit TextPaths(const std::vector<GivenPath>* given = nullptr);
  ~TextPaths();
  TextPaths(const TextPaths&) = delete;
  TextPaths& operator=(const TextPaths&) = delete;

  class Lookup;  // what is looked up and kept; known to path_forms.cpp alone
  Lookup& lookup() { return *lookup_; }

 private:
  std::unique_ptr<Lookup> lookup_;
};

/// Every text each handed path (path objects or texts, None skipped) may stand
/// as, with its form by the path rule, longest text first: the artifact set's
/// three paths, then `paths`. A text two paths share keeps the first one's
/// form. A path whose form cannot be told is left to the text rule.
std::vector<GivenPath> given_paths_of(nb::handle artifacts, nb::handle paths);

/// The path rule: the path resolved on the file system, then home and working
/// directory, each resolved, determined anew.
nb::object sanitize_path(nb::handle path);

/// The text rule: a text as one path, or with the paths inside it rewritten,
/// the handed paths first.
nb::object sanitize_string(nb::handle value, TextPaths& paths);

/// The text rule as one call, with its own look-up of home and working directory.
nb::object sanitize_string_alone(nb::handle value);

/// A path field's text as one path, by the rule for paths written in text, so
/// no comma, quote or white space in a directory's name splits it; the text
/// rule when the path operations fail.
nb::object sanitize_path_text(nb::handle value, TextPaths& paths);

/// The match rule: the form of the match's path, or its text when the path
/// operations fail.
nb::object replace_path_match(nb::handle match);

/// Whether a mapping key names a path ("/opt/boards/a", "C:\boards",
/// "\\server\share"): only such a key is shortened. Group, component and
/// partition names ("vendor/st/hal", "app/slot0") stay exactly as written.
bool is_path_key(nb::handle text);

}  // namespace quelmark::path_forms

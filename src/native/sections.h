// Which output sections the image does not load: debugging data, comments,
// attribute and property tables that GNU ld lists at address 0. Shared by the
// map reader (such sections need no region) and the GNU adapter (which drops
// them), so both draw the line in one place.
#pragma once

#include <string_view>

#include "text.h"

namespace quelmark::sections {

/// Name prefixes of sections not loaded (case-sensitive).
inline constexpr std::string_view non_loaded_prefixes[] = {".debug", ".zdebug", ".stab", ".line",
                                                           ".xt."};

/// Whole names of sections not loaded (case-sensitive).
inline constexpr std::string_view non_loaded_names[] = {".comment",          ".ARM.attributes",
                                                        ".riscv.attributes", ".gnu.attributes",
                                                        ".xtensa.info",      ".GCC.command.line"};

/// Whether a section of this name is not loaded. Char is the unit of the
/// name's code points (or UTF-8 bytes); the names compared are ASCII.
template <class Char>
bool is_non_loaded(std::basic_string_view<Char> name) {
  for (std::string_view prefix : non_loaded_prefixes) {
    if (text::starts_with_ascii(name, prefix)) return true;
  }
  for (std::string_view whole : non_loaded_names) {
    if (name.size() == whole.size() && text::starts_with_ascii(name, whole)) return true;
  }
  return false;
}

}  // namespace quelmark::sections

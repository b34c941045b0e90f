// Clang/LLD builds, normalised as GNU builds are: the GNU adapter builds the
// model, which is then marked clang_lld_compatibility_mode and labelled
// CLANG_LLD where the GNU adapter said GNU (a detected Keil or IAR build keeps
// its label). See compat_adapter.h.

#include "quelmark_native.h"

// Named apart from the other adapters' modes: the binding tells types apart
// by name, across modules.
namespace quelmark::toolchains {

struct ClangLLDMode {
  static constexpr const char* name = "ClangLLDToolchainAdapter";
  static constexpr const char* assumption = "clang_lld_compatibility_mode";
  static constexpr const char* toolchain = "CLANG_LLD";
  static constexpr bool only_over_gnu = true;
};

}  // namespace quelmark::toolchains

NB_MODULE(lld_adapter, m) {
  m.doc() = "ClangLLDToolchainAdapter: the GNU adapter's model in clang_lld_compatibility_mode.";
  quelmark::compat_adapter::Adapter<quelmark::toolchains::ClangLLDMode>::bind(m);
}

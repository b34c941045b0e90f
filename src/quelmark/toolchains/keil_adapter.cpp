// Keil builds, normalised as GNU builds are: the GNU adapter builds the model,
// which is then marked keil_compatibility_mode and labelled KEIL, whatever was
// detected. See compat_adapter.h.

#include "quelmark_native.h"

// Named apart from the other adapters' modes: the binding tells types apart
// by name, across modules.
namespace quelmark::toolchains {

struct KeilMode {
  static constexpr const char* name = "KeilToolchainAdapter";
  static constexpr const char* assumption = "keil_compatibility_mode";
  static constexpr const char* toolchain = "KEIL";
  static constexpr bool only_over_gnu = false;
};

}  // namespace quelmark::toolchains

NB_MODULE(keil_adapter, m) {
  m.doc() = "KeilToolchainAdapter: the GNU adapter's model in keil_compatibility_mode.";
  quelmark::compat_adapter::Adapter<quelmark::toolchains::KeilMode>::bind(m);
}

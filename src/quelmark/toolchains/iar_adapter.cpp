// IAR builds, normalised as GNU builds are: the GNU adapter builds the model,
// which is then marked iar_compatibility_mode and labelled IAR, whatever was
// detected. See compat_adapter.h.

#include "quelmark_native.h"

// Named apart from the other adapters' modes: the binding tells types apart
// by name, across modules.
namespace quelmark::toolchains {

struct IARMode {
  static constexpr const char* name = "IARToolchainAdapter";
  static constexpr const char* assumption = "iar_compatibility_mode";
  static constexpr const char* toolchain = "IAR";
  static constexpr bool only_over_gnu = false;
};

}  // namespace quelmark::toolchains

NB_MODULE(iar_adapter, m) {
  m.doc() = "IARToolchainAdapter: the GNU adapter's model in iar_compatibility_mode.";
  quelmark::compat_adapter::Adapter<quelmark::toolchains::IARMode>::bind(m);
}

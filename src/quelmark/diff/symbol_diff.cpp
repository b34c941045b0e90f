#include "quelmark_native.h"

NB_MODULE(symbol_diff, m) { m.doc() = "placeholder"; }

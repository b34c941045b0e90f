#include "quelmark_native.h"

NB_MODULE(diff_console, m) { m.doc() = "placeholder"; }

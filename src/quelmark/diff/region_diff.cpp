#include "quelmark_native.h"

NB_MODULE(region_diff, m) { m.doc() = "placeholder"; }

#include "quelmark_native.h"

NB_MODULE(suppression_filter, m) { m.doc() = "placeholder"; }

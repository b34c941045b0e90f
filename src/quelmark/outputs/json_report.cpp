#include "quelmark_native.h"

NB_MODULE(json_report, m) { m.doc() = "placeholder"; }

#include "quelmark_native.h"

NB_MODULE(console_report, m) { m.doc() = "placeholder"; }

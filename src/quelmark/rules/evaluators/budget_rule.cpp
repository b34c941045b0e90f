#include "quelmark_native.h"

NB_MODULE(budget_rule, m) { m.doc() = "placeholder"; }

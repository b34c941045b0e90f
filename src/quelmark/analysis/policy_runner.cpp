#include "quelmark_native.h"

NB_MODULE(policy_runner, m) { m.doc() = "placeholder"; }

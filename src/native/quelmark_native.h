// The support library, the one header modules include.
#pragma once

#include "compat_adapter.h"
#include "glob.h"
#include "host.h"
#include "ints.h"
#include "json.h"
#include "line_tokens.h"
#include "order.h"
#include "ranges.h"
#include "reader.h"
#include "record_binding.h"
#include "records.h"
#include "rules.h"
#include "sections.h"
#include "text.h"
#include "unicode.h"
#include "views.h"
#include "walk.h"

// The short names every module uses for the binding library and this project.
namespace nb = nanobind;
namespace qn = quelmark;
namespace rec = quelmark::records;

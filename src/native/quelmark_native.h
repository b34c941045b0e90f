// The support library, the one header modules include.
#pragma once

#include "host.h"
#include "ints.h"
#include "json.h"
#include "order.h"
#include "ranges.h"
#include "reader.h"
#include "record_binding.h"
#include "records.h"
#include "sections.h"
#include "text.h"
#include "unicode.h"

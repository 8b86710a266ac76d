#pragma once
// Umbrella over base's headers, kept while other branches still include it;
// new code includes the specific header it needs.

#include "base/build_config.h"
#include "base/json.h"
#include "base/os.h"
#include "base/result.h"
#include "base/unicode.h"
#include "base/url.h"

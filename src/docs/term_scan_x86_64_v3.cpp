// The term scan for x86-64 level 3 processors. Only the functions of the
// region below take the target: the library's templates they instantiate
// keep the baseline, so that no shared copy of one needs the newer
// instructions.
#ifdef QUORVINEL_TERM_SCAN_LEVELS
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __x86_64__
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "docs/term_scan.h"

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
#define TERM_SCAN_NS x86_64_v3
#define TERM_SCAN_NAME "x86-64-v3"
#define TERM_SCAN_LEVEL 3
#include "docs/term_scan_kernel.inc"
#pragma GCC pop_options
#endif

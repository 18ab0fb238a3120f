// The term scan for any processor of the architecture.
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

#define TERM_SCAN_NS baseline
#define TERM_SCAN_NAME "baseline"
#define TERM_SCAN_LEVEL 1
#include "docs/term_scan_kernel.inc"

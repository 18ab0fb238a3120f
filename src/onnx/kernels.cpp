/*
 * Multiplies a weight matrix by a batch of input rows, and advances an LSTM state by one step from
 * gate sums computed beforehand. Both operations exist in a portable and an AVX2/FMA form;
 * dot_rows and lstm_cell pick one on each call from a shared atomic flag, which starts from the
 * CPU's features and can be changed by use_portable. The matrix product is cut into tiles: at most
 * four input rows, then a group of weight rows, then a block whose dimensions are template
 * constants. The two forms round differently, so their results can differ in the last bits.
 */
#include "onnx/kernels.h"

#include <immintrin.h>

#include <atomic>
#include <cmath>

namespace app::infer::kernels {

namespace {

// ---- portable: eight independent lanes so that the reduction vectorises ----

// R weight rows against T input rows; every (row, input) pair keeps 8 lanes
// of partial sums, which GCC turns into SSE registers on the baseline target.
template <size_t T, size_t R>
void block_portable(const float* W, size_t cols, const float* X, size_t xs, const float* bias, bool relu,
                    float* out, size_t out_T) {
    float acc[R][T][8] = {};
    size_t k = 0;
    for (; k + 8 <= cols; k += 8)
        for (size_t r = 0; r < R; ++r)
            for (size_t t = 0; t < T; ++t)
                for (size_t j = 0; j < 8; ++j) acc[r][t][j] += W[r * cols + k + j] * X[t * xs + k + j];
    for (size_t r = 0; r < R; ++r)
        for (size_t t = 0; t < T; ++t) {
            const float* a = acc[r][t];
            // Adds the lanes in the same order as hsum does in the AVX2 form.
            float s = ((a[0] + a[4]) + (a[1] + a[5])) + ((a[2] + a[6]) + (a[3] + a[7]));
            // k still holds the point where the lanes stopped: with cols = 21 they cover columns 0
            // to 15, and this adds 16 to 20 one by one.
            for (size_t kk = k; kk < cols; ++kk) s += W[r * cols + kk] * X[t * xs + kk];
            if (bias) s += bias[r];
            // A NaN sum fails the comparison, so relu passes it on instead of turning it into 0.
            out[r * out_T + t] = relu && s < 0.0f ? 0.0f : s;
        }
}

template <size_t T, size_t R>
void rows_portable(const float* W, size_t rows, size_t cols, const float* X, size_t xs, const float* bias,
                   bool relu, float* out, size_t out_T) {
    size_t r = 0;
    // A null bias must stay null rather than be offset, because the block takes a non-null pointer
    // to mean that there is one.
    for (; r + R <= rows; r += R)
        block_portable<T, R>(W + r * cols, cols, X, xs, bias ? bias + r : nullptr, relu, out + r * out_T, out_T);
    for (; r < rows; ++r)
        block_portable<T, 1>(W + r * cols, cols, X, xs, bias ? bias + r : nullptr, relu, out + r * out_T, out_T);
}

// Walks the input rows in fours and hands the remainder to a narrower tile. With T = 7, rows 0 to
// 3 go first and case 3 takes 4 to 6. Each tile writes from out + t but still steps by the full T
// between weight rows, so the tiles interleave into one rows by T result.
void dot_rows_portable(const float* W, size_t rows, size_t cols, const float* X, size_t xs, size_t T,
                       const float* bias, bool relu, float* out) {
    size_t t = 0;
    for (; t + 4 <= T; t += 4) rows_portable<4, 4>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T);
    switch (T - t) {
        case 3: rows_portable<3, 1>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T); break;
        case 2: rows_portable<2, 2>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T); break;
        case 1: rows_portable<1, 4>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T); break;
        default: break;
    }
}

// ---- AVX2 / FMA -------------------------------------------------------------

__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
    // Folds the upper four lanes onto the lower four, then pairs, then the last two sums, leaving
    // the total in the lowest lane.
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    __m128 sh = _mm_movehdup_ps(lo);
    __m128 s = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, s);
    s = _mm_add_ss(s, sh);
    return _mm_cvtss_f32(s);
}

// R weight rows against T input rows, the columns split into P interleaved
// parts: R * T * P independent sums keep both FMA units busy, and each weight
// load feeds T FMAs.
template <size_t T, size_t R, size_t P>
__attribute__((target("avx2,fma"))) inline void block_avx2(const float* W, size_t cols, const float* X, size_t xs,
                                                           const float* bias, bool relu, float* out, size_t out_T) {
    __m256 acc[P][R][T];
    for (size_t p = 0; p < P; ++p)
        for (size_t r = 0; r < R; ++r)
            for (size_t t = 0; t < T; ++t) acc[p][r][t] = _mm256_setzero_ps();
    constexpr size_t step = 8 * P;
    // With P = 2 and cols = 29, step is 16 and main is 16; the next loop takes columns 16 to 23
    // and the scalar tail 24 to 28.
    const size_t main = cols - cols % step;
    size_t k = 0;
    for (; k < main; k += step)
        for (size_t p = 0; p < P; ++p) {
            __m256 w[R];
            for (size_t r = 0; r < R; ++r) w[r] = _mm256_loadu_ps(W + r * cols + k + 8 * p);
            for (size_t t = 0; t < T; ++t) {
                const __m256 x = _mm256_loadu_ps(X + t * xs + k + 8 * p);
                for (size_t r = 0; r < R; ++r) acc[p][r][t] = _mm256_fmadd_ps(w[r], x, acc[p][r][t]);
            }
        }
    // Runs at most once when P is 2 and never when P is 1. Its products go into part 0, which the
    // reduction below adds to the others.
    for (; k + 8 <= cols; k += 8) {
        for (size_t t = 0; t < T; ++t) {
            const __m256 x = _mm256_loadu_ps(X + t * xs + k);
            for (size_t r = 0; r < R; ++r)
                acc[0][r][t] = _mm256_fmadd_ps(_mm256_loadu_ps(W + r * cols + k), x, acc[0][r][t]);
        }
    }
    for (size_t r = 0; r < R; ++r)
        for (size_t t = 0; t < T; ++t) {
            __m256 v = acc[0][r][t];
            for (size_t p = 1; p < P; ++p) v = _mm256_add_ps(v, acc[p][r][t]);
            float sum = hsum(v);
            for (size_t kk = k; kk < cols; ++kk) sum += W[r * cols + kk] * X[t * xs + kk];
            if (bias) sum += bias[r];
            if (relu && sum < 0.0f) sum = 0.0f;
            out[r * out_T + t] = sum;
        }
}

template <size_t T, size_t R, size_t P>
__attribute__((target("avx2,fma"))) void rows_avx2(const float* W, size_t rows, size_t cols, const float* X,
                                                   size_t xs, const float* bias, bool relu, float* out,
                                                   size_t out_T) {
    size_t r = 0;
    // Rows that do not fill a group of R go through one at a time: 10 rows with R = 3 make three
    // groups and one single row.
    for (; r + R <= rows; r += R)
        block_avx2<T, R, P>(W + r * cols, cols, X, xs, bias ? bias + r : nullptr, relu, out + r * out_T, out_T);
    for (; r < rows; ++r)
        block_avx2<T, 1, P>(W + r * cols, cols, X, xs, bias ? bias + r : nullptr, relu, out + r * out_T, out_T);
}

__attribute__((target("avx2,fma"))) void dot_rows_avx2(const float* W, size_t rows, size_t cols, const float* X,
                                                       size_t xs, size_t T, const float* bias, bool relu,
                                                       float* out) {
    size_t t = 0;
    // Twelve sums, three weight vectors and one input vector fill exactly the 16 ymm registers; a
    // larger tile would spill to memory.
    for (; t + 4 <= T; t += 4) rows_avx2<4, 3, 1>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T);
    switch (T - t) {
        case 3: rows_avx2<3, 2, 1>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T); break;
        case 2: rows_avx2<2, 2, 2>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T); break;
        case 1: rows_avx2<1, 4, 2>(W, rows, cols, X + t * xs, xs, bias, relu, out + t, T); break;
        default: break;
    }
}

// exp for the gate functions: range reduction to [-ln2/2, ln2/2] and a degree-6
// polynomial, within a few units in the last place of expf over the range used.
__attribute__((target("avx2,fma"))) inline __m256 exp_avx2(__m256 x) {
    // These bounds keep the exponent built below in the normal range: -87 gives n = -126 and a
    // biased exponent of 1, 88 gives n = 127 and 254.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln2 is subtracted in two parts, a short one whose product with n is exact and a small
    // correction, so that r keeps its low bits. For x = 1, n is 1 and r about 0.30685.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    // Adds the leading terms 1 + r last, on top of the small higher-order part.
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^n by writing n + 127 into the float's exponent bits. For x = 1 the polynomial gives
    // about 1.35914, and doubling it gives 2.71828.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

__attribute__((target("avx2,fma"))) inline __m256 sigmoid_avx2(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh(x) = 1 - 2 / (exp(2x) + 1), exact to a few 1e-7 in absolute terms.
__attribute__((target("avx2,fma"))) inline __m256 tanh_avx2(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp_avx2(_mm256_add_ps(x, x));
    return _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
}

// g holds four consecutive runs of H sums: input gate, output gate, forget gate and cell
// candidate, with no activation applied yet. c and h are updated in place, and h is only written,
// so whatever part the old h plays must already be in g.
__attribute__((target("avx2,fma"))) void lstm_cell_avx2(const float* g, size_t H, float* c, float* h) {
    size_t j = 0;
    for (; j + 8 <= H; j += 8) {
        const __m256 i = sigmoid_avx2(_mm256_loadu_ps(g + j));
        const __m256 o = sigmoid_avx2(_mm256_loadu_ps(g + H + j));
        const __m256 f = sigmoid_avx2(_mm256_loadu_ps(g + 2 * H + j));
        const __m256 cand = tanh_avx2(_mm256_loadu_ps(g + 3 * H + j));
        // The old c is read here before the store below replaces it; h is then taken from the new
        // value.
        const __m256 cn = _mm256_fmadd_ps(f, _mm256_loadu_ps(c + j), _mm256_mul_ps(i, cand));
        _mm256_storeu_ps(c + j, cn);
        _mm256_storeu_ps(h + j, _mm256_mul_ps(o, tanh_avx2(cn)));
    }
    // Finishes the last H % 8 cells with the library functions: for H = 20, cells 16 to 19.
    for (; j < H; ++j) {
        const float i = 1.0f / (1.0f + std::exp(-g[j]));
        const float o = 1.0f / (1.0f + std::exp(-g[H + j]));
        const float f = 1.0f / (1.0f + std::exp(-g[2 * H + j]));
        c[j] = f * c[j] + i * std::tanh(g[3 * H + j]);
        h[j] = o * std::tanh(c[j]);
    }
}

// Both features are required, since the vector functions are compiled for the two together. The
// init call comes first because this runs during static initialisation.
bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

std::atomic<bool> g_portable{!cpu_has_avx2()};

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// Writes the product of weight row r and input row t, plus bias[r] if given, to out[r * T + t], so
// out needs rows * T floats. Input rows start x_stride floats apart, which need not equal cols. T
// = 0 writes nothing; cols = 0 leaves just the bias, or 0.
void dot_rows(const float* W, size_t rows, size_t cols, const float* X, size_t x_stride, size_t T,
              const float* bias, bool relu, float* out) {
    if (g_portable.load(std::memory_order_relaxed))
        dot_rows_portable(W, rows, cols, X, x_stride, T, bias, relu, out);
    else
        dot_rows_avx2(W, rows, cols, X, x_stride, T, bias, relu, out);
}

// The relaxed load is enough because the flag guards no other data, and each call reads it once
// and finishes on the path it chose.
void lstm_cell(const float* g, size_t H, float* c, float* h) {
    if (!g_portable.load(std::memory_order_relaxed)) return lstm_cell_avx2(g, H, c, h);
    for (size_t j = 0; j < H; ++j) {
        const float i = sigmoid(g[j]);
        const float o = sigmoid(g[H + j]);
        const float f = sigmoid(g[2 * H + j]);
        const float cand = std::tanh(g[3 * H + j]);
        c[j] = f * c[j] + i * cand;
        h[j] = o * std::tanh(c[j]);
    }
}

const char* active_path() { return g_portable.load() ? "portable" : "avx2"; }

// Passing false asks for AVX2 but checks the CPU again, so a machine without it stays on the
// portable path.
void use_portable(bool portable) { g_portable.store(portable ? true : !cpu_has_avx2()); }

}  // namespace app::infer::kernels

#pragma once
// The hot loops of a plan, on contiguous float32 buffers. Each has a portable
// version written for the compiler's auto-vectoriser and an AVX2/FMA version
// picked at start when the processor has it.
#include <cstddef>

namespace app::infer::kernels {

// out[r * T + t] = bias[r] + dot(W row r, X row t), for r < rows, t < T.
// W rows are `cols` long and contiguous; X row t starts at X + t * x_stride.
// With relu, negative results become 0. bias may be null.
void dot_rows(const float* W, size_t rows, size_t cols, const float* X, size_t x_stride, size_t T,
              const float* bias, bool relu, float* out);

// One LSTM step after the gate sums: gates [4H] in the order i, o, f, c;
// updates c [H] and writes h [H].
void lstm_cell(const float* gates, size_t H, float* c, float* h);

// Which version runs: "avx2" or "portable".
const char* active_path();
// true forces the portable version (for comparisons); false restores the automatic choice.
void use_portable(bool portable);

}  // namespace app::infer::kernels

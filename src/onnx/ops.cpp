/*
 * Runs the operators of an ONNX graph on the CPU, one function per operator. find_op turns an
 * operator name into its kOps entry. Operator functions take an OpCall, fetch tensors through
 * in_at and out_at, check types and shapes, reset the output to its final type and shape, and only
 * then take data pointers and loop. Slice and Transpose reduce to strides for strided_copy, while
 * Reshape, Squeeze and Unsqueeze only work out a shape for copy_as. The check_ functions look at a
 * node alone, with no tensors. Problems come back as a Status or Result that usually carries the
 * node's label.
 */
#include "onnx/ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace app::infer {

namespace {

// Ranks are capped so that shapes, strides and counters fit in fixed arrays on the stack. Code
// that indexes a Dims by dimension has to compare the rank with this limit first, because the
// array itself does not check.
constexpr size_t kMaxRank = 8;
using Dims = std::array<int64_t, kMaxRank>;

// Builds an error that starts with the node's label. The format string is checked at compile time,
// so text from elsewhere, such as a Tensor error, must be passed as an argument to "{}" and not as
// the format itself.
template <class... A>
Status fail(const onnx::NodeProto& node, fmt::format_string<A...> f, A&&... a) {
    return err(node_label(node) + ": " + fmt::format(f, std::forward<A>(a)...));
}

// Null covers two cases alike: the node lists fewer inputs than i + 1, or the slot is there but
// empty. Optional inputs are therefore tested with one null check.
const Tensor* in_at(const OpCall& c, size_t i) { return i < c.in.size() ? c.in[i] : nullptr; }
Tensor* out_at(const OpCall& c, size_t i) { return i < c.out.size() ? c.out[i] : nullptr; }

// Row-major strides of a shape.
Dims strides_of(std::span<const int64_t> shape) {
    // The shape may have at most kMaxRank dimensions. For [2, 3, 4] the loop runs from the back
    // and gives [12, 4, 1]; entries past the rank stay 0.
    Dims s{};
    int64_t acc = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        s[i] = acc;
        acc *= shape[i];
    }
    return s;
}

// Does no range check: with rank 4, axis -1 becomes 3, but -5 becomes -1. Callers reject or clamp
// the result before they index with it.
int64_t normalize_axis(int64_t axis, int64_t rank) { return axis < 0 ? axis + rank : axis; }

// Reads an int64 or int32 tensor as int64 values into `out` (at most kMaxRank * 2 values).
Status read_ints(const OpCall& c, const Tensor& t, std::span<int64_t> out, size_t& n) {
    // The bound comes from the caller's array, so an axes or shape input longer than kMaxRank ends
    // here instead of writing past it. Pad passes an array twice that long, as it needs two values
    // per dimension.
    if (t.size() > out.size()) return fail(c.node, "too many values in an index input");
    n = t.size();
    if (t.type() == ElementType::Int64) {
        std::copy_n(t.data<int64_t>(), n, out.begin());
    } else if (t.type() == ElementType::Int32) {
        for (size_t i = 0; i < n; ++i) out[i] = t.data<int32_t>()[i];
    } else {
        return fail(c.node, "index input must be int64 or int32, not {}", element_type_name(t.type()));
    }
    return {};
}

// Calls f with a typed null pointer for the tensor's element type.
template <class F>
Status dispatch(ElementType t, F&& f) {
    // The pointer carries a type and no data, so f must not read through it; a generic lambda
    // recovers the type with remove_pointer_t. f is compiled for all four types, and each version
    // must return a Status. A new ElementType needs a case here.
    switch (t) {
        case ElementType::Float32: return f(static_cast<float*>(nullptr));
        case ElementType::Int64: return f(static_cast<int64_t*>(nullptr));
        case ElementType::Int32: return f(static_cast<int32_t*>(nullptr));
        // Bool elements are held as one uint8_t each, which is why bool data is read and written
        // as uint8_t throughout.
        case ElementType::Bool: return f(static_cast<uint8_t*>(nullptr));
    }
    return err("unknown element type");
}

// ---- element-wise ---------------------------------------------------------

struct Broadcast {
    std::vector<int64_t> shape;  // only built at set-up; the loop below allocates nothing
};

// Aligns the shapes at their last dimension and treats missing leading dimensions as 1. For [4, 1,
// 3] and [5, 3] the second reads as [1, 5, 3] and the result is [4, 5, 3].
Status broadcast_shape(const OpCall& c, const Tensor& a, const Tensor& b, Dims& out, size_t& rank) {
    rank = std::max(a.rank(), b.rank());
    if (rank > kMaxRank) return fail(c.node, "rank {} is more than {}", rank, kMaxRank);
    for (size_t i = 0; i < rank; ++i) {
        int64_t da = i < rank - a.rank() ? 1 : a.shape()[i - (rank - a.rank())];
        int64_t db = i < rank - b.rank() ? 1 : b.shape()[i - (rank - b.rank())];
        if (da != db && da != 1 && db != 1) return fail(c.node, "shapes do not broadcast");
        // Taking db when da is 1 also handles empty tensors: 1 against 0 gives 0, not 1.
        out[i] = (da == 1) ? db : da;
    }
    return {};
}

// A, B and R are the storage types of the inputs and the output, and f maps one pair of elements
// to one result. R must be the storage type of ot, since the output is reset to ot and then
// written as R. Three flat loops take the common shapes and the last one takes the rest.
template <class A, class B, class R, class F>
Status binary_loop(const OpCall& c, const Tensor& a, const Tensor& b, Tensor& o, ElementType ot, F f) {
    Dims shape{};
    size_t rank = 0;
    if (auto st = broadcast_shape(c, a, b, shape, rank); !st) return st;
    if (auto st = o.reset(ot, std::span<const int64_t>(shape.data(), rank)); !st) return st;
    const A* pa = a.data<A>();
    const B* pb = b.data<B>();
    R* po = o.data<R>();
    const size_t n = o.size();
    // An input with as many elements as the output can differ from its shape only by leading 1s,
    // so the same flat index fits both. When n is 0 no loop does any work, whichever branch is
    // taken.
    if (a.size() == n && b.size() == n) {
        for (size_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
        return {};
    }
    // One-element inputs of any rank, such as [] or [1, 1], are read once before the loop, which
    // leaves a simple loop over a single array.
    if (b.size() == 1 && a.size() == n) {
        const B v = pb[0];
        for (size_t i = 0; i < n; ++i) po[i] = f(pa[i], v);
        return {};
    }
    if (a.size() == 1 && b.size() == n) {
        const A v = pa[0];
        for (size_t i = 0; i < n; ++i) po[i] = f(v, pb[i]);
        return {};
    }
    // General broadcast: strides of 0 along broadcast dimensions.
    Dims sa{}, sb{};
    {
        Dims fa = strides_of(a.shape()), fb = strides_of(b.shape());
        for (size_t i = 0; i < rank; ++i) {
            // Position of output dimension i within a's own shape. It is negative for the leading
            // dimensions that a lacks, and those get stride 0, as do dimensions of size 1, so the
            // same element is read again.
            int64_t ia = int64_t(i) - int64_t(rank - a.rank());
            int64_t ib = int64_t(i) - int64_t(rank - b.rank());
            sa[i] = (ia < 0 || a.shape()[ia] == 1) ? 0 : fa[ia];
            sb[i] = (ib < 0 || b.shape()[ib] == 1) ? 0 : fb[ib];
        }
    }
    // Counts through the output like an odometer while oa and ob follow in the inputs. With a [2,
    // 1] and b [3], the strides are sa = [1, 0] and sb = [0, 1], and the pairs read are (0,0),
    // (0,1), (0,2), (1,0), (1,1), (1,2).
    Dims idx{};
    int64_t oa = 0, ob = 0;
    for (size_t i = 0; i < n; ++i) {
        po[i] = f(pa[oa], pb[ob]);
        for (size_t d = rank; d-- > 0;) {
            ++idx[d];
            oa += sa[d];
            ob += sb[d];
            if (idx[d] < shape[d]) break;
            // At this point idx[d] equals shape[d], so the product is exactly what this dimension
            // has added since it was last 0. Taking it off puts the offset back at the start
            // before the next outer dimension steps.
            oa -= sa[d] * idx[d];
            ob -= sb[d] * idx[d];
            idx[d] = 0;
        }
    }
    return {};
}

// f is a generic lambda that gets compiled for float, int64_t and int32_t. Both inputs must share
// one type, which is also the output's type; nothing is promoted, and bool is refused.
template <class F>
Status arithmetic(const OpCall& c, F f) {
    const Tensor* a = in_at(c, 0);
    const Tensor* b = in_at(c, 1);
    Tensor* o = out_at(c, 0);
    if (!a || !b || !o) return fail(c.node, "needs two inputs and an output");
    if (a->type() != b->type()) return fail(c.node, "inputs of different element types");
    switch (a->type()) {
        case ElementType::Float32: return binary_loop<float, float, float>(c, *a, *b, *o, a->type(), f);
        case ElementType::Int64: return binary_loop<int64_t, int64_t, int64_t>(c, *a, *b, *o, a->type(), f);
        case ElementType::Int32: return binary_loop<int32_t, int32_t, int32_t>(c, *a, *b, *o, a->type(), f);
        default: return fail(c.node, "element type {} is not supported", element_type_name(a->type()));
    }
}

Status op_add(const OpCall& c) {
    return arithmetic(c, [](auto x, auto y) { return x + y; });
}
Status op_sub(const OpCall& c) {
    return arithmetic(c, [](auto x, auto y) { return x - y; });
}
Status op_mul(const OpCall& c) {
    return arithmetic(c, [](auto x, auto y) { return x * y; });
}
Status op_div(const OpCall& c) {
    const Tensor* b = in_at(c, 1);
    // Only b is looked at here because arithmetic then insists that a has the same type. A missing
    // b falls through to the last line, where arithmetic reports it.
    if (b && b->type() != ElementType::Float32) {
        // An integer division by zero would stop the process on common processors, so it yields 0
        // here. Float division keeps the usual infinity or NaN.
        return arithmetic(c, [](auto x, auto y) -> decltype(x) { return y == 0 ? 0 : x / y; });
    }
    return arithmetic(c, [](auto x, auto y) { return x / y; });
}

Status op_pow(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    const Tensor* b = in_at(c, 1);
    Tensor* o = out_at(c, 0);
    if (!a || !b || !o) return fail(c.node, "needs two inputs and an output");
    if (a->type() != ElementType::Float32) return fail(c.node, "base must be float32");
    // Only the base has to be float32; integer exponents are converted to float first. Squares and
    // first powers skip std::pow, which costs far more than one multiplication.
    auto p = [](float x, auto y) {
        const float e = static_cast<float>(y);
        if (e == 2.0f) return x * x;
        if (e == 1.0f) return x;
        return std::pow(x, e);
    };
    switch (b->type()) {
        case ElementType::Float32: return binary_loop<float, float, float>(c, *a, *b, *o, a->type(), p);
        case ElementType::Int64: return binary_loop<float, int64_t, float>(c, *a, *b, *o, a->type(), p);
        case ElementType::Int32: return binary_loop<float, int32_t, float>(c, *a, *b, *o, a->type(), p);
        default: return fail(c.node, "exponent type {} is not supported", element_type_name(b->type()));
    }
}

Status op_equal(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    const Tensor* b = in_at(c, 1);
    Tensor* o = out_at(c, 0);
    if (!a || !b || !o) return fail(c.node, "needs two inputs and an output");
    if (a->type() != b->type()) return fail(c.node, "inputs of different element types");
    // Going through dispatch rather than arithmetic lets bool inputs be compared too. Float
    // elements use plain ==, so NaN is not equal to NaN.
    return dispatch(a->type(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return binary_loop<T, T, uint8_t>(c, *a, *b, *o, ElementType::Bool,
                                          [](T x, T y) { return uint8_t(x == y); });
    });
}

// Applies f to each element of a float32 tensor, with the shape carried over. The activation
// functions and Sqrt differ only in the lambda they hand in.
template <class F>
Status unary_float(const OpCall& c, F f) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    if (a->type() != ElementType::Float32) return fail(c.node, "input must be float32");
    if (auto st = o->reset(ElementType::Float32, a->shape()); !st) return st;
    const float* x = a->data<float>();
    float* y = o->data<float>();
    for (size_t i = 0, n = a->size(); i < n; ++i) y[i] = f(x[i]);
    return {};
}

Status op_relu(const OpCall& c) {
    // The comparison is false for NaN, so a NaN input comes out as 0 and is not passed on.
    return unary_float(c, [](float x) { return x > 0.0f ? x : 0.0f; });
}
Status op_sigmoid(const OpCall& c) {
    // For a very negative x the exponential becomes infinity and the quotient 0, so the result
    // stays within 0 to 1 and does not turn into NaN.
    return unary_float(c, [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
}
Status op_tanh(const OpCall& c) {
    return unary_float(c, [](float x) { return std::tanh(x); });
}
Status op_sqrt(const OpCall& c) {
    return unary_float(c, [](float x) { return std::sqrt(x); });
}

Status op_not(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    if (a->type() != ElementType::Bool) return fail(c.node, "input must be bool");
    if (auto st = o->reset(ElementType::Bool, a->shape()); !st) return st;
    for (size_t i = 0; i < a->size(); ++i) o->data<uint8_t>()[i] = !a->data<uint8_t>()[i];
    return {};
}

// ---- data movement --------------------------------------------------------

Status copy_as(const Tensor& from, Tensor& to, std::span<const int64_t> shape) {
    if (&from == &to) return {};
    if (auto st = to.reset(from.type(), shape); !st) return st;
    // Compared after the reset, when the new shape's element count is known. The type is
    // unchanged, so equal byte sizes mean equal counts. The message has no node label, as this
    // helper is not given the node.
    if (from.byte_size() != to.byte_size()) return err("element count changes");
    if (from.byte_size()) std::memcpy(to.raw(), from.raw(), from.byte_size());
    return {};
}

Status op_identity(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a) return fail(c.node, "needs an input");
    // An output nobody asked for is not an error; there is simply nothing to do.
    if (!o) return {};
    return copy_as(*a, *o, a->shape());
}

Status op_cast(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    // A missing "to" reads as 0, which is ONNX's undefined type, so it is refused here like any
    // other unsupported target.
    auto to = element_type_from_onnx(int32_t(attr_int(c.node, "to", 0)));
    if (!to) return fail(c.node, "target type is not supported");
    if (*to == a->type()) return copy_as(*a, *o, a->shape());
    if (auto st = o->reset(*to, a->shape()); !st) return st;
    // Two nested dispatches pick the source and then the target type, so the loop below is
    // compiled once for each pair and the type is not tested per element.
    return dispatch(a->type(), [&](auto* from_tag) {
        using F = std::remove_pointer_t<decltype(from_tag)>;
        return dispatch(*to, [&](auto* to_tag) {
            using T = std::remove_pointer_t<decltype(to_tag)>;
            const F* x = a->data<F>();
            T* y = o->data<T>();
            for (size_t i = 0, n = a->size(); i < n; ++i) {
                if constexpr (std::is_same_v<T, uint8_t>) {
                    // Bool is settled first because it shares uint8_t storage: a plain conversion
                    // would turn 0.5 into 0 and 256 into 0, while the test against zero gives 1
                    // for both. NaN also gives 1.
                    y[i] = x[i] != F(0);
                } else if constexpr (std::is_floating_point_v<F> && !std::is_floating_point_v<T>) {
                    // Out of range or NaN has no defined result; keep it from being undefined here.
                    const double v = double(x[i]);
                    // The upper comparison must be strict. The int64 maximum is not exact as a
                    // double and rounds up to 2^63, which does not fit in int64, so a value equal
                    // to that bound must not reach the conversion.
                    y[i] = std::isfinite(v) && v > double(std::numeric_limits<T>::min()) &&
                                   v < double(std::numeric_limits<T>::max())
                               ? T(v)
                               : T(0);
                } else {
                    y[i] = T(x[i]);
                }
            }
            return Status{};
        });
    });
}

Status op_shape(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    const int64_t r = int64_t(a->rank());
    // Negative start and end count from the back, and anything still outside is clamped rather
    // than refused. For shape [2, 3, 5] with start -2 and no end, start becomes 1, end is 3 and
    // the output is [3, 5].
    int64_t start = std::clamp(normalize_axis(attr_int(c.node, "start", 0), r), int64_t(0), r);
    int64_t end = std::clamp(normalize_axis(attr_int(c.node, "end", r), r), int64_t(0), r);
    // An end before start gives an empty output instead of a negative length.
    const int64_t n = std::max<int64_t>(0, end - start);
    const int64_t dims[1] = {n};
    if (auto st = o->reset(ElementType::Int64, dims); !st) return st;
    for (int64_t i = 0; i < n; ++i) o->data<int64_t>()[i] = a->shape()[start + i];
    return {};
}

Status op_size(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    // An empty shape makes a scalar, which holds one element, so index 0 below exists.
    if (auto st = o->reset(ElementType::Int64, {}); !st) return st;
    o->data<int64_t>()[0] = int64_t(a->size());
    return {};
}

Status op_constant(const OpCall& c) {
    Tensor* o = out_at(c, 0);
    if (!o) return {};
    // Uses the first attribute with a known name and ignores the others. The singular forms make
    // scalars and the plural ones make one-dimensional tensors; only "value" brings its own type
    // and shape.
    for (const auto& a : c.node.attribute()) {
        if (a.name() == "value") {
            auto t = tensor_from_proto(a.t());
            if (!t) return fail(c.node, "{}", t.error());
            *o = std::move(*t);
            return {};
        }
        if (a.name() == "value_float") {
            *o = Tensor::scalar_f32(a.f());
            return {};
        }
        if (a.name() == "value_int") {
            *o = Tensor::scalar_i64(a.i());
            return {};
        }
        if (a.name() == "value_floats") {
            *o = Tensor::from_f32({a.floats_size()}, std::span<const float>(a.floats().data(), a.floats_size()));
            return {};
        }
        if (a.name() == "value_ints") {
            *o = Tensor::from_i64({a.ints_size()}, std::span<const int64_t>(a.ints().data(), a.ints_size()));
            return {};
        }
    }
    return fail(c.node, "has no value");
}

Status op_constant_of_shape(const OpCall& c) {
    const Tensor* s = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!s || !o) return fail(c.node, "needs an input and an output");
    std::array<int64_t, kMaxRank> dims{};
    size_t n = 0;
    if (auto st = read_ints(c, *s, dims, n); !st) return st;
    // Without a "value" attribute the result is filled with float32 zeros. With one, its type also
    // sets the output's type.
    Tensor value = Tensor::scalar_f32(0.0f);
    if (const auto* a = find_attr(c.node, "value")) {
        auto t = tensor_from_proto(a->t());
        if (!t) return fail(c.node, "{}", t.error());
        // The fill loop copies one element's bytes to each position, so a value without exactly
        // one element has no meaning here.
        if (t->size() != 1) return fail(c.node, "value must hold one element");
        value = std::move(*t);
    }
    if (auto st = o->reset(value.type(), std::span<const int64_t>(dims.data(), n)); !st) return st;
    const size_t es = element_size(value.type());
    for (size_t i = 0; i < o->size(); ++i) std::memcpy(o->raw() + i * es, value.raw(), es);
    return {};
}

Status op_reshape(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    const Tensor* s = in_at(c, 1);
    Tensor* o = out_at(c, 0);
    if (!a || !s || !o) return fail(c.node, "needs two inputs and an output");
    std::array<int64_t, kMaxRank> dims{};
    size_t n = 0;
    if (auto st = read_ints(c, *s, dims, n); !st) return st;
    const bool allowzero = attr_int(c.node, "allowzero", 0) != 0;
    int64_t known = 1;
    int infer = -1;
    for (size_t i = 0; i < n; ++i) {
        // A 0 in the target shape means the input's dimension at the same position, unless
        // allowzero is set, when it is a real dimension of size 0.
        if (dims[i] == 0 && !allowzero) {
            if (i >= a->rank()) return fail(c.node, "copies a dimension the input lacks");
            dims[i] = a->shape()[i];
        }
        if (dims[i] == -1) {
            if (infer >= 0) return fail(c.node, "more than one inferred dimension");
            infer = int(i);
        } else if (dims[i] < 0) {
            return fail(c.node, "negative dimension");
        } else {
            known *= dims[i];
        }
    }
    // The -1 dimension takes what the known ones leave. For 24 elements and a target of [2, -1,
    // 3], known is 6 and the result is [2, 4, 3]. When known is 0 any size would fit, so nothing
    // can be inferred, and testing that first also avoids a division by zero.
    if (infer >= 0) {
        if (known == 0 || int64_t(a->size()) % known != 0) return fail(c.node, "cannot infer a dimension");
        dims[infer] = int64_t(a->size()) / known;
        known *= dims[infer];
    }
    // Also covers shapes without a -1. Doing this before copy_as gives an error that names the
    // node and leaves the output as it was.
    if (known != int64_t(a->size())) return fail(c.node, "element count changes");
    return copy_as(*a, *o, std::span<const int64_t>(dims.data(), n));
}

// Axes may come as an input tensor or as an attribute, and the input wins when both are present.
// With neither, n is 0 and each caller decides what that means. Values are returned as given, so
// negative ones still need normalize_axis.
Status axes_of(const OpCall& c, size_t input, std::array<int64_t, kMaxRank>& axes, size_t& n) {
    n = 0;
    if (const Tensor* t = in_at(c, input)) return read_ints(c, *t, axes, n);
    if (const auto* a = find_attr(c.node, "axes")) {
        if (size_t(a->ints_size()) > kMaxRank) return fail(c.node, "too many axes");
        for (int i = 0; i < a->ints_size(); ++i) axes[n++] = a->ints(i);
    }
    return {};
}

Status op_squeeze(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    std::array<int64_t, kMaxRank> axes{};
    size_t na = 0;
    if (auto st = axes_of(c, 1, axes, na); !st) return st;
    const int64_t r = int64_t(a->rank());
    std::array<bool, kMaxRank> drop{};
    if (r > int64_t(kMaxRank)) return fail(c.node, "rank too large");
    // With no axes, each dimension of size 1 goes: [1, 3, 1] becomes [3]. An axes input that is
    // present but empty is treated in the same way.
    if (na == 0) {
        for (int64_t i = 0; i < r; ++i) drop[i] = a->shape()[i] == 1;
    }
    for (size_t i = 0; i < na; ++i) {
        int64_t ax = normalize_axis(axes[i], r);
        if (ax < 0 || ax >= r) return fail(c.node, "axis {} out of range", axes[i]);
        if (a->shape()[ax] != 1) return fail(c.node, "cannot squeeze a dimension of {}", a->shape()[ax]);
        // Setting a flag makes repeated axes harmless, and the order in which axes are listed does
        // not matter.
        drop[ax] = true;
    }
    std::array<int64_t, kMaxRank> dims{};
    size_t n = 0;
    for (int64_t i = 0; i < r; ++i)
        if (!drop[i]) dims[n++] = a->shape()[i];
    return copy_as(*a, *o, std::span<const int64_t>(dims.data(), n));
}

Status op_unsqueeze(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    std::array<int64_t, kMaxRank> axes{};
    size_t na = 0;
    if (auto st = axes_of(c, 1, axes, na); !st) return st;
    // Axes refer to positions in the output, so they are normalized against the larger rank. For
    // [3, 4] with axes 0 and -1, r is 4, the new positions are 0 and 3, and the output is [1, 3,
    // 4, 1].
    const int64_t r = int64_t(a->rank() + na);
    if (r > int64_t(kMaxRank)) return fail(c.node, "rank too large");
    std::array<bool, kMaxRank> added{};
    for (size_t i = 0; i < na; ++i) {
        int64_t ax = normalize_axis(axes[i], r);
        // Repeats must be refused: r counts each listed axis, so a duplicate would leave more
        // unmarked positions than the input has dimensions, and src would run past its shape.
        if (ax < 0 || ax >= r || added[ax]) return fail(c.node, "axis {} out of range or repeated", axes[i]);
        added[ax] = true;
    }
    std::array<int64_t, kMaxRank> dims{};
    size_t src = 0;
    for (int64_t i = 0; i < r; ++i) dims[i] = added[i] ? 1 : a->shape()[src++];
    return copy_as(*a, *o, std::span<const int64_t>(dims.data(), r));
}

// Copies a strided view of `a`: out[i] = a[base + sum idx[d] * step[d]].
// Rows along the last dimension are copied whole when they are contiguous.
Status strided_copy(const Tensor& a, Tensor& o, std::span<const int64_t> out_shape, int64_t base,
                    const Dims& step) {
    // Steps and base count elements, not bytes, and may be negative or 0 as long as each position
    // visited lies inside a. The caller guarantees that; there is no bounds check below.
    if (auto st = o.reset(a.type(), out_shape); !st) return st;
    const size_t es = element_size(a.type());
    const size_t rank = out_shape.size();
    const size_t n = o.size();
    // Returning here protects the division by row further down, and also means base is not used
    // for an empty view, where it may point past the data.
    if (n == 0) return {};
    if (rank == 0) {
        std::memcpy(o.raw(), a.raw() + base * es, es);
        return {};
    }
    const int64_t row = out_shape[rank - 1];
    const int64_t inner = step[rank - 1];
    const size_t rows = n / size_t(row);
    Dims idx{};
    int64_t off = base;
    uint8_t* dst = o.raw();
    const uint8_t* src = a.raw();
    for (size_t r = 0; r < rows; ++r) {
        // Three ways to copy a row: in one piece when elements are adjacent, as 32-bit words for
        // the four-byte types float32 and int32, and element by element for bool and int64. The
        // bits move unchanged, so a float can travel as uint32_t.
        if (inner == 1) {
            std::memcpy(dst, src + off * es, size_t(row) * es);
        } else if (es == 4) {
            const uint32_t* s32 = reinterpret_cast<const uint32_t*>(src) + off;
            uint32_t* d32 = reinterpret_cast<uint32_t*>(dst);
            for (int64_t j = 0; j < row; ++j) d32[j] = s32[j * inner];
        } else {
            for (int64_t j = 0; j < row; ++j) std::memcpy(dst + j * es, src + (off + j * inner) * es, es);
        }
        dst += size_t(row) * es;
        // Steps the outer dimensions only, since the row loop has used up the last one. For rank 1
        // the loop body does not run, and there is a single row.
        for (size_t d = rank - 1; d-- > 0;) {
            ++idx[d];
            off += step[d];
            if (idx[d] < out_shape[d]) break;
            off -= step[d] * idx[d];
            idx[d] = 0;
        }
    }
    return {};
}

Status op_slice(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o || !in_at(c, 1) || !in_at(c, 2)) return fail(c.node, "needs data, starts and ends");
    const int64_t r = int64_t(a->rank());
    if (r > int64_t(kMaxRank)) return fail(c.node, "rank too large");
    std::array<int64_t, kMaxRank> starts{}, ends{}, axes{}, steps{};
    size_t ns = 0, ne = 0, nax = 0, nst = 0;
    if (auto st = read_ints(c, *in_at(c, 1), starts, ns); !st) return st;
    if (auto st = read_ints(c, *in_at(c, 2), ends, ne); !st) return st;
    if (ns != ne) return fail(c.node, "starts and ends differ in length");
    // Without axes, the starts apply to the first dimensions in order; without steps, each step is
    // 1. Dimensions that no axis names keep their full range through the defaults set below.
    if (const Tensor* t = in_at(c, 3)) {
        if (auto st = read_ints(c, *t, axes, nax); !st) return st;
        if (nax != ns) return fail(c.node, "axes differ in length");
    } else {
        nax = ns;
        for (size_t i = 0; i < ns; ++i) axes[i] = int64_t(i);
    }
    if (const Tensor* t = in_at(c, 4)) {
        if (auto st = read_ints(c, *t, steps, nst); !st) return st;
        if (nst != ns) return fail(c.node, "steps differ in length");
    } else {
        for (size_t i = 0; i < ns; ++i) steps[i] = 1;
    }
    Dims begin{}, step{}, dims{};
    for (int64_t d = 0; d < r; ++d) {
        begin[d] = 0;
        step[d] = 1;
        dims[d] = a->shape()[d];
    }
    for (size_t i = 0; i < ns; ++i) {
        const int64_t ax = normalize_axis(axes[i], r);
        if (ax < 0 || ax >= r) return fail(c.node, "axis {} out of range", axes[i]);
        const int64_t dim = a->shape()[ax];
        const int64_t s = steps[i];
        // The smallest int64 is refused because -s further down would overflow.
        if (s == 0 || s == std::numeric_limits<int64_t>::min()) return fail(c.node, "step of {}", s);
        // Clamp first: starts and ends may be the int64 extremes.
        int64_t b = std::clamp<int64_t>(starts[i], -dim - 1, dim + 1);
        // Clamping to one past either end keeps the later additions from overflowing, yet a value
        // that was out of range stays recognisably so: with dim 5, the smallest int64 becomes -6
        // and then -1, which is still before the first element.
        int64_t e = std::clamp<int64_t>(ends[i], -dim - 1, dim + 1);
        b = b < 0 ? b + dim : b;
        e = e < 0 ? e + dim : e;
        if (s > 0) {
            b = std::clamp<int64_t>(b, 0, dim);
            e = std::clamp<int64_t>(e, 0, dim);
            // Rounds up the number of steps that fit. For start 1, end 8 and step 3 it is (8 - 1 -
            // 1) / 3 + 1 = 3, which are elements 1, 4 and 7.
            dims[ax] = e > b ? (e - b - 1) / s + 1 : 0;
        } else {
            b = std::clamp<int64_t>(b, 0, dim - 1);
            // A backward slice stops before e, so e must be able to reach -1 or element 0 could
            // not be included. With dim 5, start -1, the smallest int64 as end and step -2, b is 4
            // and e is -1, which gives (4 + 1 - 1) / 2 + 1 = 3 elements: 4, 2 and 0.
            e = std::clamp<int64_t>(e, -1, dim - 1);
            dims[ax] = b > e ? (b - e - 1) / (-s) + 1 : 0;
        }
        begin[ax] = b;
        step[ax] = s;
    }
    const Dims st = strides_of(a->shape());
    int64_t base = 0;
    Dims walk{};
    for (int64_t d = 0; d < r; ++d) {
        // The start positions add up to one offset, and each step is multiplied by its dimension's
        // stride. A negative step becomes a negative walk, so strided_copy needs no special case
        // for it.
        base += begin[d] * st[d];
        walk[d] = step[d] * st[d];
    }
    return strided_copy(*a, *o, std::span<const int64_t>(dims.data(), r), base, walk);
}

Status op_transpose(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    const int64_t r = int64_t(a->rank());
    if (r > int64_t(kMaxRank)) return fail(c.node, "rank too large");
    Dims perm{};
    const auto* pa = find_attr(c.node, "perm");
    if (pa) {
        if (pa->ints_size() != r) return fail(c.node, "perm has the wrong length");
        std::array<bool, kMaxRank> seen{};
        for (int64_t i = 0; i < r; ++i) {
            perm[i] = pa->ints(int(i));
            // The range test has to come before seen is indexed. Length, range and no repeats
            // together make perm a true permutation, so each input dimension is used exactly once.
            if (perm[i] < 0 || perm[i] >= r || seen[perm[i]]) return fail(c.node, "perm is not a permutation");
            seen[perm[i]] = true;
        }
    } else {
        // Without perm, the order of the dimensions is reversed.
        for (int64_t i = 0; i < r; ++i) perm[i] = r - 1 - i;
    }
    const Dims st = strides_of(a->shape());
    Dims dims{}, walk{};
    for (int64_t i = 0; i < r; ++i) {
        // Transposing only reorders sizes and strides. Shape [2, 3, 4] has strides [12, 4, 1];
        // with perm [2, 0, 1] the output is [4, 2, 3] and the walk is [1, 12, 4].
        dims[i] = a->shape()[perm[i]];
        walk[i] = st[perm[i]];
    }
    return strided_copy(*a, *o, std::span<const int64_t>(dims.data(), r), 0, walk);
}

Status op_gather(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    const Tensor* ind = in_at(c, 1);
    Tensor* o = out_at(c, 0);
    if (!a || !ind || !o) return fail(c.node, "needs data, indices and an output");
    const int64_t r = int64_t(a->rank());
    const int64_t axis = normalize_axis(attr_int(c.node, "axis", 0), r);
    if (axis < 0 || axis >= r) return fail(c.node, "axis out of range");
    if (ind->type() != ElementType::Int64 && ind->type() != ElementType::Int32)
        return fail(c.node, "indices must be int64 or int32");
    // The gathered axis is replaced by the whole shape of the indices. A scalar index therefore
    // removes the axis, and indices of shape [2, 3] turn it into two dimensions.
    const size_t out_rank = size_t(r) - 1 + ind->rank();
    if (out_rank > kMaxRank) return fail(c.node, "rank too large");
    Dims dims{};
    size_t k = 0;
    for (int64_t i = 0; i < axis; ++i) dims[k++] = a->shape()[i];
    for (int64_t d : ind->shape()) dims[k++] = d;
    for (int64_t i = axis + 1; i < r; ++i) dims[k++] = a->shape()[i];
    if (auto st = o->reset(a->type(), std::span<const int64_t>(dims.data(), out_rank)); !st) return st;
    // Data is treated as outer blocks of dim chunks, each chunk being the inner elements that one
    // index selects. For [2, 5, 3] on axis 1 with four indices, outer is 2 and inner 3; for q = 1,
    // j = 3 and index 2, chunk 1 * 5 + 2 = 7 goes to place 1 * 4 + 3 = 7.
    int64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= a->shape()[i];
    for (int64_t i = axis + 1; i < r; ++i) inner *= a->shape()[i];
    const int64_t dim = a->shape()[axis];
    const size_t es = element_size(a->type());
    const size_t chunk = size_t(inner) * es;
    const size_t ni = ind->size();
    for (int64_t q = 0; q < outer; ++q) {
        for (size_t j = 0; j < ni; ++j) {
            int64_t ix = ind->type() == ElementType::Int64 ? ind->data<int64_t>()[j] : ind->data<int32_t>()[j];
            if (ix < 0) ix += dim;
            // Negative indices count from the end once dim has been added. A bad index is found
            // during the copy, after the output was reset and perhaps partly filled, so its
            // contents mean nothing after an error.
            if (ix < 0 || ix >= dim) return fail(c.node, "index {} out of range", ix);
            std::memcpy(o->raw() + (size_t(q) * ni + j) * chunk, a->raw() + (size_t(q * dim + ix)) * chunk, chunk);
        }
    }
    return {};
}

Status op_concat(const OpCall& c) {
    Tensor* o = out_at(c, 0);
    if (!o || c.in.empty()) return fail(c.node, "needs inputs and an output");
    // The first input that is present sets the type, the rank and the sizes off the axis, and the
    // others are compared with it. Empty slots are skipped here and in both loops below, which
    // must agree or the parts would not fill the output.
    const Tensor* first = nullptr;
    for (const Tensor* t : c.in)
        if (t) {
            first = t;
            break;
        }
    if (!first) return fail(c.node, "needs inputs");
    const int64_t r = int64_t(first->rank());
    if (r > int64_t(kMaxRank)) return fail(c.node, "rank too large");
    const int64_t axis = normalize_axis(attr_int(c.node, "axis", 0), r);
    if (axis < 0 || axis >= r) return fail(c.node, "axis out of range");
    Dims dims{};
    for (int64_t i = 0; i < r; ++i) dims[i] = first->shape()[i];
    // Starts at 0 because the loop adds up all inputs, the first one included. A scalar does not
    // get this far: its rank of 0 leaves no valid axis.
    dims[axis] = 0;
    for (const Tensor* t : c.in) {
        if (!t) continue;
        if (t->type() != first->type() || int64_t(t->rank()) != r)
            return fail(c.node, "inputs differ in type or rank");
        for (int64_t i = 0; i < r; ++i)
            if (i != axis && t->shape()[i] != first->shape()[i]) return fail(c.node, "inputs differ in shape");
        dims[axis] += t->shape()[axis];
    }
    if (auto st = o->reset(first->type(), std::span<const int64_t>(dims.data(), r)); !st) return st;
    int64_t outer = 1, inner = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= dims[i];
    for (int64_t i = axis + 1; i < r; ++i) inner *= dims[i];
    const size_t es = element_size(first->type());
    size_t at = 0;
    // Bytes of one output block along the axis and everything inside it. Joining [2, 3] and [2, 1]
    // on axis 1 gives rows of four elements: the first input fills three at offset 0 of each row,
    // and the second fills one at offset 3.
    const size_t row = size_t(dims[axis] * inner) * es;
    for (const Tensor* t : c.in) {
        if (!t) continue;
        const size_t part = size_t(t->shape()[axis] * inner) * es;
        for (int64_t q = 0; q < outer; ++q) std::memcpy(o->raw() + q * row + at, t->raw() + q * part, part);
        at += part;
    }
    return {};
}

Status op_pad(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    const Tensor* p = in_at(c, 1);
    Tensor* o = out_at(c, 0);
    if (!a || !p || !o) return fail(c.node, "needs data, pads and an output");
    if (in_at(c, 3)) return fail(c.node, "the axes input is not supported");
    const int64_t r = int64_t(a->rank());
    if (r > int64_t(kMaxRank)) return fail(c.node, "rank too large");
    std::array<int64_t, 2 * kMaxRank> pads{};
    size_t np = 0;
    if (auto st = read_ints(c, *p, pads, np); !st) return st;
    // The first r values are the padding before each dimension and the next r the padding after
    // it, so dimension d uses pads[d] and pads[d + r].
    if (int64_t(np) != 2 * r) return fail(c.node, "pads must hold {} values", 2 * r);
    std::string_view mode = "constant";
    if (const auto* m = find_attr(c.node, "mode")) mode = m->s();
    Dims dims{};
    for (int64_t d = 0; d < r; ++d) {
        dims[d] = a->shape()[d] + pads[d] + pads[d + r];
        if (dims[d] < 0) return fail(c.node, "pads remove more than the input holds");
        if (pads[d] < 0 || pads[d + r] < 0) return fail(c.node, "negative pads are not supported");
        // Reflection does not repeat the border element, so a dimension of 4 can supply at most 3
        // values per side. This limit keeps the mirrored index inside the input; one reflection is
        // enough and source does not loop.
        if (mode == "reflect" && (pads[d] >= a->shape()[d] || pads[d + r] >= a->shape()[d]) &&
            (pads[d] || pads[d + r]))
            return fail(c.node, "reflect pads must be shorter than the dimension");
        if (mode == "edge" && a->shape()[d] == 0 && (pads[d] || pads[d + r]))
            return fail(c.node, "edge pads of an empty dimension");
    }
    if (auto st = o->reset(a->type(), std::span<const int64_t>(dims.data(), r)); !st) return st;
    const size_t es = element_size(a->type());
    // Eight bytes hold one element of the widest type. They stay zero unless a constant value is
    // given, so the default fill is 0, or false for bool.
    std::array<uint8_t, 8> fill{};
    if (mode == "constant") {
        if (const Tensor* v = in_at(c, 2); v && v->size() > 0) {
            if (v->type() != a->type()) return fail(c.node, "constant value of another type");
            std::memcpy(fill.data(), v->raw(), es);
        }
    }
    enum { Constant, Reflect, Edge } kind = mode == "reflect" ? Reflect : mode == "edge" ? Edge : Constant;
    // Maps a coordinate, counted from the input's first element, to the element to copy. With
    // length 4, reflect sends -2 to 2 and 4 to 2 * 3 - 4 = 2, while edge sends them to 0 and 3.
    auto source = [&](int64_t x, int64_t len) -> int64_t {  // -1: the fill value
        if (x >= 0 && x < len) return x;
        if (kind == Constant) return -1;
        if (kind == Reflect) return x < 0 ? -x : 2 * (len - 1) - x;
        return x < 0 ? 0 : len - 1;
    };
    // An output without elements must leave before row is used as a divisor.
    if (o->size() == 0) return {};
    if (r == 0) {
        std::memcpy(o->raw(), a->raw(), es);
        return {};
    }
    const Dims st = strides_of(a->shape());
    const int64_t last = r - 1;
    const int64_t len = a->shape()[last];
    const int64_t row = dims[last];
    const size_t rows = o->size() / size_t(row);
    Dims idx{};  // over the outer dimensions of the output
    uint8_t* dst = o->raw();
    for (size_t q = 0; q < rows; ++q) {
        // The outer coordinates are the same for a whole row, so they are resolved once. If one of
        // them falls in constant padding, the row is all fill and off is not used.
        int64_t off = 0;
        bool outside = false;
        for (int64_t d = 0; d < last; ++d) {
            const int64_t x = source(idx[d] - pads[d], a->shape()[d]);
            if (x < 0) {
                outside = true;
                break;
            }
            off += x * st[d];
        }
        for (int64_t j = 0; j < row; ++j) {
            const int64_t x = outside ? -1 : source(j - pads[last], len);
            std::memcpy(dst + j * es, x < 0 ? fill.data() : a->raw() + (off + x) * es, es);
        }
        dst += size_t(row) * es;
        for (int64_t d = last; d-- > 0;) {
            if (++idx[d] < dims[d]) break;
            idx[d] = 0;
        }
    }
    return {};
}

Status op_reduce_mean(const OpCall& c) {
    const Tensor* a = in_at(c, 0);
    Tensor* o = out_at(c, 0);
    if (!a || !o) return fail(c.node, "needs an input and an output");
    if (a->type() != ElementType::Float32) return fail(c.node, "input must be float32");
    const int64_t r = int64_t(a->rank());
    if (r > int64_t(kMaxRank)) return fail(c.node, "rank too large");
    std::array<int64_t, kMaxRank> axes{};
    size_t na = 0;
    if (auto st = axes_of(c, 1, axes, na); !st) return st;
    std::array<bool, kMaxRank> reduce{};
    if (na == 0) {
        // An empty axes list has two readings: a plain copy when noop_with_empty_axes is set,
        // otherwise a mean over all dimensions.
        if (attr_int(c.node, "noop_with_empty_axes", 0)) return copy_as(*a, *o, a->shape());
        for (int64_t i = 0; i < r; ++i) reduce[i] = true;
    }
    for (size_t i = 0; i < na; ++i) {
        int64_t ax = normalize_axis(axes[i], r);
        if (ax < 0 || ax >= r) return fail(c.node, "axis out of range");
        reduce[ax] = true;
    }
    const bool keep = attr_int(c.node, "keepdims", 1) != 0;
    // dims is the shape the output reports, which may leave out the reduced dimensions; kept has
    // them as 1. Both describe the same elements in the same order, so strides from kept address
    // the output whether or not keepdims is set.
    Dims dims{}, kept{};
    size_t n = 0;
    int64_t count = 1;
    for (int64_t i = 0; i < r; ++i) {
        kept[i] = reduce[i] ? 1 : a->shape()[i];
        if (reduce[i]) count *= a->shape()[i];
        if (!reduce[i] || keep) dims[n++] = kept[i];
    }
    if (auto st = o->reset(ElementType::Float32, std::span<const int64_t>(dims.data(), n)); !st) return st;
    float* y = o->data<float>();
    // The output serves as the running sum, so it must start at zero.
    std::fill_n(y, o->size(), 0.0f);
    const Dims ost = strides_of(std::span<const int64_t>(kept.data(), r));
    Dims idx{};
    const float* x = a->data<float>();
    for (size_t i = 0, total = a->size(); i < total; ++i) {
        int64_t off = 0;
        for (int64_t d = 0; d < r; ++d)
            if (!reduce[d]) off += idx[d] * ost[d];
        // Input elements that differ only in reduced coordinates share one offset. For [2, 3]
        // reduced over axis 1, kept is [2, 1], the first three elements go to y[0], the next three
        // to y[1], and count is 3.
        y[off] += x[i];
        for (int64_t d = r; d-- > 0;) {
            if (++idx[d] < a->shape()[d]) break;
            idx[d] = 0;
        }
    }
    // count is the product of the reduced sizes. If one of those is 0, no values were added and
    // the mean is NaN rather than 0.
    for (size_t i = 0; i < o->size(); ++i) y[i] = count ? y[i] / float(count) : std::nanf("");
    return {};
}

// Conv over one spatial dimension: X [N, C, L], W [M, C/group, K], B [M].
Status op_conv(const OpCall& c) {
    const Tensor* x = in_at(c, 0);
    const Tensor* w = in_at(c, 1);
    const Tensor* b = in_at(c, 2);
    Tensor* o = out_at(c, 0);
    if (!x || !w || !o) return fail(c.node, "needs input, weights and an output");
    if (x->type() != ElementType::Float32 || w->type() != ElementType::Float32 ||
        (b && b->type() != ElementType::Float32))
        return fail(c.node, "inputs must be float32");
    if (x->rank() != 3 || w->rank() != 3) return fail(c.node, "only one spatial dimension is supported");
    const int64_t N = x->shape()[0], C = x->shape()[1], L = x->shape()[2];
    const int64_t M = w->shape()[0], CG = w->shape()[1], K = w->shape()[2];
    const int64_t group = attr_int(c.node, "group", 1);
    // The tests run left to right: group must be known to be at least 1 before it is used as a
    // divisor.
    if (group < 1 || C % group != 0 || M % group != 0 || CG != C / group)
        return fail(c.node, "channels do not match the weights");
    if (b && (b->rank() != 1 || b->shape()[0] != M)) return fail(c.node, "bias does not match the weights");
    int64_t stride = 1, dil = 1, pl = 0, pr = 0;
    if (const auto* a = find_attr(c.node, "strides"); a && a->ints_size() == 1) stride = a->ints(0);
    if (const auto* a = find_attr(c.node, "dilations"); a && a->ints_size() == 1) dil = a->ints(0);
    if (const auto* a = find_attr(c.node, "pads"); a && a->ints_size() == 2) {
        pl = a->ints(0);
        pr = a->ints(1);
    }
    if (const auto* a = find_attr(c.node, "kernel_shape"); a && (a->ints_size() != 1 || a->ints(0) != K))
        return fail(c.node, "kernel_shape does not match the weights");
    if (stride < 1 || dil < 1 || pl < 0 || pr < 0) return fail(c.node, "bad strides, dilations or pads");
    // Number of input positions the kernel covers once the gaps of the dilation are counted. With
    // L 10, K 3, dilation 2, one pad on each side and stride 2, span is 5 and T is (12 - 5) / 2 +
    // 1 = 4.
    const int64_t span = (K - 1) * dil + 1;
    const int64_t T = (L + pl + pr - span) / stride + 1;
    // T alone does not show an input that is too short, because integer division rounds toward
    // zero: a shortfall of 1 with stride 2 still gives T = 1. Hence the direct comparison with
    // span.
    if (T < 0 || L + pl + pr < span) return fail(c.node, "input shorter than the kernel");
    const int64_t dims[3] = {N, M, T};
    if (auto st = o->reset(ElementType::Float32, dims); !st) return st;
    const float* px = x->data<float>();
    const float* pw = w->data<float>();
    float* py = o->data<float>();
    const int64_t Mg = M / group;
    for (int64_t n = 0; n < N; ++n)
        for (int64_t m = 0; m < M; ++m) {
            // Output channels are split evenly, and each group reads its own CG input channels.
            // With 4 inputs, 6 outputs and 2 groups, Mg is 3 and CG 2, so output channel 4 is in
            // group 1 and reads input channels 2 and 3.
            const int64_t g = m / Mg;
            for (int64_t t = 0; t < T; ++t) {
                float acc = b ? b->data<float>()[m] : 0.0f;
                for (int64_t ci = 0; ci < CG; ++ci) {
                    const float* xr = px + (n * C + g * CG + ci) * L;
                    const float* wr = pw + (m * CG + ci) * K;
                    for (int64_t k = 0; k < K; ++k) {
                        const int64_t pos = t * stride + k * dil - pl;
                        // Positions in the padding count as zeros, so they are skipped; no padded
                        // copy of the input is made.
                        if (pos >= 0 && pos < L) acc += wr[k] * xr[pos];
                    }
                }
                py[(n * M + m) * T + t] = acc;
            }
        }
    return {};
}

float sigmoidf(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// LSTM, forward, default activations, no peepholes: X [S, B, I], W [1, 4H, I],
// R [1, 4H, H], B [1, 8H]; gates in the order i, o, f, c.
Status op_lstm(const OpCall& c) {
    const Tensor* x = in_at(c, 0);
    const Tensor* w = in_at(c, 1);
    const Tensor* r = in_at(c, 2);
    const Tensor* b = in_at(c, 3);
    const Tensor* h0 = in_at(c, 5);
    const Tensor* c0 = in_at(c, 6);
    if (!x || !w || !r) return fail(c.node, "needs X, W and R");
    // Inputs 4 and 7 would change the computation, so their presence is an error and not something
    // to ignore.
    if (in_at(c, 4) || in_at(c, 7)) return fail(c.node, "sequence lengths and peepholes are not supported");
    for (const Tensor* t : {x, w, r, b, h0, c0})
        if (t && t->type() != ElementType::Float32) return fail(c.node, "inputs must be float32");
    const int64_t H = attr_int(c.node, "hidden_size", 0);
    if (x->rank() != 3 || w->rank() != 3 || r->rank() != 3) return fail(c.node, "bad input ranks");
    const int64_t S = x->shape()[0], B = x->shape()[1], I = x->shape()[2];
    if (H <= 0 || w->shape()[0] != 1 || w->shape()[1] != 4 * H || w->shape()[2] != I || r->shape()[0] != 1 ||
        r->shape()[1] != 4 * H || r->shape()[2] != H)
        return fail(c.node, "weights do not match hidden_size {}", H);
    // The bias and the initial states are checked by element count only, since they are read as
    // flat arrays below; their rank is free.
    if (b && (b->size() != size_t(8 * H))) return fail(c.node, "bias does not match hidden_size");
    if ((h0 && h0->size() != size_t(B * H)) || (c0 && c0->size() != size_t(B * H)))
        return fail(c.node, "initial state does not match");
    Tensor* y = out_at(c, 0);
    Tensor* yh = out_at(c, 1);
    Tensor* yc = out_at(c, 2);
    Tensor hs, cs;
    // The final states double as the working states. When the caller does not want one of them, a
    // local tensor takes its place, so the loop runs the same way in either case.
    Tensor& ht = yh ? *yh : hs;
    Tensor& ct = yc ? *yc : cs;
    const int64_t sd[3] = {1, B, H};
    if (auto st = ht.reset(ElementType::Float32, sd); !st) return st;
    if (auto st = ct.reset(ElementType::Float32, sd); !st) return st;
    if (y) {
        const int64_t yd[4] = {S, 1, B, H};
        if (auto st = y->reset(ElementType::Float32, yd); !st) return st;
    }
    float* hp = ht.data<float>();
    float* cp = ct.data<float>();
    // Missing initial states mean zeros. With a sequence length of 0 the main loop does not run,
    // and these starting values are the final states.
    for (int64_t i = 0; i < B * H; ++i) {
        hp[i] = h0 ? h0->data<float>()[i] : 0.0f;
        cp[i] = c0 ? c0->data<float>()[i] : 0.0f;
    }
    std::vector<float> gates(size_t(4 * H));
    std::vector<float> hprev(static_cast<size_t>(H));
    const float* W = w->data<float>();
    const float* R = r->data<float>();
    // Time must be the outer loop, because each step reads the h and c that the step before left
    // for the same batch entry. Batch entries do not affect one another, as each has its own H
    // values in hp and cp.
    for (int64_t s = 0; s < S; ++s)
        for (int64_t bi = 0; bi < B; ++bi) {
            const float* xt = x->data<float>() + (s * B + bi) * I;
            float* h = hp + bi * H;
            float* cc = cp + bi * H;
            std::copy_n(h, H, hprev.begin());
            for (int64_t g = 0; g < 4 * H; ++g) {
                // The bias has two halves of 4H values, one for the W part and one for the R part,
                // and both are added to the same gate.
                float acc = b ? b->data<float>()[g] + b->data<float>()[4 * H + g] : 0.0f;
                for (int64_t k = 0; k < I; ++k) acc += W[g * I + k] * xt[k];
                for (int64_t k = 0; k < H; ++k) acc += R[g * H + k] * hprev[k];
                gates[g] = acc;
            }
            for (int64_t j = 0; j < H; ++j) {
                // The gate sums lie in four blocks of H. With H 2, entries 0 and 1 belong to i, 2
                // and 3 to o, 4 and 5 to f, and 6 and 7 to c.
                const float ig = sigmoidf(gates[j]);
                const float og = sigmoidf(gates[H + j]);
                const float fg = sigmoidf(gates[2 * H + j]);
                const float cg = std::tanh(gates[3 * H + j]);
                // The right side still reads the previous c. The next line needs the updated one,
                // so these two statements cannot be swapped.
                cc[j] = fg * cc[j] + ig * cg;
                h[j] = og * std::tanh(cc[j]);
            }
            // Y gets the hidden state of each step, while ht keeps only the latest. The extra
            // dimension of 1 in Y's shape does not change the offset.
            if (y) std::copy_n(h, H, y->data<float>() + (s * B + bi) * H);
        }
    return {};
}

// ---- load-time checks -----------------------------------------------------

Status check_cast(const onnx::NodeProto& n) {
    // Applies the same test as op_cast but needs only the node, so an unsupported cast can be
    // reported before there are any tensors.
    if (!element_type_from_onnx(int32_t(attr_int(n, "to", 0))))
        return err(node_label(n) + ": cast to element type " + std::to_string(attr_int(n, "to", 0)) +
                   " is not supported");
    return {};
}

Status check_pad(const onnx::NodeProto& n) {
    if (const auto* m = find_attr(n, "mode")) {
        if (m->s() != "constant" && m->s() != "reflect" && m->s() != "edge")
            return err(node_label(n) + ": pad mode " + m->s() + " is not supported");
    }
    // ONNX marks an omitted optional input with an empty name, so the count alone is not enough: a
    // fourth slot may exist and still be unused.
    if (n.input_size() > 3 && !n.input(3).empty()) return err(node_label(n) + ": the axes input is not supported");
    return {};
}

Status check_conv(const onnx::NodeProto& n) {
    // auto_pad is not read by op_conv, which works from explicit pads. NOTSET is the value that
    // means just that, so it passes, as does a missing attribute.
    if (const auto* a = find_attr(n, "auto_pad"); a && a->s() != "NOTSET")
        return err(node_label(n) + ": auto_pad " + a->s() + " is not supported");
    // An absent attribute is fine, since op_conv has a default or takes the size from the weights.
    // When present, it must have one entry per spatial dimension, and pads two.
    for (const char* name : {"kernel_shape", "strides", "dilations"})
        if (const auto* a = find_attr(n, name); a && a->ints_size() != 1)
            return err(node_label(n) + ": only one spatial dimension is supported");
    if (const auto* a = find_attr(n, "pads"); a && a->ints_size() != 2)
        return err(node_label(n) + ": only one spatial dimension is supported");
    return {};
}

Status check_lstm(const onnx::NodeProto& n) {
    if (const auto* a = find_attr(n, "direction"); a && a->s() != "forward")
        return err(node_label(n) + ": direction " + a->s() + " is not supported");
    // layout would put the batch first and input_forget would tie two gates together; op_lstm does
    // neither, so only their default of 0 is accepted.
    if (attr_int(n, "layout", 0) != 0) return err(node_label(n) + ": layout 1 is not supported");
    if (attr_int(n, "input_forget", 0) != 0) return err(node_label(n) + ": input_forget is not supported");
    if (attr_int(n, "hidden_size", 0) <= 0) return err(node_label(n) + ": hidden_size is missing");
    if ((n.input_size() > 4 && !n.input(4).empty()) || (n.input_size() > 7 && !n.input(7).empty()))
        return err(node_label(n) + ": sequence lengths and peepholes are not supported");
    return {};
}

Status check_constant(const onnx::NodeProto& n) {
    if (n.attribute_size() != 1) return err(node_label(n) + ": needs exactly one value");
    if (n.attribute(0).name() == "value") {
        const auto& t = n.attribute(0).t();
        // Only "value" carries an element type of its own. The data is not parsed here, so a wrong
        // amount of data shows up later in tensor_from_proto.
        if (!element_type_from_onnx(t.data_type()))
            return err(node_label(n) + ": element type " + std::to_string(t.data_type()) + " is not supported");
    }
    return {};
}

Status check_constant_of_shape(const onnx::NodeProto& n) {
    if (const auto* a = find_attr(n, "value"); a && !element_type_from_onnx(a->t().data_type()))
        return err(node_label(n) + ": element type " + std::to_string(a->t().data_type()) + " is not supported");
    return {};
}

using namespace std::string_view_literals;

constexpr std::string_view kAxis[] = {"axis"sv};
constexpr std::string_view kTo[] = {"to"sv};
constexpr std::string_view kShape[] = {"start"sv, "end"sv};
constexpr std::string_view kConstant[] = {"value"sv, "value_float"sv, "value_floats"sv, "value_int"sv,
                                          "value_ints"sv};
constexpr std::string_view kValue[] = {"value"sv};
constexpr std::string_view kAxes[] = {"axes"sv};
constexpr std::string_view kReshape[] = {"allowzero"sv};
constexpr std::string_view kPerm[] = {"perm"sv};
constexpr std::string_view kPad[] = {"mode"sv};
// auto_pad is listed although op_conv does not read it: check_conv looks at it. The same goes for
// direction, layout and input_forget in kLstm, which only check_lstm reads.
constexpr std::string_view kConv[] = {"dilations"sv, "group"sv, "kernel_shape"sv, "pads"sv, "strides"sv,
                                      "auto_pad"sv};
constexpr std::string_view kReduce[] = {"axes"sv, "keepdims"sv, "noop_with_empty_axes"sv};
constexpr std::string_view kLstm[] = {"hidden_size"sv, "direction"sv, "layout"sv, "input_forget"sv};
constexpr std::string_view kIf[] = {"then_branch"sv, "else_branch"sv};

// Ties each operator name to its function, its attribute names and, for some, a check on the node.
// If has no function, so code that calls through an entry must test for null first. A new operator
// becomes reachable through find_op once it has a row here.
const OpInfo kOps[] = {
    {"Add", op_add, {}},
    {"Sub", op_sub, {}},
    {"Mul", op_mul, {}},
    {"Div", op_div, {}},
    {"Pow", op_pow, {}},
    {"Equal", op_equal, {}},
    {"Not", op_not, {}},
    {"Relu", op_relu, {}},
    {"Sigmoid", op_sigmoid, {}},
    {"Tanh", op_tanh, {}},
    {"Sqrt", op_sqrt, {}},
    {"Identity", op_identity, {}},
    {"Cast", op_cast, kTo, 0, false, check_cast},
    {"Shape", op_shape, kShape, 0, true},
    {"Size", op_size, {}, 0, true},
    {"Constant", op_constant, kConstant, 0, false, check_constant},
    {"ConstantOfShape", op_constant_of_shape, kValue, 0b1, false, check_constant_of_shape},
    {"Reshape", op_reshape, kReshape, 0b10},
    {"Squeeze", op_squeeze, kAxes, 0b10},
    {"Unsqueeze", op_unsqueeze, kAxes, 0b10},
    {"Slice", op_slice, {}, 0b11110},
    {"Transpose", op_transpose, kPerm},
    {"Gather", op_gather, kAxis},
    {"Concat", op_concat, kAxis},
    {"Pad", op_pad, kPad, 0b110, false, check_pad},
    {"ReduceMean", op_reduce_mean, kReduce, 0b10},
    {"Conv", op_conv, kConv, 0, false, check_conv},
    {"LSTM", op_lstm, kLstm, 0, false, check_lstm},
    {"If", nullptr, kIf},
};

}  // namespace

// A linear search over a short table; names must match exactly, including case. The pointer refers
// to a constant table and stays valid for the whole run, and null means the operator is unknown.
const OpInfo* find_op(std::string_view type) {
    for (const auto& op : kOps)
        if (op.type == type) return &op;
    return nullptr;
}

// The one place that decides which ONNX types are supported. Casts, constants and stored tensors
// all ask here, so a type added to this switch also needs handling in dispatch and
// tensor_from_proto.
std::optional<ElementType> element_type_from_onnx(int32_t data_type) {
    switch (data_type) {
        case onnx::TensorProto_DataType_FLOAT: return ElementType::Float32;
        case onnx::TensorProto_DataType_INT64: return ElementType::Int64;
        case onnx::TensorProto_DataType_INT32: return ElementType::Int32;
        case onnx::TensorProto_DataType_BOOL: return ElementType::Bool;
        default: return std::nullopt;
    }
}

// Makes a tensor that owns a copy of the data, so the proto may go away afterwards. The amount of
// data must match the shape exactly; neither a shortage nor a surplus is accepted.
Result<Tensor> tensor_from_proto(const onnx::TensorProto& p) {
    auto type = element_type_from_onnx(p.data_type());
    if (!type) return err("element type " + std::to_string(p.data_type()) + " is not supported");
    if (p.data_location() == onnx::TensorProto_DataLocation_EXTERNAL)
        return err("tensor " + p.name() + " keeps its data outside the model");
    std::vector<int64_t> shape(p.dims().begin(), p.dims().end());
    auto t = Tensor::zeros(*type, shape);
    if (!t) return err("tensor " + p.name() + ": " + t.error());
    const size_t n = t->size();
    // Raw bytes take precedence over the typed fields. ONNX stores them in little-endian order and
    // they are copied as they are, so this relies on a little-endian host.
    if (p.has_raw_data()) {
        if (p.raw_data().size() != t->byte_size())
            return err("tensor " + p.name() + " holds " + std::to_string(p.raw_data().size()) + " bytes, not " +
                       std::to_string(t->byte_size()));
        if (n) std::memcpy(t->raw(), p.raw_data().data(), t->byte_size());
        return t;
    }
    auto mismatch = [&](size_t have) {
        return err("tensor " + p.name() + " holds " + std::to_string(have) + " values, not " + std::to_string(n));
    };
    switch (*type) {
        case ElementType::Float32:
            if (size_t(p.float_data_size()) != n) return mismatch(p.float_data_size());
            std::copy_n(p.float_data().data(), n, t->data<float>());
            break;
        case ElementType::Int64:
            if (size_t(p.int64_data_size()) != n) return mismatch(p.int64_data_size());
            std::copy_n(p.int64_data().data(), n, t->data<int64_t>());
            break;
        case ElementType::Int32:
            if (size_t(p.int32_data_size()) != n) return mismatch(p.int32_data_size());
            std::copy_n(p.int32_data().data(), n, t->data<int32_t>());
            break;
        // ONNX has no field of its own for bools and keeps them in int32_data, one per entry. They
        // are narrowed one by one to 0 or 1 because the element sizes differ.
        case ElementType::Bool:
            if (size_t(p.int32_data_size()) != n) return mismatch(p.int32_data_size());
            for (size_t i = 0; i < n; ++i) t->data<uint8_t>()[i] = p.int32_data(int(i)) != 0;
            break;
    }
    return t;
}

// Returns the first attribute of that name, or null. The pointer leads into the node, so it is
// good only while the node exists and its attributes are left alone.
const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, std::string_view name) {
    for (const auto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

int64_t attr_int(const onnx::NodeProto& node, std::string_view name, int64_t fallback) {
    const auto* a = find_attr(node, name);
    // The fallback applies only when the attribute is absent. One that is present but holds
    // another kind of value reads as 0, protobuf's default for an unset integer.
    return a ? a->i() : fallback;
}

std::string node_label(const onnx::NodeProto& node) {
    // Node names are optional in ONNX, so an unnamed node is shown by its operator type alone; a
    // named one reads like "Conv encoder1".
    return node.name().empty() ? node.op_type() : node.op_type() + " " + node.name();
}

}  // namespace app::infer

#pragma once
// A small ONNX inference engine for the CPU. It reads a model from bytes, takes
// fixed input types and shapes (and optionally constant inputs), folds all that
// is then constant -- initializers, shape arithmetic, conditionals whose
// condition is known -- and lays out the rest as one plan.
//
//   auto model = app::infer::read_model(bytes);
//   model->fix_input(0, ElementType::Float32, {1, 576});
//   auto plan = app::infer::make_plan(std::move(*model));   // shared, read-only
//   app::infer::Run run(*plan);                               // per caller: its scratch
//   std::ranges::copy(frame, run.input(0).begin());
//   if (auto st = run.execute(); !st) ...;
//   auto values = run.output_f32(0);
//
// An operator, attribute or element type the engine does not know is an error
// when the model is read, never when it runs. A plan is immutable: any number
// of threads may each run it through a Run of their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace app::infer {

enum class ElementType { Float32, Int64, Int32, Bool };
std::string_view element_type_name(ElementType t);
size_t element_size(ElementType t);

// Element count of a shape; fails on a negative dimension or an absurd size.
Result<size_t> element_count(std::span<const int64_t> shape);

// A dense tensor in row-major order.
class Tensor {
public:
    Tensor() = default;
    // A zero tensor; fails on a negative or too large shape.
    static Result<Tensor> zeros(ElementType type, std::vector<int64_t> shape);
    static Tensor from_f32(std::vector<int64_t> shape, std::span<const float> values);
    static Tensor from_i64(std::vector<int64_t> shape, std::span<const int64_t> values);
    static Tensor scalar_f32(float v) { return from_f32({}, std::span<const float>(&v, 1)); }
    static Tensor scalar_i64(int64_t v) { return from_i64({}, std::span<const int64_t>(&v, 1)); }

    // Gives the tensor a type and shape, keeping its storage when it is large
    // enough, so a tensor reused for the same shape never allocates.
    Status reset(ElementType type, std::span<const int64_t> shape);

    ElementType type() const { return type_; }
    const std::vector<int64_t>& shape() const { return shape_; }
    size_t rank() const { return shape_.size(); }
    size_t size() const { return count_; }

    template <class T>
    T* data() {
        return reinterpret_cast<T*>(bytes_.data());
    }
    template <class T>
    const T* data() const {
        return reinterpret_cast<const T*>(bytes_.data());
    }
    uint8_t* raw() { return bytes_.data(); }
    const uint8_t* raw() const { return bytes_.data(); }
    size_t byte_size() const { return count_ * element_size(type_); }

    // Fail when the element type differs.
    Result<std::span<const float>> f32() const;
    Result<std::span<const int64_t>> i64() const;

private:
    ElementType type_ = ElementType::Float32;
    std::vector<int64_t> shape_;
    size_t count_ = 0;
    std::vector<uint8_t> bytes_;
};

struct IoInfo {
    std::string name;
    ElementType type = ElementType::Float32;
    std::vector<int64_t> shape;  // -1 for a dimension that is not fixed
    bool shape_known = true;     // false: the model records no shape at all
};

struct ModelData;

// A parsed, checked model whose inputs can still be fixed.
class Model {
public:
    explicit Model(std::unique_ptr<ModelData> d);
    ~Model();
    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;

    const std::vector<IoInfo>& inputs() const;
    const std::vector<IoInfo>& outputs() const;

    // Fixes the element type and shape of input `index`.
    Status fix_input(size_t index, ElementType type, std::vector<int64_t> shape);
    // Gives input `name` a constant value; it is then no longer an input of the plan.
    Status bind_constant(std::string_view name, Tensor value);

    ModelData& data() { return *data_; }

private:
    std::unique_ptr<ModelData> data_;
};

// Parses and checks ONNX model bytes: a truncated or malformed file, or one
// that uses an operator, attribute or element type this engine lacks, fails.
Result<Model> read_model(std::span<const uint8_t> bytes);

struct PlanOptions {
    // Fold constants and lay out kernels. Off, the graph is interpreted node by
    // node on every run, conditionals included: slow, for comparisons only.
    bool fold = true;
};

struct PlanInfo {
    std::vector<std::string> steps;  // the operator of each step run, in order
    size_t constants = 0;            // values folded into the plan
};

struct PlanData;

class Plan {
public:
    explicit Plan(std::unique_ptr<PlanData> d);
    ~Plan();
    const std::vector<IoInfo>& inputs() const;
    const std::vector<IoInfo>& outputs() const;
    const PlanInfo& info() const;
    const PlanData& data() const { return *data_; }

private:
    std::unique_ptr<PlanData> data_;
};

// Every input left must have a fixed type and shape.
Result<std::shared_ptr<const Plan>> make_plan(Model model, PlanOptions options = {});

// One caller's runs of a plan: its input, output and scratch buffers, made
// once, so that a run of a folded plan allocates nothing.
class Run {
public:
    explicit Run(std::shared_ptr<const Plan> plan);
    ~Run();
    Run(Run&&) noexcept;
    Run& operator=(Run&&) noexcept;

    // The buffer of float input `index`, sized for its fixed shape (empty for
    // another type or an index out of range).
    std::span<float> input(size_t index);
    // Copies a tensor into input `index`; type and shape must match.
    Status set_input(size_t index, const Tensor& value);
    Status execute();
    // Output `index` of the last run: fails when it is not float32 or there is no such output.
    Result<std::span<const float>> output_f32(size_t index) const;
    const Tensor* output(size_t index) const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace app::infer

#pragma once
// The operators of the engine, each over whole tensors. They serve the
// interpreter, constant folding at plan time and the plan steps that have no
// specialised kernel. Outputs are reset in place, so a step that runs again on
// the same shapes reuses its storage.
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "onnx/engine.h"

namespace app::infer {

struct OpCall {
    const onnx::NodeProto& node;
    std::span<const Tensor* const> in;  // nullptr for an optional input left out
    std::span<Tensor* const> out;       // nullptr for an output nobody reads
};

using OpFn = Status (*)(const OpCall&);

struct OpInfo {
    std::string_view type;
    OpFn fn;  // null for If, which the interpreter and the planner handle
    std::span<const std::string_view> attributes;
    // Bit i: input i decides an output shape and must be known when the plan is made.
    uint32_t shape_inputs = 0;
    // The outputs depend on the input shapes only (Shape, Size).
    bool shape_only = false;
    // Checks attribute values at load time; may be null.
    Status (*check)(const onnx::NodeProto&) = nullptr;
};

const OpInfo* find_op(std::string_view type);

std::optional<ElementType> element_type_from_onnx(int32_t data_type);
Result<Tensor> tensor_from_proto(const onnx::TensorProto& proto);

const onnx::AttributeProto* find_attr(const onnx::NodeProto& node, std::string_view name);
int64_t attr_int(const onnx::NodeProto& node, std::string_view name, int64_t fallback);

// Text naming a node in errors: its name, or its operator when it has none.
std::string node_label(const onnx::NodeProto& node);

}  // namespace app::infer

/*
 * Assembles ONNX models as protobuf messages and serializes them to bytes, so engine tests need no
 * model files. ModelBuilder owns the model and inherits the calls that fill its graph; nodes and
 * tensors are linked by name alone. The attr_ helpers then add attributes to the node that node()
 * returns, and the graph from attr_graph can be filled through another GraphBuilder. A separate
 * reader loads test audio.
 */
#pragma once
// Builds small ONNX models in memory for the engine tests.
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "onnx/engine.h"

namespace app::test_support {

inline infer::Tensor F(std::vector<int64_t> shape, std::vector<float> v) { return infer::Tensor::from_f32(shape, v); }
inline infer::Tensor I(std::vector<int64_t> shape, std::vector<int64_t> v) { return infer::Tensor::from_i64(shape, v); }
// Takes one byte per element. The copy length comes from v, so v must hold as many values as the
// shape has elements.
inline infer::Tensor B(std::vector<int64_t> shape, std::vector<uint8_t> v) {
    auto t = infer::Tensor::zeros(infer::ElementType::Bool, shape);
    std::memcpy(t->raw(), v.data(), v.size());
    return std::move(*t);
}

inline int32_t onnx_type(infer::ElementType t) {
    switch (t) {
        case infer::ElementType::Float32: return onnx::TensorProto_DataType_FLOAT;
        case infer::ElementType::Int64: return onnx::TensorProto_DataType_INT64;
        case infer::ElementType::Int32: return onnx::TensorProto_DataType_INT32;
        case infer::ElementType::Bool: return onnx::TensorProto_DataType_BOOL;
    }
    return 0;
}

// Stores the tensor's bytes as they lie in memory, so one path serves every element type.
inline void fill_proto(onnx::TensorProto& p, const std::string& name, const infer::Tensor& t) {
    p.set_name(name);
    p.set_data_type(onnx_type(t.type()));
    for (int64_t d : t.shape()) p.add_dims(d);
    p.set_raw_data(std::string(reinterpret_cast<const char*>(t.raw()), t.byte_size()));
}

inline void set_value_info(onnx::ValueInfoProto& v, const std::string& name, int32_t elem,
                           std::vector<int64_t> dims) {
    v.set_name(name);
    auto* tt = v.mutable_type()->mutable_tensor_type();
    tt->set_elem_type(elem);
    auto* shape = tt->mutable_shape();
    for (int64_t d : dims) {
        auto* dim = shape->add_dim();
        // A negative size adds a dimension without a value, which leaves it unknown but keeps the
        // rank: {2, -1} still declares two dimensions.
        if (d >= 0) dim->set_dim_value(d);
    }
}

// Writes into a graph that it does not own, which must outlive it. Most calls return the builder
// for chaining; node() returns the new node so that attributes can be added.
class GraphBuilder {
public:
    explicit GraphBuilder(onnx::GraphProto* g) : g_(g) {}
    GraphBuilder& input(const std::string& name, int32_t elem, std::vector<int64_t> dims) {
        set_value_info(*g_->add_input(), name, elem, dims);
        return *this;
    }
    GraphBuilder& input(const std::string& name, const infer::Tensor& like) {
        return input(name, onnx_type(like.type()), like.shape());
    }
    GraphBuilder& output(const std::string& name) {
        set_value_info(*g_->add_output(), name, onnx::TensorProto_DataType_FLOAT, {});
        // An empty shape would declare a scalar. Clearing the field leaves the rank open, so an
        // output of any shape fits.
        g_->mutable_output()->rbegin()->mutable_type()->mutable_tensor_type()->clear_shape();
        return *this;
    }
    GraphBuilder& init(const std::string& name, const infer::Tensor& t) {
        fill_proto(*g_->add_initializer(), name, t);
        return *this;
    }
    onnx::NodeProto& node(const std::string& op, std::vector<std::string> in, std::vector<std::string> out) {
        auto* n = g_->add_node();
        n->set_op_type(op);
        for (auto& s : in) n->add_input(s);
        for (auto& s : out) n->add_output(s);
        return *n;
    }
    onnx::GraphProto* graph() { return g_; }

private:
    onnx::GraphProto* g_;
};

class ModelBuilder : public GraphBuilder {
public:
    explicit ModelBuilder(int64_t opset = 16) : GraphBuilder(nullptr) {
        m_.set_ir_version(8);
        auto* o = m_.add_opset_import();
        // The empty domain is ONNX's default operator set.
        o->set_domain("");
        o->set_version(opset);
        m_.mutable_graph()->set_name("test");
        // The base is constructed before m_ exists, so it starts with a null graph and is pointed
        // at the real one here. The cast limits the assignment to the base part.
        static_cast<GraphBuilder&>(*this) = GraphBuilder(m_.mutable_graph());
    }
    std::vector<uint8_t> bytes() const {
        std::string s = m_.SerializeAsString();
        return {s.begin(), s.end()};
    }
    onnx::ModelProto& proto() { return m_; }

private:
    onnx::ModelProto m_;
};

// ONNX readers choose the value field by the attribute's type, so each of these helpers must set a
// type that matches the field it fills.
inline void attr_int(onnx::NodeProto& n, const std::string& name, int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto_AttributeType_INT);
    a->set_i(v);
}
inline void attr_ints(onnx::NodeProto& n, const std::string& name, std::vector<int64_t> v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto_AttributeType_INTS);
    for (auto x : v) a->add_ints(x);
}
inline void attr_string(onnx::NodeProto& n, const std::string& name, const std::string& v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto_AttributeType_STRING);
    a->set_s(v);
}
inline void attr_tensor(onnx::NodeProto& n, const std::string& name, const infer::Tensor& t) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto_AttributeType_TENSOR);
    fill_proto(*a->mutable_t(), "", t);
}
// The returned graph belongs to the node; it serves as the body of an operator such as If or Loop.
inline onnx::GraphProto* attr_graph(onnx::NodeProto& n, const std::string& name) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto_AttributeType_GRAPH);
    a->mutable_g()->set_name(name);
    return a->mutable_g();
}

// The 16 kHz, 16-bit mono test clip as float samples (value / 32768).
inline std::vector<float> read_wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out;
    // A file that is missing, too short or not RIFF gives an empty result. The format chunk is
    // skipped unread, so the caller must pass 16-bit mono audio.
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return out;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        uint32_t size;
        std::memcpy(&size, &b[at + 4], 4);
        if (b.compare(at, 4, "data") == 0) {
            // Limits a chunk that claims more bytes than the file has; the loop then drops an odd
            // last byte.
            size_t end = std::min(b.size(), at + 8 + size);
            for (size_t i = at + 8; i + 1 < end; i += 2) {
                int16_t s;
                std::memcpy(&s, &b[i], 2);
                // Maps -32768 to -1.0 and 16384 to 0.5.
                out.push_back(float(s) / 32768.0f);
            }
            return out;
        }
        // RIFF chunks are padded to an even length: a 5-byte chunk moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return out;
}

}  // namespace app::test_support

/*
 * Turns the bytes of an ONNX model into a plan with fixed shapes and executes that plan on
 * tensors. read_model parses and checks the graph, fix_input and bind_constant settle its inputs,
 * and make_plan then consumes the model. A folded plan holds constants and a list of steps for
 * what depends on the inputs; an unfolded one keeps the graph for a node-by-node interpreter.
 * Plans are read-only and can be shared, while each Run owns the tensors and scratch memory it
 * writes. A caller fills a run's inputs, calls execute and reads the outputs, which are withheld
 * until an execution has succeeded.
 */
#include "onnx/engine.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <fmt/format.h>

#include "onnx/kernels.h"
#include "onnx/ops.h"

namespace app::infer {

// ---- tensors ----------------------------------------------------------------

std::string_view element_type_name(ElementType t) {
    switch (t) {
        case ElementType::Float32: return "float32";
        case ElementType::Int64: return "int64";
        case ElementType::Int32: return "int32";
        case ElementType::Bool: return "bool";
    }
    return "?";
}

size_t element_size(ElementType t) {
    switch (t) {
        case ElementType::Float32: return 4;
        case ElementType::Int64: return 8;
        case ElementType::Int32: return 4;
        case ElementType::Bool: return 1;
    }
    return 1;
}

// An empty shape counts as a scalar and gives 1, a zero dimension gives 0, and {2, 1, 128} gives
// 256.
Result<size_t> element_count(std::span<const int64_t> shape) {
    constexpr uint64_t kLimit = uint64_t(1) << 31;  // far beyond any model this engine runs
    uint64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) return err(fmt::format("negative dimension {}", d));
        // Dividing the limit keeps the product from wrapping. With n = 2^20 and d = 4096 the
        // quotient is 2^19, which n exceeds, so the shape is refused before the multiplication.
        if (d > 0 && n > kLimit / uint64_t(d)) return err("tensor too large");
        n *= uint64_t(d);
    }
    if (n > kLimit) return err("tensor too large");
    return size_t(n);
}

// The count is checked before any field changes, so a refused shape leaves the tensor as it was.
Status Tensor::reset(ElementType type, std::span<const int64_t> shape) {
    auto n = element_count(shape);
    if (!n) return err(n.error());
    type_ = type;
    shape_.assign(shape.begin(), shape.end());
    count_ = *n;
    const size_t bytes = count_ * element_size(type);
    // Storage grows but does not shrink, so a tensor reused for the same or a smaller shape keeps
    // its memory. Old contents stay in place; a caller that needs zeros has to write them.
    if (bytes_.size() < bytes) bytes_.resize(bytes);
    return {};
}

Result<Tensor> Tensor::zeros(ElementType type, std::vector<int64_t> shape) {
    Tensor t;
    if (auto st = t.reset(type, shape); !st) return err(st.error());
    // Zero bytes read as 0.0f, 0 and false, so one byte fill serves all the element types.
    std::fill(t.bytes_.begin(), t.bytes_.end(), uint8_t(0));
    return t;
}

// Has no way to report an error: if the shape is invalid or its count differs from the number of
// values, the result is a rank-1 tensor of the values. Shape {2, 2} with three values gives shape
// {3}.
Tensor Tensor::from_f32(std::vector<int64_t> shape, std::span<const float> values) {
    Tensor t;
    if (!t.reset(ElementType::Float32, shape) || t.size() != values.size()) {
        t = Tensor();
        (void)t.reset(ElementType::Float32, std::vector<int64_t>{int64_t(values.size())});
    }
    std::copy(values.begin(), values.end(), t.data<float>());
    return t;
}

Tensor Tensor::from_i64(std::vector<int64_t> shape, std::span<const int64_t> values) {
    Tensor t;
    if (!t.reset(ElementType::Int64, shape) || t.size() != values.size()) {
        t = Tensor();
        (void)t.reset(ElementType::Int64, std::vector<int64_t>{int64_t(values.size())});
    }
    std::copy(values.begin(), values.end(), t.data<int64_t>());
    return t;
}

// The span views the tensor's own storage, so it must not outlive the tensor or a reset that makes
// the storage grow.
Result<std::span<const float>> Tensor::f32() const {
    if (type_ != ElementType::Float32)
        return err(fmt::format("expected a float32 tensor, got {}", element_type_name(type_)));
    return std::span<const float>(data<float>(), count_);
}

Result<std::span<const int64_t>> Tensor::i64() const {
    if (type_ != ElementType::Int64)
        return err(fmt::format("expected an int64 tensor, got {}", element_type_name(type_)));
    return std::span<const int64_t>(data<int64_t>(), count_);
}

// ---- models -----------------------------------------------------------------

struct ModelData {
    onnx::ModelProto proto;
    // Graph inputs without an initializer of the same name. The index that fix_input takes counts
    // in this list.
    std::vector<IoInfo> inputs;
    std::vector<IoInfo> outputs;
    // Values given to inputs by bind_constant. The inputs stay in the list above, so indices do
    // not shift; make_plan leaves them out of the plan's inputs.
    std::vector<std::pair<std::string, Tensor>> bound;
};

Model::Model(std::unique_ptr<ModelData> d) : data_(std::move(d)) {}
// Defaulted here because unique_ptr needs the complete ModelData to delete it.
Model::~Model() = default;
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
const std::vector<IoInfo>& Model::inputs() const { return data_->inputs; }
const std::vector<IoInfo>& Model::outputs() const { return data_->outputs; }

namespace {

// Applies to the standard domain alone; read_model ignores the versions of other domains, whose
// operators check_graph refuses.
constexpr int64_t kNewestOpset = 18;

Result<IoInfo> io_info(const onnx::ValueInfoProto& v) {
    IoInfo info;
    info.name = v.name();
    if (!v.type().has_tensor_type()) return err("value " + v.name() + " is not a tensor");
    const auto& tt = v.type().tensor_type();
    auto type = element_type_from_onnx(tt.elem_type());
    if (!type)
        return err(fmt::format("value {} has element type {}, which is not supported", v.name(), tt.elem_type()));
    info.type = *type;
    // Kept apart from the shape because an unknown shape and a scalar both leave the vector empty.
    info.shape_known = tt.has_shape();
    // A dimension without a number, such as a named batch size, becomes -1: (batch, 576) is stored
    // as {-1, 576}.
    if (tt.has_shape())
        for (const auto& d : tt.shape().dim()) info.shape.push_back(d.has_dim_value() ? d.dim_value() : -1);
    return info;
}

// Refuses at load time what the engine cannot run, also inside branches that would not be taken.
// The interpreter and the Builder rely on it: they use the result of find_op and the branches of
// an If without checking them again.
Status check_graph(const onnx::GraphProto& g) {
    for (const auto& init : g.initializer()) {
        if (!element_type_from_onnx(init.data_type()))
            return err(fmt::format("initializer {} has element type {}, which is not supported", init.name(),
                                   init.data_type()));
        // The model arrives as bytes in memory, with no path from which a separate data file could
        // be found.
        if (init.data_location() == onnx::TensorProto_DataLocation_EXTERNAL)
            return err("initializer " + init.name() + " keeps its data outside the model");
    }
    if (g.sparse_initializer_size() > 0) return err("sparse initializers are not supported");
    for (const auto& n : g.node()) {
        if (!n.domain().empty() && n.domain() != "ai.onnx")
            return err(fmt::format("operator {} of domain {} is not supported", n.op_type(), n.domain()));
        const OpInfo* op = find_op(n.op_type());
        if (!op) return err(fmt::format("operator {} is not supported", n.op_type()));
        for (const auto& a : n.attribute()) {
            // An unknown attribute is an error and is not skipped, since it could change what the
            // operator computes.
            if (std::find(op->attributes.begin(), op->attributes.end(), a.name()) == op->attributes.end())
                return err(fmt::format("{}: attribute {} is not supported", node_label(n), a.name()));
            if (a.type() == onnx::AttributeProto_AttributeType_GRAPH) {
                if (auto st = check_graph(a.g()); !st) return st;
            }
        }
        if (op->type == "If") {
            const auto* t = find_attr(n, "then_branch");
            const auto* e = find_attr(n, "else_branch");
            if (!t || !e || !t->has_g() || !e->has_g()) return err(node_label(n) + ": needs both branches");
            // Later code walks the node's outputs and takes the branch output at the same index,
            // so the counts have to agree.
            if (t->g().output_size() != n.output_size() || e->g().output_size() != n.output_size())
                return err(node_label(n) + ": branches and node differ in their outputs");
        }
        if (op->check) {
            if (auto st = op->check(n); !st) return st;
        }
    }
    return {};
}

// A negative declared dimension accepts any size: {-1, 576} takes {1, 576} but not {1, 512}, nor
// {576} with its other rank. An input of unknown shape takes any shape.
bool dims_fit(const IoInfo& declared_info, std::span<const int64_t> fixed) {
    if (!declared_info.shape_known) return true;
    std::span<const int64_t> declared = declared_info.shape;
    if (declared.size() != fixed.size()) return false;
    for (size_t i = 0; i < fixed.size(); ++i)
        if (declared[i] >= 0 && declared[i] != fixed[i]) return false;
    return true;
}

std::string shape_text(std::span<const int64_t> s) {
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

}  // namespace

Result<Model> read_model(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return err("the model is empty");
    // ParseFromArray takes its length as an int, so a larger size would not survive the cast.
    if (bytes.size() > size_t(INT_MAX)) return err("the model is too large");
    auto d = std::make_unique<ModelData>();
    if (!d->proto.ParseFromArray(bytes.data(), int(bytes.size())))
        return err("the model is truncated or is not an ONNX model");
    if (!d->proto.has_graph() || d->proto.graph().node_size() == 0 || d->proto.graph().output_size() == 0)
        return err("the model has no graph");
    bool has_opset = false;
    for (const auto& o : d->proto.opset_import()) {
        // ONNX gives its standard operators two spellings of the domain, the empty name and
        // "ai.onnx".
        if (o.domain().empty() || o.domain() == "ai.onnx") {
            has_opset = true;
            if (o.version() > kNewestOpset)
                return err(fmt::format("operator set {} is newer than {}", o.version(), kNewestOpset));
        }
    }
    if (!has_opset) return err("the model imports no standard operator set");
    const auto& g = d->proto.graph();
    if (auto st = check_graph(g); !st) return err(st.error());
    for (const auto& in : g.input()) {
        // An input that also has an initializer is treated as a constant and cannot be set by the
        // caller. With graph inputs a, w, b and an initializer for w, b becomes input 1.
        bool is_init = std::any_of(g.initializer().begin(), g.initializer().end(),
                                   [&](const auto& t) { return t.name() == in.name(); });
        if (is_init) continue;
        auto info = io_info(in);
        if (!info) return err(info.error());
        d->inputs.push_back(std::move(*info));
    }
    for (const auto& out : g.output()) {
        auto info = io_info(out);
        if (!info) return err(info.error());
        d->outputs.push_back(std::move(*info));
    }
    return Model(std::move(d));
}

// Narrows a declared shape to a concrete one. Since the result is stored as the new declaration,
// fixing the same input again succeeds only with the same shape.
Status Model::fix_input(size_t index, ElementType type, std::vector<int64_t> shape) {
    if (index >= data_->inputs.size()) return err(fmt::format("the model has no input {}", index));
    auto& in = data_->inputs[index];
    if (type != in.type)
        return err(fmt::format("input {} is {}, not {}", in.name, element_type_name(in.type), element_type_name(type)));
    // Called for its checks alone: it stops negative and oversized dimensions, which dims_fit
    // would let through where the declaration is open.
    if (auto n = element_count(shape); !n) return err(fmt::format("input {}: {}", in.name, n.error()));
    if (!dims_fit(in, shape))
        return err(fmt::format("input {} of shape {} cannot take shape {}", in.name, shape_text(in.shape),
                               shape_text(shape)));
    in.shape = std::move(shape);
    in.shape_known = true;
    return {};
}

// Needs the declared type and a shape that fits. If a name is bound twice, both entries are kept
// and the later one wins, because plans enter them by name in order.
Status Model::bind_constant(std::string_view name, Tensor value) {
    auto it = std::find_if(data_->inputs.begin(), data_->inputs.end(), [&](const IoInfo& i) { return i.name == name; });
    if (it == data_->inputs.end()) return err(fmt::format("the model has no input {}", name));
    if (value.type() != it->type)
        return err(fmt::format("input {} is {}, not {}", name, element_type_name(it->type), element_type_name(value.type())));
    if (!dims_fit(*it, value.shape()))
        return err(fmt::format("input {} of shape {} cannot take shape {}", name, shape_text(it->shape),
                               shape_text(value.shape())));
    it->shape = value.shape();
    it->shape_known = true;
    // The key is a copy, as the caller's view may not last as long as the model.
    data_->bound.emplace_back(std::string(name), std::move(value));
    return {};
}

// ---- plans ------------------------------------------------------------------

namespace {

// Says where a value of a folded plan lives. Const indexes PlanData::consts, Dyn indexes both
// PlanData::dyn and the tensors of a Run, and None stands for an optional input left out.
struct ValueRef {
    enum Kind : uint8_t { None, Const, Dyn } kind = None;
    uint32_t index = 0;
};

// Only the description of a value computed at run time; each Run allocates the storage for it.
struct DynValue {
    ElementType type;
    std::vector<int64_t> shape;
};

// A step with a kernel of its own; set up once, then only read.
struct FastStep {
    virtual ~FastStep() = default;
    // Const because several runs may share the step: what it writes goes to the outputs and to the
    // caller's scratch buffer.
    virtual void run(std::span<const Tensor* const> in, std::span<Tensor* const> out, float* scratch) const = 0;
    // How many floats run may write to scratch. Steps execute one after another and keep nothing
    // there, so one buffer of the largest size serves the whole plan.
    size_t scratch_floats = 0;
};

}  // namespace

struct PlanStep {
    const OpInfo* op = nullptr;
    // Points into PlanData::proto, so it is valid as long as the plan is.
    const onnx::NodeProto* node = nullptr;
    std::vector<ValueRef> in;
    std::vector<int32_t> out;  // dynamic slot, -1 when nobody reads it
    // Null when no specialised kernel applies; execute then calls the operator's general function.
    std::unique_ptr<FastStep> fast;
    std::string label;
};

struct PlanData {
    onnx::ModelProto proto;  // steps point into its nodes
    // Decides which of the two groups of fields below a Run works from.
    bool folded = true;
    std::vector<IoInfo> inputs, outputs;
    // Folded plans.
    std::deque<Tensor> consts;
    std::vector<DynValue> dyn;
    // For each plan input, in order, its index in dyn.
    std::vector<int32_t> input_slots;
    // Parallel to outputs. An entry may be a constant when folding settled the whole output.
    std::vector<ValueRef> output_refs;
    std::vector<PlanStep> steps;
    size_t scratch_floats = 0;
    // Interpreted plans.
    std::vector<std::pair<std::string, Tensor>> bound;
    PlanInfo info;
};

Plan::Plan(std::unique_ptr<PlanData> d) : data_(std::move(d)) {}
Plan::~Plan() = default;
const std::vector<IoInfo>& Plan::inputs() const { return data_->inputs; }
const std::vector<IoInfo>& Plan::outputs() const { return data_->outputs; }
const PlanInfo& Plan::info() const { return data_->info; }

namespace {

// ---- the interpreter: every node on every run, conditionals included ---------

class Env {
public:
    // Names visible while one graph is interpreted. An If branch gets a child that looks outwards
    // to its parent, so it can read outer values while its own names disappear with it.
    explicit Env(const Env* parent) : parent_(parent) {}
    const Tensor* find(std::string_view name) const {
        // Goes from the innermost scope outwards, so a name defined in a branch hides the same
        // name outside.
        for (const Env* e = this; e; e = e->parent_) {
            auto it = e->names_.find(name);
            if (it != e->names_.end()) return it->second;
        }
        return nullptr;
    }
    Tensor& own(std::string_view name) {
        Tensor& t = owned_.emplace_back();
        names_[name] = &t;
        return t;
    }
    void set(std::string_view name, const Tensor* t) { names_[name] = t; }

private:
    const Env* parent_;
    // Keys are views of strings held by the plan, which therefore has to outlive the Env.
    std::unordered_map<std::string_view, const Tensor*> names_;
    // A deque, because names_ and the operators' argument lists hold pointers to its elements, and
    // appending to a deque does not move them.
    std::deque<Tensor> owned_;
};

// Runs nodes in the order listed, so a producer has to come before its readers; otherwise the
// lookup fails with an error. Initializers are decoded again on each call.
Status interpret(const onnx::GraphProto& g, Env& env) {
    for (const auto& init : g.initializer()) {
        auto t = tensor_from_proto(init);
        if (!t) return err(t.error());
        env.own(init.name()) = std::move(*t);
    }
    std::vector<const Tensor*> ins;
    std::vector<Tensor*> outs;
    for (const auto& n : g.node()) {
        const OpInfo* op = find_op(n.op_type());
        ins.clear();
        for (const auto& name : n.input()) {
            if (name.empty()) {
                // Keeps the place of an omitted input. An LSTM without input 4 still finds its
                // initial states at 5 and 6.
                ins.push_back(nullptr);
                continue;
            }
            const Tensor* t = env.find(name);
            if (!t) return err(fmt::format("{} reads {}, which is not defined", node_label(n), name));
            ins.push_back(t);
        }
        // An operator without a function is handled as an If, whose branches are run by recursion
        // rather than by a kernel.
        if (!op->fn) {  // If
            if (ins.empty() || !ins[0] || ins[0]->size() != 1 || ins[0]->type() != ElementType::Bool)
                return err(node_label(n) + ": the condition must be one bool");
            const bool cond = ins[0]->data<uint8_t>()[0] != 0;
            const auto& branch = find_attr(n, cond ? "then_branch" : "else_branch")->g();
            Env child(&env);
            if (auto st = interpret(branch, child); !st) return st;
            for (int i = 0; i < n.output_size(); ++i) {
                const Tensor* t = child.find(branch.output(i).name());
                if (!t) return err(node_label(n) + ": a branch output is not defined");
                // Copied, since the tensor may belong to the child scope, which is destroyed at
                // the end of this block.
                if (!n.output(i).empty()) env.own(n.output(i)) = *t;
            }
            continue;
        }
        outs.clear();
        // Inputs were looked up before the outputs are created here, so a new output cannot
        // replace a tensor the node is about to read.
        for (const auto& name : n.output()) outs.push_back(name.empty() ? nullptr : &env.own(name));
        if (auto st = op->fn(OpCall{n, ins, outs}); !st) return st;
    }
    return {};
}

// ---- folding ----------------------------------------------------------------

class Scope {
public:
    // The counterpart of Env while folding. It maps names to references instead of tensors; the
    // values themselves belong to PlanData, so results of a branch outlive its scope without a
    // copy.
    explicit Scope(const Scope* parent) : parent_(parent) {}
    const ValueRef* find(std::string_view name) const {
        for (const Scope* s = this; s; s = s->parent_) {
            auto it = s->names_.find(name);
            if (it != s->names_.end()) return &it->second;
        }
        return nullptr;
    }
    void set(std::string_view name, ValueRef r) { names_[name] = r; }

private:
    const Scope* parent_;
    std::unordered_map<std::string_view, ValueRef> names_;
};

// Walks the graph once and sorts each node into one of four outcomes: an If replaced by the chosen
// branch, a copy replaced by its source, a result stored as a constant, or a step left for run
// time.
class Builder {
public:
    explicit Builder(PlanData& pd) : pd_(pd) {}

    ValueRef add_const(Tensor t) {
        pd_.consts.push_back(std::move(t));
        return {ValueRef::Const, uint32_t(pd_.consts.size() - 1)};
    }
    ValueRef add_dyn(ElementType type, std::vector<int64_t> shape) {
        pd_.dyn.push_back({type, std::move(shape)});
        return {ValueRef::Dyn, uint32_t(pd_.dyn.size() - 1)};
    }

    // Used for the main graph and for chosen branches alike. Both append to the same step list, so
    // the finished plan is flat.
    Status graph(const onnx::GraphProto& g, Scope& scope) {
        for (const auto& init : g.initializer()) {
            auto t = tensor_from_proto(init);
            if (!t) return err(t.error());
            scope.set(init.name(), add_const(std::move(*t)));
        }
        for (const auto& n : g.node())
            if (auto st = node(n, scope); !st) return st;
        return {};
    }

private:
    // A stand-in for a value: the constant itself, or zeros of the value's shape.
    const Tensor* sample(const ValueRef& r, std::deque<Tensor>& temp) {
        if (r.kind == ValueRef::None) return nullptr;
        if (r.kind == ValueRef::Const) return &pd_.consts[r.index];
        const auto& d = pd_.dyn[r.index];
        auto z = Tensor::zeros(d.type, d.shape);
        // temp is a deque so that pointers returned earlier stay valid while further samples are
        // added.
        temp.push_back(z ? std::move(*z) : Tensor());
        return &temp.back();
    }

    Status node(const onnx::NodeProto& n, Scope& scope) {
        const OpInfo* op = find_op(n.op_type());
        std::vector<ValueRef> ins;
        // Stays true for a node with no inputs or only omitted ones, so such a node is folded too.
        bool all_const = true;
        for (const auto& name : n.input()) {
            if (name.empty()) {
                ins.push_back({});
                continue;
            }
            const ValueRef* r = scope.find(name);
            if (!r) return err(fmt::format("{} reads {}, which is not defined", node_label(n), name));
            ins.push_back(*r);
            if (r->kind == ValueRef::Dyn) all_const = false;
        }
        // The condition picks a branch now. Its nodes join the plan at this point and the other
        // branch leaves nothing behind.
        if (!op->fn) {  // If: only a condition known now can be folded
            if (ins.empty() || ins[0].kind != ValueRef::Const)
                return err(node_label(n) + ": a condition known only at run time is not supported");
            const Tensor& c = pd_.consts[ins[0].index];
            if (c.size() != 1 || c.type() != ElementType::Bool)
                return err(node_label(n) + ": the condition must be one bool");
            const auto& branch = find_attr(n, c.data<uint8_t>()[0] ? "then_branch" : "else_branch")->g();
            Scope child(&scope);
            if (auto st = graph(branch, child); !st) return st;
            for (int i = 0; i < n.output_size(); ++i) {
                const ValueRef* r = child.find(branch.output(i).name());
                if (!r) return err(node_label(n) + ": a branch output is not defined");
                // The node's output name becomes another name for the branch's value, so nothing
                // is copied at run time.
                if (!n.output(i).empty()) scope.set(n.output(i), *r);
            }
            return {};
        }
        // A copy of a run-time value is that value.
        if (!all_const && ins.size() == 1 && n.output_size() == 1 && ins[0].kind == ValueRef::Dyn &&
            (op->type == "Identity" ||
             (op->type == "Cast" && element_type_from_onnx(int32_t(attr_int(n, "to", 0))) == pd_.dyn[ins[0].index].type))) {
            // Only the name is bound to the existing value, so neither a step nor a slot is added.
            // A Cast comes here only when its target type is the type the value already has.
            if (!n.output(0).empty()) scope.set(n.output(0), ins[0]);
            return {};
        }
        // Bit i of shape_inputs marks input i as one whose values decide the output shape; binary
        // 10 marks input 1. Zeros in place of such a value would give a wrong shape, so it has to
        // be constant. Operators that look at shapes alone are exempt.
        if (!all_const && !op->shape_only) {
            for (size_t i = 0; i < ins.size(); ++i)
                if ((op->shape_inputs >> i & 1u) && ins[i].kind == ValueRef::Dyn)
                    return err(fmt::format("{}: input {} decides a shape and must be known when the plan is made",
                                           node_label(n), i));
        }
        // Run the operator on constants, or on zeros to learn the output shapes.
        std::deque<Tensor> temp;
        std::vector<const Tensor*> in_ptrs;
        for (const auto& r : ins) in_ptrs.push_back(sample(r, temp));
        std::vector<Tensor> results(size_t(n.output_size()));
        std::vector<Tensor*> out_ptrs;
        for (int i = 0; i < n.output_size(); ++i) out_ptrs.push_back(n.output(i).empty() ? nullptr : &results[i]);
        // A node whose inputs do not fit together is reported here, while planning, rather than on
        // the first run.
        if (auto st = op->fn(OpCall{n, in_ptrs, out_ptrs}); !st) return st;
        // For a shape-only operator the zeros do not matter: the shape of an input fixed at {1,
        // 576} is the same on each run, so the result can be kept as a constant.
        if (all_const || op->shape_only) {
            for (int i = 0; i < n.output_size(); ++i)
                if (!n.output(i).empty()) scope.set(n.output(i), add_const(std::move(results[i])));
            return {};
        }
        PlanStep step;
        step.op = op;
        // Borrowed from the graph inside PlanData, which make_plan fills before building starts.
        step.node = &n;
        step.in = std::move(ins);
        step.label = n.op_type();
        for (int i = 0; i < n.output_size(); ++i) {
            if (n.output(i).empty()) {
                step.out.push_back(-1);
                continue;
            }
            // The values computed from zeros are dropped; only the type and shape are kept for the
            // slot.
            ValueRef r = add_dyn(results[i].type(), results[i].shape());
            step.out.push_back(int32_t(r.index));
            scope.set(n.output(i), r);
        }
        pd_.steps.push_back(std::move(step));
        return {};
    }

    PlanData& pd_;
};

// ---- specialised steps --------------------------------------------------------

struct ConvFast final : FastStep {
    // w holds M rows of C * K weights, one row per output channel; b holds one bias per row or is
    // empty.
    std::vector<float> w, b;
    // N, C and L are the input's shape, M and K the outer sizes of the weights, and T the output
    // length. pl is the left padding; the right one is not stored, because taps at or past L read
    // as zero anyway.
    int64_t N, C, L, M, K, T, stride, dil, pl;
    bool relu = false;
    bool direct = false;  // one input channel, no padding: windows read in place

    // Treats the convolution as a matrix product: each output position is a window of C * K
    // values, and dot_rows multiplies T windows by M weight rows for each batch item.
    void run(std::span<const Tensor* const> in, std::span<Tensor* const> out, float* scratch) const override {
        const float* x = in[0]->data<float>();
        float* y = out[0]->data<float>();
        const size_t cols = size_t(C * K);
        for (int64_t n = 0; n < N; ++n) {
            const float* xn = x + n * C * L;
            const float* X = xn;
            // Distance in floats between the starts of neighbouring windows: the stride when they
            // are read in place, a full row when they are gathered in scratch.
            size_t xs = size_t(stride);
            if (!direct) {
                for (int64_t t = 0; t < T; ++t) {
                    float* row = scratch + t * cols;
                    // Taps k in [k0, k1) fall inside the input; the rest read padding.
                    const int64_t first = t * stride - pl;
                    // With pl = 1, K = 3, stride and dilation 1 and a long enough input, t = 0
                    // gives first = -1, k0 = 1 and k1 = 3: tap 0 is zero and taps 1 and 2 read
                    // samples 0 and 1.
                    int64_t k0 = 0, k1 = K;
                    while (k0 < K && first + k0 * dil < 0) ++k0;
                    while (k1 > k0 && first + (k1 - 1) * dil >= L) --k1;
                    for (int64_t ci = 0; ci < C; ++ci) {
                        const float* xr = xn + ci * L + first;
                        float* dst = row + ci * K;
                        for (int64_t k = 0; k < k0; ++k) dst[k] = 0.0f;
                        for (int64_t k = k0; k < k1; ++k) dst[k] = xr[k * dil];
                        for (int64_t k = k1; k < K; ++k) dst[k] = 0.0f;
                    }
                }
                X = scratch;
                xs = cols;
            }
            kernels::dot_rows(w.data(), size_t(M), cols, X, xs, size_t(T), b.empty() ? nullptr : b.data(), relu,
                              y + n * M * T);
        }
    }
};

// Returns null when the shape of the problem does not suit the kernel, for example grouped
// convolution or weights known only at run time. The step then keeps the general function.
std::unique_ptr<ConvFast> make_conv_fast(const PlanData& pd, const PlanStep& s) {
    if (s.in.size() < 2 || s.in[1].kind != ValueRef::Const || s.in[0].kind != ValueRef::Dyn) return nullptr;
    if (s.in.size() > 2 && s.in[2].kind == ValueRef::Dyn) return nullptr;
    if (attr_int(*s.node, "group", 1) != 1) return nullptr;
    const Tensor& w = pd.consts[s.in[1].index];
    const DynValue& x = pd.dyn[s.in[0].index];
    const DynValue& y = pd.dyn[s.out[0]];
    if (x.type != ElementType::Float32 || x.shape.size() != 3 || w.rank() != 3) return nullptr;
    auto f = std::make_unique<ConvFast>();
    f->N = x.shape[0];
    f->C = x.shape[1];
    f->L = x.shape[2];
    f->M = w.shape()[0];
    f->K = w.shape()[2];
    // Taken from the shape found in the trial run with zeros, so the length formula is not
    // repeated here.
    f->T = y.shape[2];
    // The ONNX defaults, which hold when the attributes below are absent.
    f->stride = 1;
    f->dil = 1;
    f->pl = 0;
    int64_t pr = 0;
    if (const auto* a = find_attr(*s.node, "strides"); a && a->ints_size() == 1) f->stride = a->ints(0);
    if (const auto* a = find_attr(*s.node, "dilations"); a && a->ints_size() == 1) f->dil = a->ints(0);
    if (const auto* a = find_attr(*s.node, "pads"); a && a->ints_size() == 2) {
        f->pl = a->ints(0);
        pr = a->ints(1);
    }
    const float* wp = w.data<float>();
    f->w.assign(wp, wp + w.size());
    if (s.in.size() > 2 && s.in[2].kind == ValueRef::Const) {
        const Tensor& b = pd.consts[s.in[2].index];
        f->b.assign(b.data<float>(), b.data<float>() + b.size());
    }
    // With one channel and no dilation a window is K neighbouring samples. Further channels would
    // lie L floats apart, and padding would need zeros the input does not contain, so those cases
    // gather rows first.
    f->direct = f->C == 1 && f->dil == 1 && f->pl == 0 && pr == 0;
    // One gathered row for each output position, reused for each batch item: T = 4, C = 2 and K =
    // 3 need 24 floats.
    f->scratch_floats = f->direct ? 0 : size_t(f->T * f->C * f->K);
    return f;
}

struct LstmFast final : FastStep {
    std::vector<float> wr;    // [4H][I + H]: input and recurrent weights side by side
    std::vector<float> bias;  // [4H]: both biases summed
    // Sequence length, batch size and input width come from the shape of the input, H from
    // hidden_size.
    int64_t S, B, I, H;

    // Carries the hidden and cell state in h and c, updated in place at each time step, so after
    // the loop they hold the final states.
    void run(std::span<const Tensor* const> in, std::span<Tensor* const> out, float* scratch) const override {
        const size_t cols = size_t(I + H);
        // Scratch is cut into four parts in this order: the joined input of I + H floats, 4 * H
        // gates, then B * H floats each for h and c. make_lstm_fast has to reserve the same total.
        float* xh = scratch;
        float* gates = xh + cols;
        float* hbuf = gates + 4 * H;
        float* cbuf = hbuf + B * H;
        // If the graph names the final states, the work is done straight in their output tensors;
        // otherwise the buffers in scratch take their place.
        float* h = out.size() > 1 && out[1] ? out[1]->data<float>() : hbuf;
        float* c = out.size() > 2 && out[2] ? out[2]->data<float>() : cbuf;
        const Tensor* h0 = in.size() > 5 ? in[5] : nullptr;
        const Tensor* c0 = in.size() > 6 ? in[6] : nullptr;
        // Initial states are copied, so the input tensors stay unchanged; an omitted one starts at
        // zero.
        for (int64_t i = 0; i < B * H; ++i) {
            h[i] = h0 ? h0->data<float>()[i] : 0.0f;
            c[i] = c0 ? c0->data<float>()[i] : 0.0f;
        }
        const float* x = in[0]->data<float>();
        float* y = out.size() > 0 && out[0] ? out[0]->data<float>() : nullptr;
        for (int64_t s = 0; s < S; ++s)
            for (int64_t b = 0; b < B; ++b) {
                std::memcpy(xh, x + (s * B + b) * I, size_t(I) * sizeof(float));
                // The previous hidden state has to be copied before lstm_cell overwrites it, as
                // the gates depend on the old value.
                std::memcpy(xh + I, h + b * H, size_t(H) * sizeof(float));
                // A single window, so the distance between windows is 0 and is not needed. The
                // joined row gives input and recurrent products in one call.
                kernels::dot_rows(wr.data(), size_t(4 * H), cols, xh, 0, 1, bias.data(), false, gates);
                kernels::lstm_cell(gates, size_t(H), c + b * H, h + b * H);
                if (y) std::memcpy(y + (s * B + b) * H, h + b * H, size_t(H) * sizeof(float));
            }
    }
};

// Needs constant weights, and a bias that is constant or absent, because they are rearranged here
// once. Initial states may still be run-time values.
std::unique_ptr<LstmFast> make_lstm_fast(const PlanData& pd, const PlanStep& s) {
    auto is_const = [&](size_t i) { return i < s.in.size() && s.in[i].kind == ValueRef::Const; };
    // An input past the end of the list counts the same as one given with an empty name.
    auto absent = [&](size_t i) { return i >= s.in.size() || s.in[i].kind == ValueRef::None; };
    if (!is_const(1) || !is_const(2) || !(absent(3) || is_const(3)) || s.in[0].kind != ValueRef::Dyn) return nullptr;
    const Tensor& w = pd.consts[s.in[1].index];
    const Tensor& r = pd.consts[s.in[2].index];
    const DynValue& x = pd.dyn[s.in[0].index];
    auto f = std::make_unique<LstmFast>();
    f->S = x.shape[0];
    f->B = x.shape[1];
    f->I = x.shape[2];
    f->H = attr_int(*s.node, "hidden_size", 0);
    const int64_t I = f->I, H = f->H;
    f->wr.resize(size_t(4 * H * (I + H)));
    for (int64_t g = 0; g < 4 * H; ++g) {
        std::memcpy(&f->wr[g * (I + H)], w.data<float>() + g * I, size_t(I) * sizeof(float));
        std::memcpy(&f->wr[g * (I + H) + I], r.data<float>() + g * H, size_t(H) * sizeof(float));
    }
    f->bias.assign(size_t(4 * H), 0.0f);
    if (is_const(3)) {
        const Tensor& b = pd.consts[s.in[3].index];
        // The tensor holds 4 * H input biases and then 4 * H recurrent ones. Both are added to the
        // same gate, so their sum is enough.
        for (int64_t g = 0; g < 4 * H; ++g) f->bias[g] = b.data<float>()[g] + b.data<float>()[4 * H + g];
    }
    // For I = H = 128 and B = 1 this is 256 + 512 + 256 = 1024 floats, matching the division at
    // the top of run.
    f->scratch_floats = size_t((I + H) + 4 * H + 2 * f->B * H);
    return f;
}

// Works on the finished step list in a fixed order: unread steps are dropped before kernels are
// built for them, and fusion needs both the use counts and the specialised Conv steps.
void optimise(PlanData& pd) {
    // Uses of each dynamic value.
    std::vector<int> uses(pd.dyn.size(), 0);
    for (const auto& s : pd.steps)
        for (const auto& r : s.in)
            if (r.kind == ValueRef::Dyn) ++uses[r.index];
    for (const auto& r : pd.output_refs)
        if (r.kind == ValueRef::Dyn) uses[r.index] += 1000;  // never fused away or dropped

    // Steps whose results nobody reads go, last first.
    for (size_t i = pd.steps.size(); i-- > 0;) {
        auto& s = pd.steps[i];
        bool used = false;
        for (int32_t o : s.out) used |= o >= 0 && uses[o] > 0;
        if (used) continue;
        // Giving up these reads can leave an earlier producer without readers. Walking backwards
        // reaches it afterwards, so a whole unread chain goes in one pass.
        for (const auto& r : s.in)
            if (r.kind == ValueRef::Dyn) --uses[r.index];
        pd.steps.erase(pd.steps.begin() + long(i));
    }

    for (auto& s : pd.steps) {
        if (s.op->type == "Conv") s.fast = make_conv_fast(pd, s);
        if (s.op->type == "LSTM") s.fast = make_lstm_fast(pd, s);
    }

    // A Relu that alone reads a specialised Conv's result runs inside it.
    for (size_t i = 0; i + 1 < pd.steps.size(); ++i) {
        auto& conv = pd.steps[i];
        // Exactly one use means no other step needs the result before the Relu. A graph output
        // counts at least 1000 and so is not fused.
        if (!conv.fast || conv.op->type != "Conv" || uses[conv.out[0]] != 1) continue;
        for (size_t j = i + 1; j < pd.steps.size(); ++j) {
            auto& relu = pd.steps[j];
            if (relu.op->type != "Relu" || relu.in.empty() || relu.in[0].kind != ValueRef::Dyn ||
                int32_t(relu.in[0].index) != conv.out[0])
                continue;
            // The cast holds because a Conv step gets its fast kernel from make_conv_fast alone.
            static_cast<ConvFast*>(conv.fast.get())->relu = true;
            // The Conv now writes the Relu's slot directly. That slot had no other writer, and its
            // readers come after the Relu, hence after the Conv as well.
            conv.out[0] = relu.out[0];
            conv.label = "Conv+Relu";
            pd.steps.erase(pd.steps.begin() + long(j));
            break;
        }
    }
    for (const auto& s : pd.steps) {
        // The largest need, not the sum, since steps take turns with the buffer.
        if (s.fast) pd.scratch_floats = std::max(pd.scratch_floats, s.fast->scratch_floats);
        pd.info.steps.push_back(s.label);
    }
    pd.info.constants = pd.consts.size();
}

}  // namespace

// Takes the model by value and moves its graph and bound values into the plan. Folding computes
// all shapes here, so a run allocates its tensors once and graph errors appear while planning.
Result<std::shared_ptr<const Plan>> make_plan(Model model, PlanOptions options) {
    ModelData& md = model.data();
    auto pd = std::make_unique<PlanData>();
    pd->folded = options.fold;
    for (const auto& in : md.inputs) {
        bool bound = std::any_of(md.bound.begin(), md.bound.end(), [&](const auto& b) { return b.first == in.name; });
        if (bound) continue;
        // Required without folding too, since a Run allocates its input tensors from these shapes.
        if (!in.shape_known) return err("input " + in.name + " has no fixed shape");
        for (int64_t d : in.shape)
            if (d < 0) return err("input " + in.name + " has no fixed shape");
        // Run counts inputs in this list. With inputs x, sr, y and sr bound, y is input 1 of the
        // plan.
        pd->inputs.push_back(in);
    }
    // Moved before the graph is walked, because steps keep pointers to its nodes.
    pd->proto = std::move(md.proto);
    pd->bound = std::move(md.bound);
    pd->outputs = md.outputs;
    const auto& g = pd->proto.graph();

    // Nothing is evaluated in advance here, so errors from operators first appear in execute.
    if (!options.fold) {
        pd->info.steps.push_back("interpreter");
        return std::shared_ptr<const Plan>(std::make_shared<Plan>(std::move(pd)));
    }

    Builder b(*pd);
    Scope top(nullptr);
    // Bound values and inputs have to be in scope before the walk, as nodes look up their names in
    // it.
    for (const auto& [name, value] : pd->bound) top.set(name, b.add_const(value));
    for (const auto& in : pd->inputs) {
        ValueRef r = b.add_dyn(in.type, in.shape);
        pd->input_slots.push_back(int32_t(r.index));
        top.set(in.name, r);
    }
    if (auto st = b.graph(g, top); !st) return err(st.error());
    for (size_t i = 0; i < size_t(g.output_size()); ++i) {
        const ValueRef* r = top.find(g.output(int(i)).name());
        if (!r) return err("output " + g.output(int(i)).name() + " is not defined");
        // Pushed in graph order, the order in which read_model listed the outputs, so one index
        // serves both lists.
        pd->output_refs.push_back(*r);
        auto& info = pd->outputs[i];
        // Replaces the declared type and shape, which may have open dimensions, by those found
        // while folding.
        if (r->kind == ValueRef::Const) {
            info.type = pd->consts[r->index].type();
            info.shape = pd->consts[r->index].shape();
        } else if (r->kind == ValueRef::Dyn) {
            info.type = pd->dyn[r->index].type;
            info.shape = pd->dyn[r->index].shape;
        }
    }
    // Comes after the outputs are recorded; without them optimise would take the steps that
    // produce them for unread.
    optimise(*pd);
    return std::shared_ptr<const Plan>(std::make_shared<Plan>(std::move(pd)));
}

// ---- runs -------------------------------------------------------------------

struct Run::State {
    // Held for the life of the run, because step_in points at constants inside the plan.
    std::shared_ptr<const Plan> plan;
    std::vector<Tensor> dyn;  // folded: every value computed at run time
    std::vector<float> scratch;
    // Argument lists for each step, resolved once so that execute has no lookups to do. They point
    // into dyn, which must not be resized after the constructor.
    std::vector<std::vector<const Tensor*>> step_in;
    std::vector<std::vector<Tensor*>> step_out;
    std::vector<Tensor> inputs, outputs;  // interpreted plans
    // Set only at the end of a successful execution; output returns null while it is false.
    bool ran = false;
};

Run::Run(std::shared_ptr<const Plan> plan) : s_(std::make_unique<State>()) {
    s_->plan = std::move(plan);
    const PlanData& pd = s_->plan->data();
    if (pd.folded) {
        // Sized in full before the loop below takes addresses of its elements.
        s_->dyn.resize(pd.dyn.size());
        for (size_t i = 0; i < pd.dyn.size(); ++i) {
            auto z = Tensor::zeros(pd.dyn[i].type, pd.dyn[i].shape);
            // Starts as zeros, so an input the caller has not filled reads as zero.
            if (z) s_->dyn[i] = std::move(*z);
        }
        s_->scratch.assign(pd.scratch_floats, 0.0f);
        for (const auto& st : pd.steps) {
            auto& in = s_->step_in.emplace_back();
            for (const auto& r : st.in)
                in.push_back(r.kind == ValueRef::Const ? &pd.consts[r.index]
                             : r.kind == ValueRef::Dyn ? &s_->dyn[r.index]
                                                       : nullptr);
            auto& out = s_->step_out.emplace_back();
            for (int32_t o : st.out) out.push_back(o >= 0 ? &s_->dyn[o] : nullptr);
        }
    } else {
        for (const auto& in : pd.inputs) {
            auto z = Tensor::zeros(in.type, in.shape);
            // Only inputs need storage up front; intermediate values live in an Env made for each
            // execution.
            s_->inputs.push_back(z ? std::move(*z) : Tensor());
        }
        s_->outputs.resize(pd.outputs.size());
    }
}

Run::~Run() = default;
// Moving passes on the pointer to State, whose address does not change, so the pointers in step_in
// and step_out stay valid. The moved-from Run has no State and can only be destroyed or assigned
// to.
Run::Run(Run&&) noexcept = default;
Run& Run::operator=(Run&&) noexcept = default;

// A writable view of the input's own memory, which stays in place between runs, so a caller can
// keep it and write new values before each execute. A bad index or an input that is not float32
// gives an empty span.
std::span<float> Run::input(size_t index) {
    const PlanData& pd = s_->plan->data();
    if (index >= pd.inputs.size() || pd.inputs[index].type != ElementType::Float32) return {};
    Tensor& t = pd.folded ? s_->dyn[pd.input_slots[index]] : s_->inputs[index];
    return {t.data<float>(), t.size()};
}

// Copies the bytes of any element type. The shape has to match exactly, as the plan was made for
// it.
Status Run::set_input(size_t index, const Tensor& value) {
    const PlanData& pd = s_->plan->data();
    if (index >= pd.inputs.size()) return err(fmt::format("the plan has no input {}", index));
    Tensor& t = pd.folded ? s_->dyn[pd.input_slots[index]] : s_->inputs[index];
    if (value.type() != t.type() || value.shape() != t.shape())
        return err(fmt::format("input {} takes {} {}, not {} {}", pd.inputs[index].name, element_type_name(t.type()),
                               shape_text(t.shape()), element_type_name(value.type()), shape_text(value.shape())));
    // An empty tensor is skipped, because memcpy must not be given null pointers even for a length
    // of zero.
    if (value.byte_size()) std::memcpy(t.raw(), value.raw(), value.byte_size());
    return {};
}

Status Run::execute() {
    const PlanData& pd = s_->plan->data();
    // Cleared first, so a failed execution does not leave old or half-written results readable.
    s_->ran = false;
    if (pd.folded) {
        for (size_t i = 0; i < pd.steps.size(); ++i) {
            const PlanStep& st = pd.steps[i];
            if (st.fast) {
                // A specialised step returns no status; its conditions were checked when the plan
                // was made.
                st.fast->run(s_->step_in[i], s_->step_out[i], s_->scratch.data());
            } else if (auto r = st.op->fn(OpCall{*st.node, s_->step_in[i], s_->step_out[i]}); !r) {
                return r;
            }
        }
        s_->ran = true;
        return {};
    }
    Env env(nullptr);
    // The Env borrows bound values and inputs without copying them, so both keep their values for
    // the next run.
    for (const auto& [name, value] : pd.bound) env.set(name, &value);
    for (size_t i = 0; i < pd.inputs.size(); ++i) env.set(pd.inputs[i].name, &s_->inputs[i]);
    const auto& g = pd.proto.graph();
    if (auto st = interpret(g, env); !st) return st;
    for (int i = 0; i < g.output_size(); ++i) {
        const Tensor* t = env.find(g.output(i).name());
        if (!t) return err("output " + g.output(i).name() + " is not defined");
        // Copied because the Env, which may own the tensor, is gone when this function returns.
        s_->outputs[i] = *t;
    }
    s_->ran = true;
    return {};
}

// The tensor belongs to the run or to the plan, and the next execute may overwrite its values. A
// constant output is also withheld until the run has executed.
const Tensor* Run::output(size_t index) const {
    const PlanData& pd = s_->plan->data();
    if (!s_->ran || index >= pd.outputs.size()) return nullptr;
    if (!pd.folded) return &s_->outputs[index];
    const ValueRef& r = pd.output_refs[index];
    if (r.kind == ValueRef::Const) return &pd.consts[r.index];
    if (r.kind == ValueRef::Dyn) return &s_->dyn[r.index];
    return nullptr;
}

// Fails as well before a successful execution, and for an output that is not float32.
Result<std::span<const float>> Run::output_f32(size_t index) const {
    const Tensor* t = output(index);
    if (!t) return err(fmt::format("the plan has no output {}", index));
    return t->f32();
}

}  // namespace app::infer

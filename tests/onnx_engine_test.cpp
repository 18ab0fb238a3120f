/*
 * Checks the ONNX inference engine with small models built in memory and with a voice detection
 * model linked into the program. A model goes from bytes through read_model, then optional
 * fix_input and bind_constant calls, into make_plan, and a Run over that plan takes inputs,
 * executes and hands back outputs. Operators are run both from a folded plan and interpreted,
 * against results worked out by hand, while the voice model's two plans are compared with each
 * other. make_plan takes the model by move, so a second plan needs a second read_model. The global
 * allocation functions are replaced here, which affects the whole test program.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "onnx/engine.h"
#include "onnx/kernels.h"
#include "support/onnx_models.h"

// The model is linked in as a byte array defined elsewhere, so reading it needs no file. The size
// counts bytes.
extern const unsigned char silero_vad_model_data[];
extern const unsigned long silero_vad_model_size;

using namespace app;
using namespace app::infer;
using namespace app::test_support;

// Counts heap allocations, to show that a run of a folded plan makes none.
static std::atomic<long> g_allocations{0};
// Replaces the global allocator for the whole program. The standard array and nothrow forms call
// this one by default, so they are counted as well. malloc(0) may return null, which would look
// like exhausted memory, hence the request for at least one byte.
void* operator new(size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must give it back
// with free. The sized form is the one compilers may call when they know the object's size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::span<const uint8_t> silero_bytes() { return {silero_vad_model_data, silero_vad_model_size}; }

// The type and shape assertions leave this helper at once on a mismatch, so the loop never reads
// data as the wrong type or past the end. They do not stop the calling test, which carries on
// after the call.
void expect_tensor(const Tensor& got, const Tensor& want, const std::string& what) {
    ASSERT_EQ(got.type(), want.type()) << what;
    ASSERT_EQ(got.shape(), want.shape()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        switch (want.type()) {
            case ElementType::Float32:
                // The tolerance is absolute. Near 36 neighbouring floats are about 3.8e-6 apart,
                // so for such values it amounts to equality, while results near 0.35 may differ in
                // their last few bits.
                EXPECT_NEAR(got.data<float>()[i], want.data<float>()[i], 2e-6f) << what << " [" << i << "]";
                break;
            case ElementType::Int64: EXPECT_EQ(got.data<int64_t>()[i], want.data<int64_t>()[i]) << what; break;
            case ElementType::Int32: EXPECT_EQ(got.data<int32_t>()[i], want.data<int32_t>()[i]) << what; break;
            // Booleans are stored as one byte each, and the bytes are compared as they are, so
            // true has to be exactly 1.
            case ElementType::Bool: EXPECT_EQ(got.data<uint8_t>()[i], want.data<uint8_t>()[i]) << what; break;
        }
    }
}

// One operator with its inputs and the result worked out by hand. run_case turns it into a model
// with a single node.
struct OpCase {
    std::string name;
    std::string op;
    std::vector<Tensor> inputs;  // the first is a run-time input unless all_const
    // Sets attributes on the node. When empty, the node has none and the operator's defaults
    // apply.
    std::function<void(onnx::NodeProto&)> attrs;
    Tensor want;
    // Makes the first input an initializer too, which leaves the model without run-time inputs.
    // ConstantOfShape needs this, as its input decides the shape of the result and folding must
    // know it.
    bool all_const = false;
    // Names given to the node's outputs. The first alone becomes a graph output and is compared,
    // so the LSTM cases can name their other outputs without checking them.
    std::vector<std::string> outputs = {"y"};
};

// Builds a one-node model; returns its output 0 for the folded plan and the interpreter.
void run_case(const OpCase& c) {
    ModelBuilder m;
    std::vector<std::string> names;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        const std::string name = "in" + std::to_string(i);
        // This matches the tensor made by none(). A scalar also has an empty shape but holds one
        // element, so it is not mistaken for a missing input. ONNX marks an omitted optional input
        // by an empty name, which keeps later inputs in position: the LSTM cases skip inputs 3 and
        // 4 to give the start states as 5 and 6.
        if (c.inputs[i].type() == ElementType::Float32 && c.inputs[i].size() == 0 && c.inputs[i].shape().empty()) {
            names.push_back("");  // an optional input left out
            continue;
        }
        names.push_back(name);
        // Just the first input varies at run time. The others, such as axes, pads and target
        // shapes, become initializers, so that folding can settle the shapes that depend on them.
        if (i == 0 && !c.all_const)
            m.input(name, c.inputs[i]);
        else
            m.init(name, c.inputs[i]);
    }
    auto& n = m.node(c.op, names, c.outputs);
    if (c.attrs) c.attrs(n);
    m.output(c.outputs[0]);
    const auto bytes = m.bytes();
    // The same bytes are read again for each mode because make_plan consumes the model. Both plans
    // must give the same expected result.
    for (bool fold : {true, false}) {
        const std::string what = c.name + (fold ? " (folded)" : " (interpreted)");
        auto model = read_model(bytes);
        ASSERT_TRUE(model) << what << ": " << model.error();
        auto plan = make_plan(std::move(*model), PlanOptions{fold});
        ASSERT_TRUE(plan) << what << ": " << plan.error();
        infer::Run run(*plan);
        // With all_const or no inputs at all, the model has no input 0 to set.
        if (!c.all_const && !c.inputs.empty()) {
            ASSERT_TRUE(run.set_input(0, c.inputs[0])) << what;
        }
        auto st = run.execute();
        ASSERT_TRUE(st) << what << ": " << st.error();
        ASSERT_NE(run.output(0), nullptr) << what;
        expect_tensor(*run.output(0), c.want, what);
    }
}

// Marks an optional input as omitted. run_case recognises it by its missing shape and missing
// elements.
Tensor none() { return Tensor(); }

}  // namespace

// In the first LSTM case three gates are 0.5 and the candidate is tanh(1) = 0.7616. The cell
// becomes 0.5 * 1 + 0.5 * 0.7616 = 0.8808, and h is 0.5 * tanh(0.8808) = 0.3534. In the second
// case's next step x is 0 and h feeds the output gate and the candidate: the candidate is
// tanh(0.3534) = 0.3394, the cell 0.6101, the output gate sigmoid(0.3534) = 0.5874, and h is
// 0.5874 * tanh(0.6101) = 0.3197.
TEST(OnnxOps, HandComputedCases) {
    const float kInf = std::numeric_limits<float>::infinity();
    (void)kInf;
    // Some results worth tracing: the backwards slice starts at index 3 and steps by -2 with 0
    // excluded, so it takes indices 3 and 1, and row 0 1 2 3 gives 3 1. Reshape with 0 copies the
    // 2 from the input, and -1 becomes 6 / 2 = 3. Reflect padding mirrors without repeating the
    // edge, so 1 2 3 4 with two before and one after gives 3 2 1 2 3 4 3. Gather with index -3 on
    // an axis of length 3 means index 0.
    std::vector<OpCase> cases = {
        {"add broadcasts a row", "Add", {F({2, 3}, {1, 2, 3, 4, 5, 6}), F({3}, {10, 20, 30})}, {},
         F({2, 3}, {11, 22, 33, 14, 25, 36})},
        {"sub of a scalar", "Sub", {F({2}, {5, 7}), F({}, {2})}, {}, F({2}, {3, 5})},
        {"mul broadcasts both ways", "Mul", {F({2, 1}, {2, 3}), F({1, 3}, {1, 2, 3})}, {},
         F({2, 3}, {2, 4, 6, 3, 6, 9})},
        {"div", "Div", {F({2}, {1, -3}), F({2}, {4, 2})}, {}, F({2}, {0.25f, -1.5f})},
        {"pow 2", "Pow", {F({3}, {-2, 0.5f, 3}), F({}, {2})}, {}, F({3}, {4, 0.25f, 9})},
        {"pow 0.5 with an int exponent tensor", "Pow", {F({2}, {4, 9}), F({}, {0.5f})}, {}, F({2}, {2, 3})},
        {"equal on int64", "Equal", {I({3}, {1, 2, 3}), I({3}, {1, 5, 3})}, {}, B({3}, {1, 0, 1})},
        {"not", "Not", {B({2}, {1, 0})}, {}, B({2}, {0, 1})},
        {"relu", "Relu", {F({3}, {-1, 0, 2})}, {}, F({3}, {0, 0, 2})},
        {"sigmoid", "Sigmoid", {F({2}, {0, std::log(3.0f)})}, {}, F({2}, {0.5f, 0.75f})},
        {"tanh", "Tanh", {F({2}, {0, std::log(2.0f)})}, {}, F({2}, {0, 0.6f})},
        {"sqrt", "Sqrt", {F({2}, {4, 2.25f})}, {}, F({2}, {2, 1.5f})},
        {"identity", "Identity", {I({2}, {4, 5})}, {}, I({2}, {4, 5})},
        {"cast float to int64 truncates", "Cast", {F({3}, {1.7f, -1.7f, 3})},
         [](auto& n) { attr_int(n, "to", onnx::TensorProto_DataType_INT64); }, I({3}, {1, -1, 3})},
        {"cast int64 to bool", "Cast", {I({2}, {0, 2})},
         [](auto& n) { attr_int(n, "to", onnx::TensorProto_DataType_BOOL); }, B({2}, {0, 1})},
        {"shape from 1", "Shape", {F({2, 3, 4}, std::vector<float>(24))}, [](auto& n) { attr_int(n, "start", 1); },
         I({2}, {3, 4})},
        {"size", "Size", {F({2, 3, 4}, std::vector<float>(24))}, {}, I({}, {24})},
        {"gather on axis 1 with a negative index", "Gather", {F({2, 3}, {1, 2, 3, 4, 5, 6}), I({2}, {2, -3})},
         [](auto& n) { attr_int(n, "axis", 1); }, F({2, 2}, {3, 1, 6, 4})},
        {"gather a scalar index drops the axis", "Gather", {F({2, 1, 2}, {1, 2, 3, 4}), I({}, {1})}, {},
         F({1, 2}, {3, 4})},
        {"concat on axis 1", "Concat", {F({2, 1}, {1, 2}), F({2, 2}, {3, 4, 5, 6})},
         [](auto& n) { attr_int(n, "axis", 1); }, F({2, 3}, {1, 3, 4, 2, 5, 6})},
        {"slice backwards with a step", "Slice",
         {F({2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}), I({1}, {3}), I({1}, {0}), I({1}, {1}), I({1}, {-2})}, {},
         F({2, 2}, {3, 1, 7, 5})},
        {"slice from -1 to the end", "Slice",
         {F({2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}), I({1}, {-1}), I({1}, {std::numeric_limits<int64_t>::max()})}, {},
         F({1, 4}, {4, 5, 6, 7})},
        {"squeeze axis 1", "Squeeze", {F({2, 1, 2}, {1, 2, 3, 4}), I({1}, {1})}, {}, F({2, 2}, {1, 2, 3, 4})},
        {"squeeze every 1", "Squeeze", {F({1, 2, 1}, {1, 2})}, {}, F({2}, {1, 2})},
        {"unsqueeze first and last", "Unsqueeze", {F({2}, {1, 2}), I({2}, {0, -1})}, {}, F({1, 2, 1}, {1, 2})},
        {"reshape keeps 0 and infers -1", "Reshape", {F({2, 3}, {1, 2, 3, 4, 5, 6}), I({2}, {0, -1})}, {},
         F({2, 3}, {1, 2, 3, 4, 5, 6})},
        {"reshape to 3 x 2", "Reshape", {F({2, 3}, {1, 2, 3, 4, 5, 6}), I({2}, {3, -1})}, {},
         F({3, 2}, {1, 2, 3, 4, 5, 6})},
        {"transpose", "Transpose", {F({2, 3}, {1, 2, 3, 4, 5, 6})}, [](auto& n) { attr_ints(n, "perm", {1, 0}); },
         F({3, 2}, {1, 4, 2, 5, 3, 6})},
        {"constant of shape", "ConstantOfShape", {I({2}, {2, 1})}, [](auto& n) { attr_tensor(n, "value", I({1}, {7})); },
         I({2, 1}, {7, 7}), true},
        {"pad reflect", "Pad", {F({4}, {1, 2, 3, 4}), I({2}, {2, 1})}, [](auto& n) { attr_string(n, "mode", "reflect"); },
         F({7}, {3, 2, 1, 2, 3, 4, 3})},
        {"pad edge", "Pad", {F({3}, {1, 2, 3}), I({2}, {1, 2})}, [](auto& n) { attr_string(n, "mode", "edge"); },
         F({6}, {1, 1, 2, 3, 3, 3})},
        {"pad constant on two axes", "Pad", {F({1, 2}, {1, 2}), I({4}, {1, 1, 0, 0}), F({}, {9})}, {},
         F({2, 3}, {9, 9, 9, 9, 1, 2})},
        {"reduce mean without keeping", "ReduceMean", {F({2, 3}, {1, 2, 3, 4, 5, 9})},
         [](auto& n) {
             // Averages along each row: (1 + 2 + 3) / 3 = 2 and (4 + 5 + 9) / 3 = 6.
             attr_ints(n, "axes", {1});
             // Drops the averaged axis, so the shape is {2}. The default would keep it as {2, 1},
             // as the next case shows for axis 0.
             attr_int(n, "keepdims", 0);
         },
         F({2}, {2, 6})},
        {"reduce mean keeps by default", "ReduceMean", {F({2, 3}, {1, 2, 3, 4, 5, 9})},
         [](auto& n) { attr_ints(n, "axes", {0}); }, F({1, 3}, {2.5f, 3.5f, 6})},
        {"conv with padding, stride and bias", "Conv",
         {F({1, 1, 5}, {1, 2, 3, 4, 5}), F({1, 1, 3}, {1, 0, -1}), F({1}, {10})},
         [](auto& n) {
             // One zero on each side makes the row 0 1 2 3 4 5 0. The kernel takes the first
             // element of a window minus its third, then the bias of 10 is added.
             attr_ints(n, "pads", {1, 1});
             // Windows start at 0, 2 and 4 of the padded row, (5 + 2 - 3) / 2 + 1 = 3 of them: 0 -
             // 2 + 10 = 8, 2 - 4 + 10 = 8 and 4 - 0 + 10 = 14.
             attr_ints(n, "strides", {2});
         },
         F({1, 1, 3}, {8, 8, 14})},
        {"conv over two channels", "Conv", {F({1, 2, 3}, {1, 2, 3, 4, 5, 6}), F({2, 2, 1}, {1, 1, 1, -1})}, {},
         F({1, 2, 3}, {5, 7, 9, -3, -3, -3})},
        {"conv reading windows in place", "Conv", {F({1, 1, 4}, {1, 2, 3, 4}), F({1, 1, 2}, {1, 1})},
         [](auto& n) { attr_ints(n, "strides", {2}); }, F({1, 1, 2}, {3, 7})},
        {"conv with dilation", "Conv", {F({1, 1, 5}, {1, 2, 3, 4, 5}), F({1, 1, 2}, {1, 1})},
         [](auto& n) { attr_ints(n, "dilations", {2}); }, F({1, 1, 3}, {4, 6, 8})},
        {"conv with groups", "Conv", {F({1, 2, 2}, {1, 2, 3, 4}), F({2, 1, 1}, {2, 3})},
         [](auto& n) { attr_int(n, "group", 2); }, F({1, 2, 2}, {2, 4, 9, 12})},
        // Gates i, o, f, c; candidate weight 1 on x = 1, every other gate at sigmoid(0) = 0.5.
        {"lstm one step from c0 = 1", "LSTM",
         {F({1, 1, 1}, {1}), F({1, 4, 1}, {0, 0, 0, 1}), F({1, 4, 1}, {0, 0, 0, 0}), none(), none(),
          F({1, 1, 1}, {0}), F({1, 1, 1}, {1})},
         [](auto& n) { attr_int(n, "hidden_size", 1); }, F({1, 1, 1, 1}, {0.3534092f}), false, {"y", "yh", "yc"}},
        {"lstm carries h into the next step", "LSTM",
         {F({2, 1, 1}, {1, 0}), F({1, 4, 1}, {0, 0, 0, 1}), F({1, 4, 1}, {0, 1, 0, 1}), none(), none(),
          F({1, 1, 1}, {0}), F({1, 1, 1}, {1})},
         [](auto& n) { attr_int(n, "hidden_size", 1); }, F({2, 1, 1, 1}, {0.3534092f, 0.3196841f})},
    };
    // Every case runs four times: with the default and the portable kernels, each with a folded
    // and an interpreted plan.
    for (bool portable : {false, true}) {
        kernels::use_portable(portable);
        for (const auto& c : cases) {
            // Adds the kernel path in use to failure messages, since the case name alone would not
            // tell the two passes apart.
            SCOPED_TRACE(std::string(kernels::active_path()));
            run_case(c);
        }
    }
    // The choice of kernels outlasts this test, so it is put back for the tests that follow. A
    // failed assertion in run_case returns from that helper alone, so this line is still reached.
    kernels::use_portable(false);
}

TEST(OnnxOps, ConstantNodesAndFoldedArithmetic) {
    // y = x + float(shape(x)[1]): everything but the Add is known once x is fixed.
    ModelBuilder m;
    // The first dimension is left open by -1. It has to be fixed before planning, or there would
    // be no shape to fold.
    m.input("x", onnx::TensorProto_DataType_FLOAT, {-1, 3});
    // A scalar index of 1 picks the second dimension. Because it is a scalar, Gather drops the
    // axis and d is a scalar too, which then broadcasts in the Add.
    attr_tensor(m.node("Constant", {}, {"one"}), "value", I({}, {1}));
    m.node("Shape", {"x"}, {"s"});
    m.node("Gather", {"s", "one"}, {"d"});
    attr_int(m.node("Cast", {"d"}, {"df"}), "to", onnx::TensorProto_DataType_FLOAT);
    m.node("Add", {"x", "df"}, {"y"});
    m.output("y");
    auto model = read_model(m.bytes());
    ASSERT_TRUE(model) << model.error();
    // From here Shape gives {2, 3}, Gather takes 3 and Cast makes it 3.0, all without knowing the
    // values in x.
    ASSERT_TRUE(model->fix_input(0, ElementType::Float32, {2, 3}));
    auto plan = make_plan(std::move(*model));
    ASSERT_TRUE(plan) << plan.error();
    // The Constant, Shape, Gather and Cast nodes must leave no step behind.
    EXPECT_EQ((*plan)->info().steps, std::vector<std::string>{"Add"});
    infer::Run run(*plan);
    ASSERT_TRUE(run.set_input(0, F({2, 3}, {0, 1, 2, 3, 4, 5})));
    ASSERT_TRUE(run.execute());
    expect_tensor(*run.output(0), F({2, 3}, {3, 4, 5, 6, 7, 8}), "x + 3");
}

namespace {

// y = If(cond) then x + 1 else x * 10, the branches reading x from the outer graph.
ModelBuilder if_model(bool cond_from_shape) {
    ModelBuilder m;
    m.input("x", onnx::TensorProto_DataType_FLOAT, {2});
    m.init("one", F({}, {1}));
    m.init("ten", F({}, {10}));
    // With a condition from the shape, Size(x) is 2 and equals the constant 2, so it is true as
    // soon as the shape is known. Otherwise the condition is a second input, at index 1, that must
    // be bound before planning or set for each run.
    if (cond_from_shape) {
        m.node("Size", {"x"}, {"n"});
        m.init("two", I({}, {2}));
        m.node("Equal", {"n", "two"}, {"cond"});
    } else {
        m.input("cond", onnx::TensorProto_DataType_BOOL, {});
    }
    auto& n = m.node("If", {"cond"}, {"y"});
    // The branches declare no inputs of their own. They find x, one and ten by name in the
    // enclosing graph.
    GraphBuilder then_b(attr_graph(n, "then_branch"));
    then_b.node("Add", {"x", "one"}, {"t"});
    then_b.output("t");
    GraphBuilder else_b(attr_graph(n, "else_branch"));
    else_b.node("Mul", {"x", "ten"}, {"e"});
    else_b.output("e");
    // An If node passes on its branch's outputs by position, so y receives t or e although the
    // names differ.
    m.output("y");
    return m;
}

}  // namespace

TEST(OnnxFolding, KnownConditionsLeaveOnlyTheirBranch) {
    struct Case {
        const char* name;
        bool from_shape;
        // Holds the value bound to cond before planning, or nothing when the condition follows
        // from the shape.
        std::optional<bool> bound;
        std::vector<std::string> steps;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"condition from the input's shape", true, std::nullopt, {"Add"}, {3, 4}},
        {"condition bound true", false, true, {"Add"}, {3, 4}},
        {"condition bound false", false, false, {"Mul"}, {20, 30}},
    };
    for (const auto& c : cases) {
        auto model = read_model(if_model(c.from_shape).bytes());
        ASSERT_TRUE(model) << model.error();
        // Binding must come before make_plan, which consumes the model and picks the branch.
        if (c.bound) {
            ASSERT_TRUE(model->bind_constant("cond", B({}, {uint8_t(*c.bound)})));
        }
        auto plan = make_plan(std::move(*model));
        ASSERT_TRUE(plan) << c.name << ": " << plan.error();
        // The step list shows that the If itself is gone and that the other branch left nothing
        // behind.
        EXPECT_EQ((*plan)->info().steps, c.steps) << c.name;
        // A bound condition is no longer an input, so x is the sole one left in every case.
        ASSERT_EQ((*plan)->inputs().size(), 1u) << c.name;
        infer::Run run(*plan);
        ASSERT_TRUE(run.set_input(0, F({2}, {2, 3})));
        ASSERT_TRUE(run.execute());
        expect_tensor(*run.output(0), F({2}, c.want), c.name);
    }
}

TEST(OnnxFolding, RunTimeConditionIsRefusedFoldedAndInterpretedOtherwise) {
    auto model = read_model(if_model(false).bytes());
    ASSERT_TRUE(model);
    // Nothing fixes the value of cond here, so folding cannot choose a branch and must refuse with
    // a clear message.
    auto folded = make_plan(std::move(*model));
    ASSERT_FALSE(folded);
    EXPECT_NE(folded.error().find("known only at run time"), std::string::npos) << folded.error();

    // The first model was consumed by make_plan, so the interpreted plan starts from a fresh read.
    auto again = read_model(if_model(false).bytes());
    auto plan = make_plan(std::move(*again), PlanOptions{false});
    ASSERT_TRUE(plan) << plan.error();
    infer::Run run(*plan);
    // One Run serves both conditions, which shows that the interpreter picks the branch anew at
    // each execution and keeps nothing from the one before.
    for (bool cond : {true, false}) {
        ASSERT_TRUE(run.set_input(0, F({2}, {2, 3})));
        ASSERT_TRUE(run.set_input(1, B({}, {uint8_t(cond)})));
        ASSERT_TRUE(run.execute());
        expect_tensor(*run.output(0), cond ? F({2}, {3, 4}) : F({2}, {20, 30}), cond ? "then" : "else");
    }
}

TEST(OnnxModelErrors, AreReportedWhenTheModelIsRead) {
    struct Case {
        const char* name;
        std::function<void(ModelBuilder&)> build;
        // A part of the expected error text. The rest of the message may change without breaking
        // the test.
        const char* message;
    };
    // A valid model that several cases build first and then spoil in a single place, so the error
    // can have no other cause.
    auto relu_model = [](ModelBuilder& m) {
        m.input("x", onnx::TensorProto_DataType_FLOAT, {2});
        m.node("Relu", {"x"}, {"y"});
        m.output("y");
    };
    const Case cases[] = {
        {"unknown operator",
         [](ModelBuilder& m) {
             m.input("x", onnx::TensorProto_DataType_FLOAT, {2});
             m.node("Softmax", {"x"}, {"y"});
             m.output("y");
         },
         "operator Softmax is not supported"},
        {"unknown attribute",
         [&](ModelBuilder& m) {
             relu_model(m);
             attr_int(*m.graph()->mutable_node(0), "alpha", 1);
         },
         "attribute alpha is not supported"},
        {"LSTM direction",
         [](ModelBuilder& m) {
             m.input("x", onnx::TensorProto_DataType_FLOAT, {1, 1, 1});
             // Neither w nor r is defined. Undefined names are reported by make_plan, so the
             // refusal of the direction during reading comes first.
             auto& n = m.node("LSTM", {"x", "w", "r"}, {"y"});
             attr_int(n, "hidden_size", 1);
             attr_string(n, "direction", "reverse");
             m.output("y");
         },
         "direction reverse is not supported"},
        {"cast to double",
         [](ModelBuilder& m) {
             m.input("x", onnx::TensorProto_DataType_FLOAT, {2});
             // DOUBLE has the number 11 in the ONNX element types, which is how the message names
             // it.
             attr_int(m.node("Cast", {"x"}, {"y"}), "to", onnx::TensorProto_DataType_DOUBLE);
             m.output("y");
         },
         "cast to element type 11 is not supported"},
        {"float16 input",
         [](ModelBuilder& m) {
             m.input("x", onnx::TensorProto_DataType_FLOAT16, {2});
             m.node("Relu", {"x"}, {"y"});
             m.output("y");
         },
         "element type 10, which is not supported"},
        {"operator deep in a branch never taken",
         [](ModelBuilder& m) {
             m.input("x", onnx::TensorProto_DataType_FLOAT, {2});
             m.init("c", B({}, {1}));
             // The condition is a constant true, so the else branch could never run. Its operator
             // must still be checked when the model is read.
             auto& n = m.node("If", {"c"}, {"y"});
             GraphBuilder t(attr_graph(n, "then_branch"));
             t.node("Relu", {"x"}, {"t"});
             t.output("t");
             GraphBuilder e(attr_graph(n, "else_branch"));
             e.node("Erf", {"x"}, {"e"});
             e.output("e");
             m.output("y");
         },
         "operator Erf is not supported"},
        {"operator set too new",
         [&](ModelBuilder& m) {
             relu_model(m);
             // The one-node model stays the same, so the raised version alone must cause the
             // refusal.
             m.proto().mutable_opset_import(0)->set_version(19);
         },
         "operator set 19 is newer"},
        {"foreign domain",
         [&](ModelBuilder& m) {
             relu_model(m);
             m.graph()->mutable_node(0)->set_domain("com.example");
         },
         "of domain com.example is not supported"},
    };
    for (const auto& c : cases) {
        ModelBuilder m;
        c.build(m);
        auto model = read_model(m.bytes());
        ASSERT_FALSE(model) << c.name;
        EXPECT_NE(model.error().find(c.message), std::string::npos) << c.name << ": " << model.error();
    }
}

TEST(OnnxModelErrors, BrokenFilesFailToRead) {
    const auto full = silero_bytes();
    // The cuts range from nothing at all to one byte short of the full model.
    for (size_t n : {size_t(0), size_t(1), size_t(10), size_t(1000), full.size() / 2, full.size() - 1}) {
        auto model = read_model(full.first(n));
        // Protobuf accepts some truncated messages, zero bytes among them, so a successful read
        // alone proves nothing about the file being whole.
        if (model) {
            // A cut that happens to end on a field boundary parses; it must fail to plan.
            (void)model->fix_input(0, ElementType::Float32, {1, 576});
            (void)model->fix_input(1, ElementType::Float32, {2, 1, 128});
            (void)model->bind_constant("sr", Tensor::scalar_i64(16000));
            // The results of the three calls above are ignored because the cut may have lost those
            // inputs. What counts is that no plan comes out.
            EXPECT_FALSE(make_plan(std::move(*model))) << "first " << n << " bytes";
        }
    }
    // The loop would accept a failure at either stage. For a file one byte short, the read itself
    // must fail.
    EXPECT_FALSE(read_model(full.first(full.size() - 1)));
    const uint8_t junk[] = {0xff, 0xff, 0xff, 0xff, 0x0f};
    EXPECT_FALSE(read_model(junk));
}

TEST(OnnxModelErrors, InputsAndShapeDecidingValues) {
    // Called on the spot, so reshape holds the serialized model that the next two blocks each read
    // afresh.
    auto reshape = [] {
        ModelBuilder m;
        m.input("x", onnx::TensorProto_DataType_FLOAT, {2, 3});
        m.input("shape", onnx::TensorProto_DataType_INT64, {2});
        m.node("Reshape", {"x", "shape"}, {"y"});
        m.output("y");
        return m.bytes();
    }();
    {
        auto model = read_model(reshape);
        ASSERT_TRUE(model);
        EXPECT_FALSE(model->fix_input(0, ElementType::Int64, {2, 3}));  // declared float
        EXPECT_FALSE(model->fix_input(0, ElementType::Float32, {3, 3}));  // declared 2 x 3
        // Six elements as declared, but with one dimension in place of two, so the count alone
        // must not be enough.
        EXPECT_FALSE(model->fix_input(0, ElementType::Float32, {6}));
        EXPECT_FALSE(model->fix_input(5, ElementType::Float32, {6}));
        EXPECT_FALSE(model->bind_constant("nope", I({2}, {3, 2})));
        // The refused calls above must leave the model usable: the error expected here is about
        // the unbound shape input, not about them.
        auto plan = make_plan(std::move(*model));
        ASSERT_FALSE(plan);
        EXPECT_NE(plan.error().find("decides a shape"), std::string::npos) << plan.error();
    }
    {
        auto model = read_model(reshape);
        // Once bound, shape is a constant and the result's shape {3, 2} is known while planning.
        ASSERT_TRUE(model->bind_constant("shape", I({2}, {3, 2})));
        auto plan = make_plan(std::move(*model));
        ASSERT_TRUE(plan) << plan.error();
        infer::Run run(*plan);
        // The values would fit, but an input's shape must match exactly. A refused call does not
        // spoil the Run, as the correct one follows on it.
        EXPECT_FALSE(run.set_input(0, F({3, 2}, {1, 2, 3, 4, 5, 6})));  // wrong shape for the input
        ASSERT_TRUE(run.set_input(0, F({2, 3}, {1, 2, 3, 4, 5, 6})));
        ASSERT_TRUE(run.execute());
        EXPECT_EQ(run.output(0)->shape(), (std::vector<int64_t>{3, 2}));
        // The model has one output, so index 1 must give an error and not read out of range.
        EXPECT_FALSE(run.output_f32(1));
    }
    {
        ModelBuilder m;
        m.input("x", onnx::TensorProto_DataType_FLOAT, {-1});
        m.node("Relu", {"x"}, {"y"});
        // The result z is used nowhere, yet its undefined input must still be reported. The first
        // plan stops earlier, at the open shape of x, so this error appears only after that shape
        // is fixed.
        m.node("Relu", {"nope"}, {"z"});
        m.output("y");
        auto model = read_model(m.bytes());
        ASSERT_TRUE(model);
        auto unfixed = make_plan(std::move(*model));
        ASSERT_FALSE(unfixed);
        EXPECT_NE(unfixed.error().find("has no fixed shape"), std::string::npos) << unfixed.error();
        // The same builder is serialized again, since the first model was moved into make_plan.
        auto again = read_model(m.bytes());
        ASSERT_TRUE(again->fix_input(0, ElementType::Float32, {4}));
        auto undefined = make_plan(std::move(*again));
        ASSERT_FALSE(undefined);
        EXPECT_NE(undefined.error().find("reads nope, which is not defined"), std::string::npos) << undefined.error();
    }
    {
        // An int64 output read as float fails.
        ModelBuilder m;
        m.input("x", onnx::TensorProto_DataType_FLOAT, {2});
        m.node("Shape", {"x"}, {"y"});
        m.output("y");
        auto model = read_model(m.bytes());
        auto plan = make_plan(std::move(*model));
        ASSERT_TRUE(plan);
        infer::Run run(*plan);
        // The model's one node needs the shape of x but not its values, so no input is set.
        ASSERT_TRUE(run.execute());
        auto f = run.output_f32(0);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), "expected a float32 tensor, got int64");
    }
}

namespace {

// Plans the voice model for one fixed frame size. The 576 samples are 64 of context and 512 new
// ones, and the state of 2 x 1 x 128 holds 256 floats. Binding sr turns the sample rate into a
// constant, so conditions that depend on it can be settled while planning. The first failing
// step's error is returned as it is.
Result<std::shared_ptr<const Plan>> silero_plan(bool fold) {
    auto model = read_model(silero_bytes());
    if (!model) return err(model.error());
    if (auto st = model->fix_input(0, ElementType::Float32, {1, 576}); !st) return err(st.error());
    if (auto st = model->fix_input(1, ElementType::Float32, {2, 1, 128}); !st) return err(st.error());
    if (auto st = model->bind_constant("sr", Tensor::scalar_i64(16000)); !st) return err(st.error());
    return make_plan(std::move(*model), PlanOptions{fold});
}

}  // namespace

// The interpreted plan serves as the reference: folding may change the steps but not the results
// beyond a small rounding difference.
TEST(OnnxPublishedModel, FoldsToConvolutionsAndOneLstmWithTheSameResults) {
    auto folded = silero_plan(true);
    ASSERT_TRUE(folded) << folded.error();
    auto raw = silero_plan(false);
    ASSERT_TRUE(raw) << raw.error();
    const auto& steps = (*folded)->info().steps;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "If"), 0);
    // A convolution and the Relu after it count as one joined step, listed under this name.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Conv+Relu"), 4);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "LSTM"), 1);
    EXPECT_LT(steps.size(), 50u);  // of 705 nodes, 25 of them conditionals

    const auto samples = read_wav_samples(QUORVINEL_TEST_DATA "/vad/speech.wav");
    // The loop reads 40 frames of 512 samples, 20480 in all, so this check keeps its iterators in
    // range.
    ASSERT_GT(samples.size(), 512u * 40);
    infer::Run a(*folded), b(*raw);
    // Each plan feeds back its own state, so a small difference would build up over the frames and
    // show. States and context start as zeros, as there is no earlier audio.
    std::vector<float> state_a(256), state_b(256), context(64, 0.0f);
    for (size_t f = 0; f < 40; ++f) {
        // Puts the 64 samples of context before the 512 new ones, which gives the 576 the plan was
        // fixed to.
        std::vector<float> input(context);
        input.insert(input.end(), samples.begin() + f * 512, samples.begin() + (f + 1) * 512);
        // Keeps the last 64 samples of this frame for the next, from 448 = 512 - 64 onwards. It
        // must come after input is built, which still needs the previous context.
        context.assign(samples.begin() + f * 512 + 448, samples.begin() + (f + 1) * 512);
        for (auto [run, state] : {std::pair{&a, &state_a}, std::pair{&b, &state_b}}) {
            // Writes straight into the Run's own input buffer, so the sizes must match those fixed
            // in silero_plan.
            std::copy(input.begin(), input.end(), run->input(0).begin());
            std::copy(state->begin(), state->end(), run->input(1).begin());
            ASSERT_TRUE(run->execute());
            auto next = run->output_f32(1);
            ASSERT_TRUE(next);
            ASSERT_EQ(next->size(), 256u);
            // Output 1 is the state for the next frame. It is copied out so that it does not
            // depend on the Run's buffers when they are written again.
            std::copy(next->begin(), next->end(), state->begin());
        }
        EXPECT_NEAR((*a.output_f32(0))[0], (*b.output_f32(0))[0], 1e-5f) << "frame " << f;
        // Comparing the states as well finds a difference before it grows large enough to show in
        // the output.
        for (size_t i = 0; i < 256; ++i) ASSERT_NEAR(state_a[i], state_b[i], 1e-5f) << "frame " << f;
    }
}

TEST(OnnxPublishedModel, RunOfTheFoldedPlanAllocatesNothing) {
    auto plan = silero_plan(true);
    ASSERT_TRUE(plan);
    infer::Run run(*plan);
    // The inputs are left as the Run made them, because memory use is what matters here and not
    // the result.
    ASSERT_TRUE(run.execute());  // the first run may settle buffers
    // The counter covers the whole program, so only the difference across the ten runs says
    // something. Building the plan and the Run allocates, and is left out this way.
    const long before = g_allocations.load();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(run.execute());
    EXPECT_EQ(g_allocations.load() - before, 0);
}

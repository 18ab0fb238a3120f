/*
 * Tests two ways to tell speech from noise, a loudness rule with a moving noise floor and a neural
 * model, and the factory that chooses between them. A recorded clip is cut into fixed frames, run
 * through the model and held against stored probabilities. Detectors share one loaded plan, while
 * each carries its own recurrent state and context, so the frames of one stream must reach one
 * detector in order. When the model does not load, ModelCell keeps the error and the factory gives
 * the loudness rule instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "onnx/engine.h"
#include "onnx/kernels.h"
#include "stt/vad.h"
#include "support/log_capture.h"
#include "support/onnx_models.h"

extern const unsigned char silero_vad_model_data[];
extern const unsigned long silero_vad_model_size;

using namespace app;
using namespace app::stt;

namespace {

std::vector<float> constant_frame(float value, size_t n = kVadFrameSamples) {
    return std::vector<float>(n, value);
}

const std::vector<float>& clip() {
    static const auto samples = test_support::read_wav_samples(QUORVINEL_TEST_DATA "/vad/speech.wav");
    return samples;
}
// Counts whole frames; a shorter rest at the end of the clip is left out. frame() needs an index
// below this count, and its span points into the static clip.
size_t frame_count() { return clip().size() / kVadFrameSamples; }
std::span<const float> frame(size_t i) { return std::span<const float>(clip()).subspan(i * kVadFrameSamples, kVadFrameSamples); }

// Per-frame probabilities of the same clip from ONNX Runtime (bench/vad/reference.mjs).
const std::vector<float>& reference() {
    // One number per line, with blank and # lines skipped. A file that cannot be opened gives an
    // empty list, which the size check against the clip turns into a failure.
    static const auto values = [] {
        std::vector<float> out;
        std::ifstream in(QUORVINEL_TEST_DATA "/vad/speech_probabilities.txt");
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') out.push_back(std::stof(line));
        return out;
    }();
    return values;
}

// The static makes one load serve the whole program, also when two threads ask first. After a
// failed load the caller gets a null plan and the test is already marked failed.
SharedPlan plan() {
    static const ModelLoad load = load_silero_model();
    EXPECT_TRUE(load) << load.error();
    return load ? *load : nullptr;
}

// The detector's state carries over from frame to frame, so `order` changes the values and not
// just their sequence. -1 marks a failed frame, as no probability is negative.
std::vector<float> probabilities(SileroVad& vad, const std::vector<size_t>& order) {
    std::vector<float> out;
    for (size_t i : order) {
        auto p = silero_speech_probability(vad, frame(i));
        out.push_back(p ? *p : -1.0f);
    }
    return out;
}

}  // namespace

TEST(EnergyVad, DecisionsAndFloorTable) {
    struct Case {
        const char* name;
        float floor_before;
        float sample;
        bool speech;
        float floor_after;
    };
    // Speech needs a level above both 0.006 and three times the floor. A louder frame lifts the
    // floor by 1% of the gap, speech or not: 0.002 + (0.01 - 0.002) * 0.01 = 0.00208. A quieter
    // one moves it halfway down: (0.004 + 0.001) / 2 = 0.0025. With a floor of 0.004 the limit is
    // 0.012, so 0.01 is noise and 0.02 is speech.
    const Case cases[] = {
        {"silence halves the floor", 0.002f, 0.0f, false, 0.001f},
        {"0.01 against the 0.006 minimum", 0.002f, 0.01f, true, 0.00208f},
        {"three times a raised floor", 0.004f, 0.01f, false, 0.00406f},
        {"louder than three times the floor", 0.004f, 0.02f, true, 0.00416f},
        {"quieter than the floor: halfway down", 0.004f, 0.001f, false, 0.0025f},
        {"below the minimum with a tiny floor", 0.0001f, 0.005f, false, 0.000149f},
    };
    for (const auto& c : cases) {
        EnergyVad vad;
        vad.noise_floor = c.floor_before;
        auto frame = constant_frame(c.sample);
        EXPECT_EQ(vad.is_speech(frame), c.speech) << c.name;
        EXPECT_NEAR(vad.noise_floor, c.floor_after, 1e-7f) << c.name;
    }
}

TEST(EnergyVad, SilenceFromTheStartHalvesTheFloorEveryFrame) {
    EnergyVad vad;
    EXPECT_FLOAT_EQ(vad.noise_floor, 0.002f);
    auto zero = constant_frame(0.0f);
    float expected = 0.002f;
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(vad.is_speech(zero));
        expected /= 2;
        EXPECT_FLOAT_EQ(vad.noise_floor, expected) << "frame " << i;
    }
    // The floor keeps a quiet room from ever counting, but the 0.006 minimum
    // still lets speech through after a long silence.
    auto speech = constant_frame(0.0061f);
    // After 20 halvings the floor is near 2e-9, so three times the floor no longer holds anything
    // back; 0.0061 passes just above the fixed minimum.
    EXPECT_TRUE(vad.is_speech(speech));
}

TEST(EnergyVad, MixedSignAndShortFramesUseTheirOwnLength) {
    EnergyVad vad;
    std::vector<float> frame(100);
    // The samples average to zero, yet the level must be 0.02, so the signs may not cancel.
    // Dividing by 512 instead of the 100 samples given would lower the level and miss the expected
    // floor.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = (i % 2) ? 0.02f : -0.02f;
    EXPECT_TRUE(vad.is_speech(frame));
    EXPECT_NEAR(vad.noise_floor, 0.002f + (0.02f - 0.002f) * 0.01f, 1e-7f);

    // An empty frame counts as silence with level 0 and halves the floor, rather than dividing by
    // its length of zero.
    EnergyVad empty;
    EXPECT_FALSE(empty.is_speech({}));
    EXPECT_FLOAT_EQ(empty.noise_floor, 0.001f);
}

TEST(SileroHysteresis, Table) {
    struct Case {
        bool speaking;
        float probability;
        bool next;
    };
    // Speech starts at 0.5 and lasts down to 0.35, both inclusive. Between them the previous state
    // stays, so 0.4 gives false from silence and true from speech.
    const Case cases[] = {
        {false, 0.5f, true},      {false, 0.49999f, false}, {false, 0.4f, false},
        {true, 0.4f, true},       {true, 0.35f, true},      {true, 0.34f, false},
        {true, 0.0f, false},      {false, 1.0f, true},      {true, 0.3499999f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(silero_next_speaking(c.speaking, c.probability), c.next)
            << "speaking " << c.speaking << " p " << c.probability;
}

TEST(ModelCell, LoadsOnceWhileManyAsk) {
    std::atomic<int> loads{0};
    ModelCell cell([&] {
        ++loads;
        // Keeps the first load busy long enough for the other threads to ask meanwhile; they must
        // wait for its result and not start their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ModelLoad(err("no model here"));
    });
    std::vector<std::thread> threads;
    std::atomic<int> errors{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (!cell.get()) ++errors;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_EQ(errors.load(), 4);
}

TEST(CreateVoiceDetector, FailedLoadGivesEnergyWithOneLinePerSession) {
    test_support::LogCapture logs;
    int loads = 0;
    ModelCell cell([&] {
        ++loads;
        return ModelLoad(err("model is truncated"));
    });
    for (int i = 0; i < 2; ++i) {
        auto d = create_voice_detector(cell);
        EXPECT_NE(dynamic_cast<EnergyVad*>(d.get()), nullptr);
    }
    // The failure is remembered, so the second session does not load again but still writes its
    // own log line.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(logs.summary(),
              (std::vector<std::string>{
                  "ERROR app_lib::stt::vad silero vad unavailable, using energy vad: model is truncated",
                  "ERROR app_lib::stt::vad silero vad unavailable, using energy vad: model is truncated"}));
}

TEST(SileroVad, MatchesReferenceProbabilitiesFrameByFrame) {
    ASSERT_EQ(reference().size(), frame_count());
    ASSERT_GT(frame_count(), 300u);
    for (bool portable : {false, true}) {
        infer::kernels::use_portable(portable);
        SileroVad vad(plan());
        size_t speech = 0;
        for (size_t i = 0; i < frame_count(); ++i) {
            auto p = silero_speech_probability(vad, frame(i));
            ASSERT_TRUE(p) << p.error();
            ASSERT_NEAR(*p, reference()[i], 1e-4f) << "frame " << i << " on " << infer::kernels::active_path();
            speech += *p >= 0.5f;
        }
        // The clip opens with silence and is mostly speech.
        EXPECT_GT(speech, frame_count() / 2);
        EXPECT_LT(reference()[0], 0.1f);
    }
    infer::kernels::use_portable(false);
}

TEST(SileroVad, WrongLengthFramesChangeNothingAndAreLoggedOnce) {
    test_support::LogCapture logs;
    {
        // The block ends the detector before the log is read; the line with the total of 3 belongs
        // to the end of the session.
        SileroVad vad(plan());
        size_t i = 0;
        while (i < frame_count() && !vad.is_speech(frame(i))) ++i;
        ASSERT_TRUE(vad.speaking);
        ++i;
        const auto state = vad.recurrent_state;
        const auto context = vad.context;
        // One sample short, none and one too many. Each is refused without changing the model
        // state, but speaking falls back to false.
        for (size_t n : {size_t(511), size_t(0), size_t(513)}) {
            std::vector<float> bad(n, 0.5f);
            EXPECT_FALSE(vad.is_speech(bad)) << n;
            EXPECT_FALSE(vad.speaking) << n;
            EXPECT_EQ(vad.recurrent_state, state) << n;
            EXPECT_EQ(vad.context, context) << n;
        }
        EXPECT_EQ(vad.failed_frames(), 3u);
        // The stream goes on as if the bad frames were not there, and speech needs 0.5 again.
        auto p = silero_speech_probability(vad, frame(i));
        ASSERT_TRUE(p);
        EXPECT_NEAR(*p, reference()[i], 1e-4f);
        EXPECT_EQ(silero_next_speaking(false, *p), reference()[i] >= 0.5f);
    }
    EXPECT_EQ(logs.summary(),
              (std::vector<std::string>{
                  "WARN app_lib::stt::vad silero vad failed on a frame: expected 512 samples, got 511",
                  "WARN app_lib::stt::vad silero vad failed on 3 frames in this session"}));
}

TEST(SileroVad, TwoSessionsOnTwoThreadsMatchOneAfterTheOther) {
    std::vector<size_t> forward(frame_count()), backward(frame_count());
    for (size_t i = 0; i < frame_count(); ++i) forward[i] = backward[frame_count() - 1 - i] = i;
    SileroVad a(plan()), b(plan());
    const auto want_forward = probabilities(a, forward);
    const auto want_backward = probabilities(b, backward);

    std::vector<float> got_forward, got_backward;
    std::thread t1([&] {
        SileroVad v(plan());
        got_forward = probabilities(v, forward);
    });
    std::thread t2([&] {
        SileroVad v(plan());
        got_backward = probabilities(v, backward);
    });
    t1.join();
    t2.join();
    // Exact equality, with no tolerance: the sessions share the plan, and working memory shared
    // through it could show up as different values.
    EXPECT_EQ(got_forward, want_forward);
    EXPECT_EQ(got_backward, want_backward);
}

TEST(CreateVoiceDetector, BuiltInModelGivesSileroForEverySessionFromOneLoad) {
    test_support::LogCapture logs;
    std::atomic<int> loads{0};
    ModelCell cell([&] {
        ++loads;
        return load_silero_model();
    });
    std::unique_ptr<VoiceDetector> d1, d2;
    std::thread t1([&] { d1 = create_voice_detector(cell); });
    std::thread t2([&] { d2 = create_voice_detector(cell); });
    t1.join();
    t2.join();
    EXPECT_EQ(loads.load(), 1);
    EXPECT_NE(dynamic_cast<SileroVad*>(d1.get()), nullptr);
    EXPECT_NE(dynamic_cast<SileroVad*>(d2.get()), nullptr);
    EXPECT_NE(dynamic_cast<SileroVad*>(create_voice_detector().get()), nullptr);
    EXPECT_TRUE(logs.summary().empty());
}

TEST(CreateVoiceDetector, BrokenModelFallsBackWithTheEngineText) {
    const std::span<const uint8_t> whole(silero_vad_model_data, silero_vad_model_size);
    // The published model with one operator this engine lacks.
    onnx::ModelProto edited;
    ASSERT_TRUE(edited.ParseFromArray(whole.data(), int(whole.size())));
    // The bytes stay a well-formed model file, so this case gets past parsing, and the load fails
    // on the operator.
    edited.mutable_graph()->mutable_node(1)->set_op_type("Softmax");
    const std::string unsupported = edited.SerializeAsString();
    const std::vector<std::vector<uint8_t>> models = {
        {whole.begin(), whole.begin() + long(whole.size() / 2)},
        {whole.begin(), whole.begin() + 100},
        {unsupported.begin(), unsupported.end()},
    };
    for (const auto& bytes : models) {
        test_support::LogCapture logs;
        // Loaded directly first to learn the error text, which the log line of the factory must
        // then repeat word for word.
        const auto load = load_silero_model(bytes);
        ASSERT_FALSE(load);
        ModelCell cell([&] { return load_silero_model(bytes); });
        auto d = create_voice_detector(cell);
        EXPECT_NE(dynamic_cast<EnergyVad*>(d.get()), nullptr);
        EXPECT_EQ(logs.summary(), std::vector<std::string>{"ERROR app_lib::stt::vad silero vad unavailable, using energy vad: " +
                                                           load.error()});
    }
}

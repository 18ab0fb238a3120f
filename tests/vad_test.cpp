#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stt/vad.h"
#include "support/log_capture.h"

using namespace app;
using namespace app::stt;

namespace {

std::vector<float> constant_frame(float value, size_t n = kVadFrameSamples) {
    return std::vector<float>(n, value);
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
    EXPECT_TRUE(vad.is_speech(speech));
}

TEST(EnergyVad, MixedSignAndShortFramesUseTheirOwnLength) {
    EnergyVad vad;
    std::vector<float> frame(100);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = (i % 2) ? 0.02f : -0.02f;
    EXPECT_TRUE(vad.is_speech(frame));
    EXPECT_NEAR(vad.noise_floor, 0.002f + (0.02f - 0.002f) * 0.01f, 1e-7f);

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
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(logs.summary(),
              (std::vector<std::string>{
                  "ERROR app_lib::stt::vad silero vad unavailable, using energy vad: model is truncated",
                  "ERROR app_lib::stt::vad silero vad unavailable, using energy vad: model is truncated"}));
}

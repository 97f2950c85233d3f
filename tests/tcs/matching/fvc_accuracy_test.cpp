// Accuracy of matchers 1 and 4 on the public optical set (10 fingers, 8 prints each, 300x300 at
// 500 dpi) under the FVC protocol, each print reaching the matcher the way a product image does: as
// an image record handed to the adapter's Extract and MatchImageToTemplates; and matcher 1, alone
// and under the adaptive matcher, at the framework's threshold.
#include "adapter_support.h"
#include "platform/clock.h"
#include "tcs/matching/adaptive_matcher.h"
#include "tests/engines/minutiae/equal_error_rate.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace matchtest;

constexpr int kFingers = 10;
constexpr int kPrints = 8;

std::string printName(int finger, int print) {
    return std::to_string(101 + finger) + "_" + std::to_string(print + 1) + ".tif";
}

class FvcAccuracy : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
#if defined(__SANITIZE_ADDRESS__)
        // About 30 s an engine there; the normal build guards the accuracy.
        GTEST_SKIP() << "too slow under the sanitizers";
#endif
        swipe_model::GreyImage first;
        TOV_REQUIRE_PRINT_SET();
        ASSERT_TRUE(swipe_model::loadTiff(fvcPath(printName(0, 0)), first)) << fvcPath(printName(0, 0));
    }

    struct Outcome {
        std::vector<std::string> refused;  // prints that gave no template
        double eer = 1;
    };

    // A template of every print; then each print, extracted once as a probe (kept between its
    // comparisons with control flags 8 and 4, as the adaptive matcher keeps it), against the
    // templates of the earlier prints of its finger (28 genuine pairs a finger) and of every print of
    // the fingers before it (all 2,880 pairs of prints of different fingers).
    Outcome run(TcsResult (*opener)(MatcherRecord*)) {
        Outcome out;
        if (open(opener) != TCS_RESULT_OK) {
            ADD_FAILURE() << "the matcher does not open";
            return out;
        }
        const auto start = std::chrono::steady_clock::now();
        ImageRecord* prints[kFingers][kPrints] = {};
        EnrollTemplate* templates[kFingers][kPrints] = {};
        for (int f = 0; f < kFingers; ++f) {
            for (int p = 0; p < kPrints; ++p) {
                prints[f][p] = image(printName(f, p));
                prints[f][p]->horizontalPpi = prints[f][p]->verticalPpi = 500;
                if (m_.Extract(&m_, prints[f][p], &templates[f][p]) != TCS_RESULT_OK) {
                    templates[f][p] = nullptr;
                    out.refused.push_back(printName(f, p));
                }
                keep(templates[f][p]);
            }
        }
        std::vector<uint32_t> genuine, impostor;
        for (int f = 0; f < kFingers; ++f) {
            for (int p = 0; p < kPrints; ++p) {
                ImageRecord* probe = prints[f][p];
                MatchResult r{};
                bool made = false;
                auto compare = [&](EnrollTemplate* t) -> uint32_t {
                    if (t == nullptr) return 0;
                    // The first comparison makes the probe's features and keeps them for the others.
                    m_.controlFlags = made ? MSS_FLAG_KEEP_PROBE | MSS_FLAG_PROBE_READY : MSS_FLAG_KEEP_PROBE;
                    made = true;
                    EnrollTemplate* list[1] = {t};
                    return m_.MatchImageToTemplates(&m_, probe, list, 1, 1, &r) == TCS_RESULT_OK ? r.score : 0;
                };
                for (int q = 0; q < p; ++q) genuine.push_back(compare(templates[f][q]));
                for (int g = 0; g < f; ++g) {
                    for (int q = 0; q < kPrints; ++q) impostor.push_back(compare(templates[g][q]));
                }
                m_.controlFlags = MSS_FLAG_RELEASE_ONLY;
                m_.MatchImageToTemplates(&m_, probe, nullptr, 0, 1, &r);
            }
        }
        m_.controlFlags = 0;
        out.eer = EqualErrorRate(genuine, impostor);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %zu refused, %zu genuine and %zu impostor pairs, EER %.2f%% (%.1f s)\n", m_.idString,
                    out.refused.size(), genuine.size(), impostor.size(), 100 * out.eer, seconds);
        return out;
    }
};

TEST_F(FvcAccuracy, MinutiaeEngine) {
    const Outcome o = run(mssMinutiaeOpen);
    EXPECT_TRUE(o.refused.empty());
    EXPECT_LT(o.eer, 0.07);  // 5.1% measured
}

TEST_F(FvcAccuracy, RecognitionEngine) {
    const Outcome o = run(mssRecogOpen);
    // Faint prints (finger 110 has greys of about 230 with a spread of 8) are stretched, not refused.
    EXPECT_TRUE(o.refused.empty()) << o.refused.size() << " refused, the first " << o.refused.front();
    EXPECT_LT(o.eer, 0.016);  // 1.44% measured
}

// The framework's NT flows take a print for the user's when matcher 1 scores it 20 or more against
// the stored template. Every print's template is made once for the suite (extraction is most of the
// cost), so the suite runs under the sanitizers too.
constexpr uint32_t kFrameworkThreshold = 20;

class FrameworkThreshold : public AdapterTest {
protected:
    struct Print {
        std::string name;
        int finger;
        ImageRecord* image;
        EnrollTemplate* templ;  // null when extraction failed
    };
    static std::vector<Print>& prints() {
        static std::vector<Print> all;
        return all;
    }
    static void SetUpTestSuite() {
        swipe_model::GreyImage first;
        if (!swipe_model::loadTiff(fvcPath(printName(0, 0)), first)) return;
        MatcherRecord m{};
        if (mssMinutiaeOpen(&m) != TCS_RESULT_OK || m.Open(&m) != TCS_RESULT_OK) return;
        for (int f = 0; f < kFingers; ++f) {
            for (int p = 0; p < kPrints; ++p) {
                Print print{printName(f, p), f, rawImage(fvc(printName(f, p))), nullptr};
                print.image->horizontalPpi = print.image->verticalPpi = 500;
                if (m.Extract(&m, print.image, &print.templ) != TCS_RESULT_OK) print.templ = nullptr;
                prints().push_back(print);
            }
        }
        m.Close(&m);
        m.Shutdown(&m);
    }
    static void TearDownTestSuite() {
        for (Print& print : prints()) {
            _tcsImageDestroy(print.image);
            if (print.templ != nullptr) _tcsTemplateDestroy(print.templ);
        }
        prints().clear();
    }
    void SetUp() override {
        AdapterTest::SetUp();
        TOV_REQUIRE_PRINT_SET();
        ASSERT_FALSE(prints().empty()) << "no prints at " << fvcPath("");
        for (const Print& print : prints()) ASSERT_NE(print.templ, nullptr) << print.name;
    }
};

// Each print enrolled, each later print verified against it with the stored template first, as the
// NT verification does: 280 genuine pairs and all 2,880 pairs of prints of different fingers.
TEST_F(FrameworkThreshold, MatcherOneTakesNoImpostorAndRefusesFewGenuinePrints) {
    ASSERT_EQ(open(mssMinutiaeOpen), TCS_RESULT_OK);
    uint32_t genuine = 0, refused = 0, impostors = 0;
    std::vector<std::string> falseMatches;
    for (size_t later = 0; later < prints().size(); ++later) {
        for (size_t stored = 0; stored < later; ++stored) {
            const Print &s = prints()[stored], &probe = prints()[later];
            MatchResult r{};
            ASSERT_EQ(m_.Match(&m_, s.templ, probe.templ, &r), TCS_RESULT_OK);
            if (s.finger == probe.finger) {
                ++genuine;
                refused += r.score < kFrameworkThreshold;
            } else {
                ++impostors;
                if (r.score >= kFrameworkThreshold) {
                    falseMatches.push_back(probe.name + " as " + s.name + " (" + std::to_string(r.score) + ")");
                }
            }
        }
    }
    EXPECT_EQ(impostors, 2880u);
    EXPECT_TRUE(falseMatches.empty()) << falseMatches.size() << " false matches, the first " << falseMatches.front();
    // 29 of the 280 (10.4 %); comparing the engine's own score with 20 refused 24 and let 12
    // impostors through.
    EXPECT_EQ(genuine, 280u);
    EXPECT_LE(refused, 29u);
}

// The adaptive matcher over matcher 1 with its defaults, against templates just enrolled (their
// update window open): a print of another finger neither counts as a match nor joins the template.
TEST_F(FrameworkThreshold, AdaptiveMatcherOverMatcherOneTakesNoImpostorWhileItsWindowIsOpen) {
    ASSERT_EQ(mssAdaptiveMatcherOpen(&m_, MSS_MATCHER_ADAPTIVE + MSS_MATCHER_MINUTIAE), TCS_RESULT_OK);
    opened_ = true;
    ASSERT_EQ(m_.Open(&m_), TCS_RESULT_OK);
    ASSERT_EQ(m_.SetFAR(&m_, 100000), TCS_RESULT_OK);
    std::vector<EnrollTemplate*> containers;
    for (const Print& print : prints()) {
        EnrollTemplate* c = nullptr;
        ASSERT_EQ(mss::adaptiveWrap(print.templ->data, print.templ->dataSize, m_.id, print.image->rows, 0,
                                    palGetSecondsSinceEpoch(), &c),
                  TCS_RESULT_OK);
        containers.push_back(keep(c));
    }
    std::vector<std::string> falseMatches;
    for (size_t probe = 0; probe < prints().size(); ++probe) {
        std::vector<EnrollTemplate*> others;
        for (size_t i = 0; i < prints().size(); ++i) {
            if (prints()[i].finger == prints()[probe].finger) continue;
            containers[i]->data[6] = 0;  // never updated: the window stays open for every probe
            others.push_back(containers[i]);
        }
        MatchResult r{};
        ASSERT_EQ(m_.MatchImageToTemplates(&m_, prints()[probe].image, others.data(), uint32_t(others.size()), 1, &r),
                  TCS_RESULT_OK);
        if (r.status == 1 || r.score >= kFrameworkThreshold) {
            falseMatches.push_back(prints()[probe].name + " (" + std::to_string(r.score) + ")");
        }
    }
    EXPECT_TRUE(falseMatches.empty()) << falseMatches.size() << " false matches, the first " << falseMatches.front();
    for (size_t i = 0; i < containers.size(); ++i) EXPECT_EQ(containers[i]->data[5], 1) << prints()[i].name;
}

}  // namespace


// Enrollment by capture and identification with a person who swipes late: each capture of the flow
// waits for the finger, however long after the prompt it comes, on the tests' clock.
#include "tests/tcs/flows/ex_capture_fixture.h"

#include <initializer_list>
#include <string>

namespace {

class ExLatePerson : public ExCaptureStack {
protected:
    void enrollAndIdentifyLate(std::initializer_list<uint32_t> modes);
    // The flow's progress and the sensor's events, for a failure's message.
    std::string events(Recorder& progress) {
        std::string out = "progress";
        for (const Progress& p : progress.all()) out += " " + std::to_string(p.id) + "/" + std::to_string(p.status);
        out += "; sensor events";
        for (uint32_t e : sensorEvents()) out += " " + std::to_string(e);
        return out;
    }
};

// Users enrolled by three late swipes each and identified from a fourth: 0, 3, 30 and 59 s after
// each prompt, in each capture mode given.
void ExLatePerson::enrollAndIdentifyLate(std::initializer_list<uint32_t> modes) {
    clock_->setPace(0);  // from the open sensor on, as the person will have it
    for (uint32_t mode : modes) {
        ASSERT_EQ(tcsSetParam(client_, 16, mode), TCS_RESULT_OK);
        const TcsHandle app = fileStorage("mode" + std::to_string(mode) + ".img");
        int user = 0;  // fingers that enroll in three swipes
        for (uint32_t lateMs : {0u, 3000u, 30000u, 59000u}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(lateMs) + " ms late");
            personSwipesLate(lateMs, mode == 2);
            const Bytes id = bytesOf(("u" + std::to_string(user)).c_str());
            queueSwipes({{user, 0}, {user, 1}, {user, 2}});
            Recorder enrolled;
            EXPECT_EQ(enrollBySwipes(app, id, 1, &enrolled), TCS_RESULT_OK) << events(enrolled);
            queueSwipes({{user, 3}});
            Recorder identified;
            ASSERT_EQ(tcsExIdentifyUser(sensor_, MSS_MATCHER_MINUTIAE, app, 5, onProgress, &identified), TCS_RESULT_OK)
                << events(identified);
            ASSERT_FALSE(identified.all().empty());
            EXPECT_EQ(identified.all().back().users, std::vector<Bytes>{id});
            EXPECT_EQ(swipesLeft(), 0u);
            ++user;
        }
    }
}

// The default sensor of these tests (firmware 4.30), in the finger-polling mode (4) and the
// wake-on-event capture (2); a sensor whose link is AES-secured, and one of firmware 4.21, in mode 4.
TEST_F(ExLatePerson, EnrollByCaptureAndIdentifyTakeAPersonWhoSwipesLate) {
    useTestClock();
    startSwiping();
    enrollAndIdentifyLate({4u, 2u});
}

TEST_F(ExLatePerson, SecuredSensorTakesAPersonWhoSwipesLate) {
    useTestClock();
    startSwiping(true);
    enrollAndIdentifyLate({4u});
}

TEST_F(ExLatePerson, OlderFirmwareTakesAPersonWhoSwipesLate) {
    useTestClock();
    startSwiping(false, 21);
    enrollAndIdentifyLate({4u});
}

}  // namespace

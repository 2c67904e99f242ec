// The chip's configured misbehaviour as the host sees it: answers lost by rule.
#include <gmock/gmock.h>

#include "driver_engine_fixture.h"

namespace {

using ::testing::ElementsAreArray;

TEST_F(DriverEngine, EngineFaultsLoseAnswerBytesByRule) {
    // Three unknown commands, one byte each, make six answer bytes: FA AA FA AB FA AA.
    struct Case {
        const char *name;
        nlohmann::json faults;
        Bytes expected;
    };
    const Case cases[] = {
        {"none", nlohmann::json::object(), {0xFA, 0xAA, 0xFA, 0xAB, 0xFA, 0xAA}},
        {"silent", {{"silent", true}}, {}},
        {"answer after one byte", {{"answerAfterBytes", 1}}, {0xFA, 0xAB, 0xFA, 0xAA}},
        {"drop first three", {{"dropFirst", 3}}, {0xAB, 0xFA, 0xAA}},
        {"drop every second", {{"dropEvery", 2}}, {0xFA, 0xFA, 0xFA}},
        {"answer after one, then drop first",
         {{"answerAfterBytes", 1}, {"dropFirst", 1}},
         {0xAB, 0xFA, 0xAA}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        build(oneChannel({{"engineFaults", c.faults}}));
        UbHandle h = engineAt(0);
        write(h, {0xAA});
        write(h, {0xAB, 0xAA, 0x87});
        EXPECT_THAT(read(h, 10), ElementsAreArray(c.expected));
    }
}

}  // namespace

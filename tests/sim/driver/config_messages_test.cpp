// What a broken configuration file reports: one line naming the file and the key path, with
// the file's own text escaped and cut short, for syntax errors, numbers out of range and keys
// given twice as for every other fault.
#include <string>

#include <gtest/gtest.h>

#include "driver/config.h"

namespace {

// Parses from memory, so no file is needed; source is only the name that the message starts with.
// Accepted text yields "(accepted)", which matches none of the expected messages and so fails the
// comparison. Exceptions other than ConfigError go through to GoogleTest.
std::string messageOf(const std::string &text, const std::string &source = "rig.json") {
    try {
        parseConfigText(text, source);
    } catch (const ConfigError &e) {
        return e.what();
    }
    return "(accepted)";
}

// True if the message holds nothing but printable ASCII, 0x20 to 0x7E, and is at most 399
// characters long. A line end, an escape character or a raw high byte makes it false.
bool oneClearLine(const std::string &m) {
    for (char c : m) {
        // Makes bytes from 0x80 up compare as 128 to 255, whether plain char is signed or not.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            return false;
        }
    }
    return m.size() < 400;
}

TEST(ConfigMessages, NameFileAndKeyPathWithTheTextEscaped) {
    struct Case {
        const char *what;
        std::string text;
        std::string message;
    };
    // Left without its closing brace, so that each case can add one more key and then close the
    // object itself.
    const std::string device = R"({"type":6,"locationId":1,"serialNumber":"A")";
    // The numbers lie beyond what their types hold: 1e400 exceeds a double, 18446744073709551616
    // is 2^64, and 1e3 is 1000 where 255 is the most. The messages are raw strings, so \x1B in
    // them is four visible characters, not an escape byte. A plain JSON parse keeps just one value
    // of a repeated key, so the last two cases need a check made during parsing.
    const Case cases[] = {
        {"float overflow", R"({"faults":[{"call":"UB_Read","nth":1e400,"status":4}]})",
         "rig.json: faults[0].nth: number out of range (1e400)"},
        {"integer beyond 64 bits",
         R"({"faults":[{"call":"UB_Read","nth":18446744073709551616,"status":4}]})",
         "rig.json: faults[0].nth: out of range (at most 18446744073709551615)"},
        {"beyond a byte as a float", "{\"devices\":[" + device + R"(,"inputs":{"low":1e3}}]})",
         "rig.json: devices[0].inputs.low: out of range (at most 255)"},
        {"rate overflow",
         "{\"devices\":[" + device + R"(,"spi":[{"device":"gyro","cs":0,"rate":[1,2,-1e999]}]}]})",
         "rig.json: devices[0].spi[0].rate[2]: number out of range (-1e999)"},
        {"line end, escape, NUL and quote in a value",
         R"({"faults":[{"call":"UB_\nRead\u001b[2J\u0000\"\\","nth":1,"status":4}]})",
         R"(rig.json: faults[0].call: "UB_\nRead\x1B[2J\x00\"\\" is not an entry point)"},
        {"high bytes in a key", "{\"tim\xC2\x9Bing\":1}",
         R"(rig.json: tim\xC2\x9Bing: unknown key)"},
        {"top-level key twice", R"({"timing":"instant","timing":"real"})",
         "rig.json: timing: given twice (every key once)"},
        {"nested key twice, a fault rule that would vanish",
         R"({"faults":[{"call":"UB_Read","nth":1,"status":4,"nth":2}]})",
         "rig.json: faults[0].nth: given twice (every key once)"},
    };
    for (const Case &c : cases) {
        const std::string m = messageOf(c.text);
        EXPECT_EQ(m, c.message) << c.what;
        EXPECT_TRUE(oneClearLine(m)) << c.what;
    }
}

// Only control characters in the name are replaced. In a quoted value, by contrast, a backslash is
// doubled.
TEST(ConfigMessages, FileNameIsEscapedToo) {
    EXPECT_EQ(messageOf("[]", "a\nb\x1b.json"),
              "a\\nb\\x1B.json: top level: expected an object, found array");
    // Backslashes of a Windows path stay as they are.
    EXPECT_EQ(messageOf("[]", "C:\\Temp\\rig.json"),
              "C:\\Temp\\rig.json: top level: expected an object, found array");
}

TEST(ConfigMessages, SyntaxErrorsSayWhereInTheDocument) {
    struct Case {
        std::string text;
        std::string start;
    };
    // Bytes count from 1. In the first text byte 37 is the 1 that stands where a colon is due. The
    // second text has 23 bytes, so its end is reported as byte 24, and the path is devices[1]
    // because the comma has already begun the next element.
    const Case cases[] = {
        {R"({"devices":[{"type":6, "locationId" 1}]})",
         "rig.json: devices[0].locationId: not valid JSON (byte 37): "},
        {R"({"devices":[{"type":6},)", "rig.json: devices[1]: not valid JSON (byte 24): "},
        {"{\"a\":\"\x01\"}", "rig.json: a: not valid JSON (byte 7): "},
        {"", "rig.json: top level: not valid JSON (byte 1): "},
    };
    for (const Case &c : cases) {
        const std::string m = messageOf(c.text);
        // Compares the beginning only; the parser's own description follows it.
        EXPECT_EQ(m.substr(0, c.start.size()), c.start) << m;
        EXPECT_TRUE(oneClearLine(m)) << m;
    }
}

TEST(ConfigMessages, HugeTextIsCutShort) {
    // Ten million characters, placed in turn in a key, a setting and a fault's call, since each is
    // reported by a different message.
    const std::string huge(10'000'000, 'k');
    for (const std::string &text :
         {"{\"" + huge + "\":1}", R"({"timing":")" + huge + "\"}",
          R"({"faults":[{"call":")" + huge + R"(","nth":1,"status":4}]})"}) {
        const std::string m = messageOf(text);
        EXPECT_TRUE(oneClearLine(m)) << m.size();
        // The dots mark the cut, and the letters before them show that part of the text is kept.
        EXPECT_NE(m.find("kkk..."), std::string::npos) << m.substr(0, 200);
    }
    // Escapes count towards the length: a key of bytes that each escape to four characters.
    const std::string m = messageOf("{\"devices\":[{\"" + std::string(5000, '\x7F') + "\":1}]}");
    // Unshortened, the 5000 bytes would come to 20000 characters.
    EXPECT_TRUE(oneClearLine(m)) << m.size();
    // The key path in front of the long key must survive the cut.
    const std::string start = "rig.json: devices[0].\\x7F\\x7F";
    EXPECT_EQ(m.substr(0, start.size()), start);
    // However deep the document nests.
    EXPECT_TRUE(oneClearLine(messageOf("{\"faults\":" + std::string(100000, '[')))) << "nesting";
}

}  // namespace

// Reads a waveform dump as a viewer does, checking its form on the way: the header's scopes and
// wires, the initial values at #0 and the changes after it, with rising times.
#ifndef USBBRIDGE_SIM_TESTS_VCD_DUMP_H
#define USBBRIDGE_SIM_TESTS_VCD_DUMP_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Splits a waveform dump into whitespace-separated words and walks them in two phases: the header
// up to `$enddefinitions`, then time marks and level changes. A breach of the expected form is
// recorded as a test failure, and reading goes on where it can. Lookups go from "scope.wire" to
// the identifier and from there to levels, so header and changes meet only through the identifier.
// `levelAt` replays a wire's changes over its initial value.
struct Change {
    uint64_t t;
    int value;
};

// What a viewer takes from the file, checked as it is read.
struct Dump {
    std::string timescale;
    std::vector<std::string> scopes;
    std::map<std::string, std::vector<std::string>> wires;  // scope: wire names in order
    std::map<std::string, std::string> ids;                 // "scope.wire": identifier
    std::map<std::string, int> initial;                     // identifier: value at #0
    std::map<std::string, std::vector<Change>> changes;     // identifier: changes after #0

    // Throws if the header did not declare the wire. A declared wire that never changes gets an
    // empty list inserted here, which is why this cannot be const.
    const std::vector<Change> &of(const std::string &scope, const std::string &wire) {
        return changes[ids.at(scope + "." + wire)];
    }
};

inline Dump parse(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::istringstream words(text.str());
    Dump dump;
    std::string word, scope;
    bool inDefinitions = true, inDumpvars = false, sawTime = false;
    uint64_t now = 0;
    auto until_end = [&words]() {
        std::vector<std::string> body;
        std::string w;
        while (words >> w && w != "$end") {
            body.push_back(w);
        }
        // If the text runs out first, `w` still holds an earlier word or nothing, so the missing
        // `$end` shows here.
        EXPECT_EQ(w, "$end");
        return body;
    };
    while (words >> word) {
        if (inDefinitions) {
            if (word == "$timescale") {
                auto body = until_end();
                for (const auto &w : body) {
                    dump.timescale += (dump.timescale.empty() ? "" : " ") + w;
                }
            } else if (word == "$scope") {
                auto body = until_end();
                EXPECT_EQ(body.size(), 2u);
                EXPECT_EQ(body[0], "module");
                scope = body.at(1);
                dump.scopes.push_back(scope);
            } else if (word == "$var") {
                auto body = until_end();
                // `$var wire 1 ! CLK $end` leaves four words: type, width, identifier and name, so
                // `ids` maps "scope.CLK" to "!".
                EXPECT_EQ(body.size(), 4u);
                EXPECT_EQ(body[0], "wire");
                EXPECT_EQ(body[1], "1");
                EXPECT_FALSE(scope.empty());
                dump.wires[scope].push_back(body.at(3));
                dump.ids[scope + "." + body.at(3)] = body.at(2);
                for (char c : body.at(2)) {
                    EXPECT_TRUE(c >= '!' && c <= '~' && c != '$' && c != '#')
                        << "identifier of " << scope << "." << body.at(3) << ": " << body.at(2);
                }
            } else if (word == "$upscope") {
                until_end();
                // Scopes are not nested: a wire declared before the next `$scope` fails the
                // empty-scope check.
                scope.clear();
            } else if (word == "$enddefinitions") {
                until_end();
                inDefinitions = false;
            } else if (word == "$version" || word == "$date" || word == "$comment") {
                until_end();
            } else {
                ADD_FAILURE() << "unexpected in the header: " << word;
            }
            continue;
        }
        if (word[0] == '#') {
            uint64_t t = std::stoull(word.substr(1));
            // The first mark is exempt because `now` starts at 0 and `#0` would not exceed it; a
            // repeated time fails.
            if (sawTime) {
                EXPECT_GT(t, now) << "times must rise";
            }
            sawTime = true;
            now = t;
        } else if (word == "$dumpvars") {
            EXPECT_TRUE(sawTime && now == 0) << "$dumpvars belongs at #0";
            inDumpvars = true;
        } else if (word == "$end") {
            EXPECT_TRUE(inDumpvars);
            inDumpvars = false;
        } else if (word[0] == '0' || word[0] == '1') {
            // `1!` sets identifier "!" to 1. Unknown and high-impedance levels (x, z) end in the
            // failure below.
            std::string id = word.substr(1);
            int value = word[0] - '0';
            if (inDumpvars) {
                EXPECT_EQ(dump.initial.count(id), 0u) << id;
                dump.initial[id] = value;
            } else {
                EXPECT_TRUE(sawTime);
                dump.changes[id].push_back({now, value});
            }
        } else {
            ADD_FAILURE() << "unexpected in the changes: " << word;
        }
    }
    // A file that cannot be opened yields no words, so it fails here too.
    EXPECT_FALSE(inDefinitions);
    return dump;
}

// The level of a wire at time t, changes at t included.
inline int levelAt(Dump &dump, const std::string &scope, const std::string &wire, uint64_t t) {
    int level = dump.initial.at(dump.ids.at(scope + "." + wire));
    for (const Change &c : dump.of(scope, wire)) {
        // Relies on the changes being in time order. With initial 0 and changes to 1 at 5 and 0 at
        // 9, t = 8 gives 1 and t = 9 gives 0.
        if (c.t > t) {
            break;
        }
        level = c.value;
    }
    return level;
}

#endif  // USBBRIDGE_SIM_TESTS_VCD_DUMP_H

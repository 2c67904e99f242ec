// Outside programs a test runs (an SPI decoder, say). scripts/setup installs every one, so under
// `make test`, which sets SPIBRIDGE_TESTS_REQUIRE_TOOLS, a missing tool fails its test naming the
// package that brings it: a tool dropped from the setup cannot turn its test into a quiet skip.
// Run by hand without the tool, the test is skipped, saying why.
#ifndef SPIBRIDGE_TESTS_SUPPORT_TOOL_CHECK_H
#define SPIBRIDGE_TESTS_SUPPORT_TOOL_CHECK_H

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "run_process.h"

// Whether `program --version` starts and succeeds.
inline bool ToolInstalled(const std::string &program) {
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = {"--version"};
    try {
        return RunProcess(spec).exitStatus == 0;
    } catch (const std::runtime_error &) {
        return false;
    }
}

inline bool ToolsRequired() {
    const char *value = std::getenv("SPIBRIDGE_TESTS_REQUIRE_TOOLS");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

// In a test's body: ends the test when `program` is missing, failed or skipped as above.
#define REQUIRE_TOOL(program, package)                                                \
    if (!ToolInstalled(program)) {                                                    \
        if (ToolsRequired()) {                                                        \
            FAIL() << program << " is not installed: install the package " << package \
                   << " (scripts/setup does)";                                        \
        }                                                                             \
        GTEST_SKIP() << program << " is not installed (package " << package << ")";   \
    }

#endif  // SPIBRIDGE_TESTS_SUPPORT_TOOL_CHECK_H

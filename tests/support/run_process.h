// The tests' one way to start a program as a child process: with a chosen environment (variables
// set or removed) and standard input, the signals a test sends at their defaults, its standard
// output, standard error and exit status collected. RunProcess runs it to its end; on POSIX a
// ChildProcess hands out the running child's pid for a test that signals it at moments of its
// own choosing.
#ifndef SPIBRIDGE_TESTS_RUN_PROCESS_H
#define SPIBRIDGE_TESTS_RUN_PROCESS_H

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_environment.h"

struct ProcessSpec {
    std::string program;                 // a path, or on POSIX a name looked up on PATH
    std::vector<std::string> arguments;  // after the program's name
    // Changes to the test's own environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
    std::string input;
    // When false, standard input stays open (with nothing more to read) until the child ends,
    // so a child that reads beyond the input waits and is caught by the timeout.
    bool closeInput = true;
    int timeoutMs = 20000;
    // POSIX only: steps taken in turn, each once standard output holds `after` `count` times:
    // the child is sent `signal`, or for signal 0 the reading end of standard output is closed
    // instead, as `program | head` does when head has its lines.
    struct Step {
        int signal;
        std::string after;
        int count = 1;
    };
    std::vector<Step> steps;
    // POSIX only: signals the child starts with ignored, as a program started in the
    // background or under nohup does; the others the tests send (SIGINT, SIGTERM, SIGPIPE)
    // start at their default, and none is blocked, whatever the test runner left them.
    std::vector<int> ignoredSignals;
};

struct ProcessResult {
    std::string output;     // standard output
    std::string errors;     // standard error
    int exitStatus = -1;    // the exit status, or minus the signal that ended the child
    bool timedOut = false;  // the child was killed after the timeout
};

// Runs the child to its end (or its timeout). Throws std::runtime_error when it cannot be
// started, a program not found included.
ProcessResult RunProcess(const ProcessSpec &spec);

#ifndef _WIN32
// A child started at construction (which throws as RunProcess does), for a test that acts on it
// while it runs. Until Finish its output waits in pipes, so a child meant to be watched this way
// must print less than a pipe holds (64 KiB) before Finish. A child never finished is killed
// and reaped when the object goes.
class ChildProcess {
  public:
    explicit ChildProcess(const ProcessSpec &spec);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    int pid() const { return pid_; }
    // Collects the output, taking spec.steps as they come, until the child ends or the timeout
    // (counted from the start) kills it; then reaps it. Once only.
    ProcessResult Finish();

  private:
    struct Pipes;
    ProcessSpec spec_;
    std::unique_ptr<Pipes> pipes_;
    int pid_ = -1;
    std::chrono::steady_clock::time_point deadline_;
};
#endif

// A program on the library against the driver in `driverDir`: on POSIX the loader finds that
// driver through LD_LIBRARY_PATH (on Windows, which takes a driver from the program's own folder
// only, `program` is the copy beside it). The variables no test inherits (test_environment.h: the
// simulator's trace and waveform, the library's driver-call log) start off, whatever the test's
// own environment holds.
inline ProcessSpec DriverProgramSpec(const std::string &program, const std::string &driverDir) {
    ProcessSpec spec;
    spec.program = program;
#ifndef _WIN32
    spec.environment["LD_LIBRARY_PATH"] = driverDir;
#else
    (void)driverDir;
#endif
    for (const char *name : kUninheritedVariables) {
        spec.environment[name] = std::nullopt;
    }
    return spec;
}

#endif  // SPIBRIDGE_TESTS_RUN_PROCESS_H

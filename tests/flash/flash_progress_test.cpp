// The programmer's progress bar on a terminal of 40 and 80 columns: the program runs on a
// pseudo-terminal of that width and the bytes it writes there are played on a model of one: no
// line ever reaches the last column (where the terminal would wrap it), every redraw leaves
// nothing of the one before, and each message stands on a line of its own, the bar wiped. A
// chip erase, which the engine reports only at its ends, has a bar from the part's typical
// time, and Ctrl-C during it is answered at once.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flash_rig.h"
#include "test_environment.h"

namespace {

struct TerminalRun {
    std::string bytes;  // all the program wrote to the terminal
    int exitStatus = -1;
};

// The program on a new pseudo-terminal of `columns` columns as its standard input, output and
// error; SIGINT after `interruptMs` when that is not negative.
TerminalRun RunOnTerminal(const std::string &config, const std::vector<std::string> &arguments,
                          int columns, int interruptMs = -1, int rows = 24) {
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) {
        setenv("LD_LIBRARY_PATH", FLASH_SIM_DRIVER_DIR, 1);
        setenv("USBBRIDGE_SIM_CONFIG", config.c_str(), 1);
        for (const char *variable : kUninheritedVariables) {
            unsetenv(variable);
        }
        signal(SIGINT, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<std::string> all = {FLASH_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(FLASH_PROGRAM, argv.data());
        _exit(127);
    }
    TerminalRun run;
    if (child < 0) {
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        poll(&ready, 1, 20);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        if (interruptMs >= 0 && !interrupted && elapsed >= interruptMs) {
            kill(child, SIGINT);
            interrupted = true;
        }
        if (elapsed > 30000) {
            kill(child, SIGKILL);
        }
        if ((ready.revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;  // EIO once the child has closed its side
        }
        run.bytes.append(buffer, static_cast<size_t>(got));
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

std::string TrimRight(const std::string &text) {
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Plays `bytes` on a terminal of `columns` columns and returns the lines it shows (a message
// longer than a row as one line), checking on the way that no bar is as wide as the terminal
// (which would wrap it, each redraw adding a line) and that a row, whenever the cursor leaves it
// or goes back to its start, shows just what was written since it came to the start. The cursor
// moves as a terminal's does: carriage return, line feed, and ESC [ n A and ESC [ n B for rows
// up and down. With `labels`, which gets the labels of the bars drawn (the text before " ["),
// it also checks that between two messages a row shows the bars of one part only: every part
// keeps its row while nothing is printed above it.
std::vector<std::string> Play(const std::string &bytes, int columns,
                              std::set<std::string> *labels = nullptr) {
    std::map<size_t, std::string> barOnRow;  // since the last message
    std::vector<std::string> screen(1);
    size_t row = 0;
    size_t column = 0;
    std::string drawn;    // written since the cursor came to the start of its row
    bool atStart = true;  // whether `drawn` began at the row's start
    const auto leave = [&](bool check) {
        const std::string &line = screen[row];
        if (drawn.find(" [") != std::string::npos) {
            EXPECT_LT(drawn.size(), static_cast<size_t>(columns)) << "a bar too wide: " << drawn;
            const std::string label = drawn.substr(0, drawn.find(" ["));
            if (labels != nullptr && atStart) {
                labels->insert(label);
                // Whose bar it is: the label without its phase.
                const std::string owner = label.substr(0, label.rfind(' ') + 1);
                const auto [held, first] = barOnRow.emplace(row, owner);
                EXPECT_TRUE(first || held->second == owner)
                    << "two parts' bars on row " << row << ": " << held->second << ", " << label;
            }
        } else if (!TrimRight(drawn).empty()) {
            barOnRow.clear();  // a message: the bars may come back below it
        }
        // A line longer than a row is a message, which the terminal wraps: only a line
        // within one row can be checked for what a redraw left of it.
        if (check && atStart && line.size() < static_cast<size_t>(columns)) {
            EXPECT_EQ(TrimRight(line), TrimRight(drawn)) << "a redraw left part of the last";
        }
        drawn.clear();
    };
    for (size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '\x1b' && at + 1 < bytes.size() && bytes[at + 1] == '[') {
            size_t end = at + 2;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
                ++end;
            }
            if (end == bytes.size()) {
                ADD_FAILURE() << "a cut escape sequence";
                break;
            }
            const size_t n = end > at + 2 ? std::stoul(bytes.substr(at + 2, end - at - 2)) : 1;
            leave(true);
            atStart = false;
            if (bytes[end] == 'A') {
                EXPECT_LE(n, row) << "the cursor moved above the first row";
                row -= std::min(n, row);
            } else if (bytes[end] == 'B') {
                row += n;
                EXPECT_LT(row, screen.size()) << "the cursor moved below the last row";
                screen.resize(std::max(screen.size(), row + 1));
            } else {
                ADD_FAILURE() << "an escape sequence a terminal model does not know: "
                              << bytes.substr(at, end - at + 1);
            }
            at = end;
            continue;
        }
        if (c == '\r' || c == '\n') {
            leave(c == '\r');
            column = 0;
            atStart = true;
            if (c == '\n') {
                ++row;
                screen.resize(std::max(screen.size(), row + 1));
            }
            continue;
        }
        std::string &line = screen[row];
        if (line.size() <= column) {
            line.resize(column + 1, ' ');
        }
        line[column++] = c;
        drawn += c;
    }
    std::vector<std::string> shown;
    for (const std::string &line : screen) {
        if (!TrimRight(line).empty()) {
            shown.push_back(TrimRight(line));
        }
    }
    return shown;
}

TEST(FlashProgress, FitsTheTerminalAndLeavesOnlyTheSummary) {
    const Rig rig = MakeRig("progress", Random(kChip, 21), "real");
    for (int columns : {40, 80}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const TerminalRun run = RunOnTerminal(
            rig.config, {"--clock", "1M", "read", scratchPath("progress-out.bin")}, columns);
        EXPECT_EQ(run.exitStatus, 0) << run.bytes;
        EXPECT_NE(run.bytes.find("reading ["), std::string::npos) << "no bar drawn";
        const std::vector<std::string> shown = Play(run.bytes, columns);
        ASSERT_EQ(shown.size(), 1u) << run.bytes;
        EXPECT_EQ(shown[0].rfind("read 262144 bytes at 0x0 in ", 0), 0u) << shown[0];
    }
}

TEST(FlashProgress, AChipEraseHasABarAndAnswersCtrlCAtOnce) {
    const Rig rig = MakeRig("progress-erase", Random(kChip, 22), "real");
    // The rig's part, taking 2 s for its chip erase (8 s a MiB, a quarter MiB).
    std::ifstream in(rig.config);
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string busy = R"("busyUs": {)";
    config.insert(config.find(busy) + busy.size(), R"( "chipErasePerMiB": 8000000,)");
    std::ofstream(rig.config) << config;
    const TerminalRun run = RunOnTerminal(rig.config, {"erase", "--all"}, 80, 1000);
    EXPECT_EQ(run.exitStatus, 130) << run.bytes;
    EXPECT_NE(run.bytes.find("erasing ["), std::string::npos) << "no bar during the chip erase";
    const std::vector<std::string> shown = Play(run.bytes, 80);
    ASSERT_GE(shown.size(), 1u) << run.bytes;
    EXPECT_EQ(shown[0],
              "spibridge-flash: stopping once the chip erase in flight ends (the part takes "
              "about 2 s in all)");
}

// Two parts written at once, their bars redrawn as their pages go: a bar each on a row of its
// own and only there, both seen during the run, every redraw covering what its row held; at
// the end no bar is left, only the two summaries and the run's line. A terminal too low for the
// block gets no bars.
TEST(FlashProgress, SeveralPartsHaveARowEach) {
    const PartsRig rig =
        MakePartsRig("progress-parts", {Random(kChip, 23), Random(kChip, 24)}, "real");
    const std::string file = scratchPath("progress-parts-image.bin");
    Save(file, Random(kChip, 25));
    const TerminalRun run =
        RunOnTerminal(rig.config, {"--channel", "0", "--channel", "1", "write", file}, 80);
    EXPECT_EQ(run.exitStatus, 0) << run.bytes;
    std::set<std::string> seen;
    const std::vector<std::string> shown = Play(run.bytes, 80, &seen);
    for (const char *bar : {"channel 0 writing", "channel 1 writing"}) {
        EXPECT_EQ(seen.count(bar), 1u) << "no bar: " << bar;
    }
    ASSERT_EQ(shown.size(), 3u) << run.bytes;
    std::vector<std::string> sorted(shown.begin(), shown.begin() + 2);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted[0].rfind("channel 0 (FL01): wrote 262144 bytes at 0x0 in ", 0), 0u)
        << sorted[0];
    EXPECT_EQ(sorted[1].rfind("channel 1 (FL02): wrote 262144 bytes at 0x0 in ", 0), 0u)
        << sorted[1];
    EXPECT_EQ(shown[2].rfind("2 of 2 parts written in ", 0), 0u) << shown[2];

    // On a terminal of two rows the block would scroll out of reach: no bars, the lines alone.
    Save(rig.chips[0], Random(kChip, 23));
    Save(rig.chips[1], Random(kChip, 24));
    const TerminalRun low =
        RunOnTerminal(rig.config, {"--channel", "0", "--channel", "1", "write", file}, 80, -1, 2);
    EXPECT_EQ(low.exitStatus, 0) << low.bytes;
    EXPECT_EQ(low.bytes.find(" ["), std::string::npos) << low.bytes;
    EXPECT_EQ(Play(low.bytes, 80).size(), 3u) << low.bytes;
}

}  // namespace
#endif

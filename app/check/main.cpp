// spibridge-check: checks an adapter's SPI path end to end, for users with real hardware. With a
// wire from data out to data in on a channel, it runs each SPI mode at a ladder of clocks up to
// the chip's fastest through the classic calls and through transactions, compares every byte
// that comes back with what went out, times a short round trip and a bulk transfer, and prints
// one table and a verdict. The public API only, as any program of the user's would use it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "chip_info.h"
#include "command_line.h"
#include "session.h"
#include "signals.h"
#include "spibridge.h"
#include "wire_check.h"

// Reads the command line, loads the driver, opens one channel and runs a WireCheck row for each of
// the four SPI modes at each clock of a ladder. Options pass from ParseArguments through main to
// RunCheck, which owns the channel handle from open to close. A single WireCheck gathers totals
// over all rows: PrintRow shows a row as soon as it is done, and Verdict reads the totals at the
// end. ParseArguments answers -1 to go on, while the steps after it answer 0 to go on.
const char kProgramName[] = "spibridge-check";

namespace {

const char kUsage[] =
    "Usage: spibridge-check [--channel N | --serial TEXT | --description TEXT] [--quick]\n"
    "                       [--gpio DIR:VALUE] [--verbose]\n"
    "       spibridge-check --help | --version\n";

const char kHelp[] =
    "\n"
    "Checks a bridge chip's SPI path with a wire from data out (low byte line 1) to data in\n"
    "(low byte line 2) of the channel, and nothing else driving data in. In SPI modes 0 to 3, at\n"
    "clocks from the chip's fastest (as SPI_GetChannelTraits gives it) down to 100 kHz, it clocks\n"
    "random data through SPI_ReadWrite, SPI_Write with SPI_Read, and SPI_Transfer, checks every\n"
    "byte that comes back, times a 1-byte transaction's round trip and a bulk transaction's\n"
    "rate, and prints a table and a verdict. No chip select is asserted: chip select 0 stays\n"
    "released high, and every line is left an input at the end.\n"
    "\n"
    "  --quick           only the fastest clock and 1 MHz, with small transfers\n";

const char kHelpAfter[] =
    "\n"
    "The rate is the bulk transaction's bytes per second, and 'of limit' that rate against the\n"
    "bus's own, clock / 8 bytes per second.\n"
    "\n"
    "Ctrl-C, a termination request or a closed output pipe ends the check after the row in\n"
    "flight, with the channel closed; a second Ctrl-C ends it at once.\n"
    "\n"
    "Exit status: 0 when every byte came back right; 1 when one did not, a call failed, or the\n"
    "driver or the channel could not be used; 2 for a command line it does not understand; 130\n"
    "after Ctrl-C, 143 after a termination request, 141 when the output was closed.\n";

// Read twice, for the parser's specs and for the help text, so a name added here is both accepted
// and described. RunCheck picks modes and clocks itself, so no option for them is listed.
const std::vector<const char *> kShared = {"--channel", "--serial", "--description", "--gpio",
                                           "--verbose", "--help",   "--version"};

struct Options {
    ChannelSettings channel;
    bool quick = false;
};

// -1 when the check is to run; else the exit status. Nothing touches the driver.
int ParseArguments(int argc, char **argv, Options *options) {
    // Set first, since the steps below can end in a usage error.
    SetUsage(kUsage);
    std::vector<OptionSpec> specs = {{"--quick", nullptr, ""}};
    for (const char *name : kShared) {
        specs.push_back(SharedOption(name));
    }
    CommandLine line;
    // 0 is a final exit status here, so the test is >= 0; only a negative result goes on.
    if (const int status = line.Parse({argv + 1, argv + argc}, specs); status >= 0) {
        return status;
    }
    // Answered before the operands are looked at, so --help beside a stray argument still prints
    // the help.
    if (const int status = AnswerHelpOrVersion(
            line, std::string(kUsage) + kHelp + SharedOptionsHelp(kShared) + kHelpAfter);
        status >= 0) {
        return status;
    }
    if (!line.operands().empty()) {
        return UsageError("unexpected argument '" + line.operands()[0] + "'");
    }
    options->quick = line.Has("--quick");
    return line.TakeChannel(&options->channel);
}

// The clocks of a run, fastest first: the chip's fastest, then the common steps down to 100 kHz
// (a quick run: the fastest and 1 MHz). The divider makes each of them exactly, 30 MHz / n or
// 6 MHz / n, on every chip whose fastest it does not exceed.
std::vector<uint32_t> Ladder(uint32_t fastestHz, bool quick) {
    const std::vector<uint32_t> steps =
        quick ? std::vector<uint32_t>{30000000, 1000000}
              : std::vector<uint32_t>{30000000, 15000000, 10000000, 6000000,
                                      3000000,  1000000,  100000};
    // The fastest clock is in the ladder whatever the steps are, so a run has at least one row per
    // mode.
    std::vector<uint32_t> ladder{fastestHz};
    for (uint32_t hz : steps) {
        // Strictly below, so the fastest clock is not run twice. With 30000000 the full ladder has
        // 7 entries; with 6000000 it has 4: 6, 3 and 1 MHz and 100 kHz.
        if (hz < fastestHz) {
            ladder.push_back(hz);
        }
    }
    return ladder;
}

// The column widths match the heading that RunCheck prints, so change both together. A figure that
// was not measured is negative and keeps its "-".
void PrintRow(const RowFigures &row) {
    char roundTrip[32] = "-";
    if (row.roundTripUs >= 0) {
        std::snprintf(roundTrip, sizeof roundTrip, "%.1f us", row.roundTripUs);
    }
    char rate[32] = "-";
    char ofLimit[32] = "-";
    if (row.bulkBytesPerS >= 0) {
        if (row.bulkBytesPerS >= 1e6) {
            std::snprintf(rate, sizeof rate, "%.3f MB/s", row.bulkBytesPerS / 1e6);
        } else {
            std::snprintf(rate, sizeof rate, "%.1f kB/s", row.bulkBytesPerS / 1e3);
        }
        // runRow stores the real clock before bulk() can record a rate, so the divisor is set by
        // then. At 30 MHz the limit is 3750000 bytes per second, and 3000000 measured prints 0.80.
        std::snprintf(ofLimit, sizeof ofLimit, "%.2f", row.bulkBytesPerS / (row.clockHz / 8.0));
    }
    // A clock of 0 means that setting up the channel failed before the clock was known. The
    // temporary strings live until printf returns, so their c_str() pointers hold.
    std::printf("%4u  %11s  %9s  %7s  %11s  %12s  %8s%s%s\n", row.mode,
                row.clockHz ? ClockText(row.clockHz).c_str() : "-",
                std::to_string(row.checked).c_str(), std::to_string(row.errors).c_str(), roundTrip,
                rate, ofLimit, row.failedCall.empty() ? "" : "  ", row.failedCall.c_str());
    // Through a pipe the rows would otherwise sit in the buffer until the end, and a closed pipe
    // would go unnoticed until then.
    std::fflush(stdout);
}

// The verdict, one line; for a channel where nothing came back, what to wire.
int Verdict(const WireCheck &check, size_t clocks, uint32_t channel) {
    const std::string checked = std::to_string(check.checked());
    std::printf("\n");
    // Both counts matter: when SPI_InitChannel fails no byte is compared, so errors() stays 0 and
    // only failedCalls() shows it.
    if (check.errors() == 0 && check.failedCalls() == 0) {
        std::printf("PASSED: 4 modes at %s clocks each, %s bytes checked, no errors.\n",
                    std::to_string(clocks).c_str(), checked.c_str());
        return 0;
    }
    // Tested after the pass and before the general failure, as a list of wrong bytes would tell
    // the user less than a missing wire. Both are false when no byte arrived at all, which leaves
    // a failed setup to the message below.
    if (check.allHigh() || check.allLow()) {
        std::printf("FAILED: nothing came back, every bit read %s.\n",
                    check.allHigh() ? "high (0xFF)" : "low (0x00)");
        std::printf(
            "Wire data out (low byte line 1) to data in (low byte line 2) of channel %u, with "
            "nothing else driving data in, and run the check again.\n",
            channel);
        return 1;
    }
    // firstProblem() is not empty here, because WireCheck notes a problem wherever it counts an
    // error or a failed call.
    std::printf("FAILED: %s of %s bytes wrong or missing, failed calls: %u%s; first: %s.\n",
                std::to_string(check.errors()).c_str(), checked.c_str(), check.failedCalls(),
                check.allInverted() ? ", every bit came back inverted" : "",
                check.firstProblem().c_str());
    return 1;
}

int RunCheck(const Options &options) {
    uint32_t count = 0;
    if (const StatusCode status = SPI_GetNumChannels(&count); status != 0) {
        return Failed("cannot count the channels", status);
    }
    uint32_t index = 0;
    if (const int status = ChooseChannel(options.channel.selector, &index); status != 0) {
        return status;
    }
    // Also covers an empty bus: with count 0 even index 0 is refused here, with the count in the
    // message.
    if (index >= count) {
        std::fprintf(stderr, "spibridge-check: no channel %u (channels attached: %u)\n", index,
                     count);
        return 1;
    }
    DeviceInfoNode info{};
    if (const StatusCode status = SPI_GetChannelInfo(index, &info); status != 0) {
        return Failed("cannot describe the channel", status);
    }
    SpiChannelTraits traits{};
    if (const StatusCode status = SPI_GetChannelTraits(index, &traits); status != 0) {
        return Failed("cannot describe the channel", status);
    }
    const uint32_t fastestHz = traits.fastestClockHz;
    const std::string description = DriverText(info.description, sizeof info.description);
    std::printf("Channel %u: %s%sserial number %s, device type %u, clock up to %u MHz.\n", index,
                description.c_str(), description.empty() ? "" : ", ",
                DriverText(info.serialNumber, sizeof info.serialNumber).c_str(), info.type,
                fastestHz / 1000000);
    std::printf("Expects a wire from data out (low byte line 1) to data in (low byte line 2).\n\n");

    // Once the channel is open, nothing returns before SPI_CloseChannel below. An early return
    // added in between would have to close the handle itself.
    DeviceHandle handle = nullptr;
    if (const StatusCode status = SPI_OpenChannel(index, &handle); status != 0) {
        return Failed("cannot open the channel", status);
    }
    std::printf("mode        clock    checked   errors   round trip     bulk rate  of limit\n");
    // A fresh seed gives each run other data. The object uses the handle, so it must run no row
    // after the close.
    WireCheck check(handle, CheckSizes(options.quick), std::random_device{}());
    if (options.channel.gpio) {
        check.holdGpio(options.channel.gpio->direction, options.channel.gpio->value);
    }
    const std::vector<uint32_t> ladder = Ladder(fastestHz, options.quick);
    bool going = true;
    // Both loops test `going`, so one false leaves them both. A full run at 30 MHz makes 4 x 7 =
    // 28 rows, a quick one 4 x 2 = 8.
    for (uint32_t mode = 0; mode < 4 && going; ++mode) {
        for (size_t i = 0; i < ladder.size() && going; ++i) {
            // WireCheck keeps a pointer to this row, used only while runRow runs; what Verdict
            // needs later is held in the check itself.
            RowFigures row;
            // A stop is looked at only after the row is complete. The row is printed either way,
            // so a failed setup shows its call in the table.
            going = check.runRow(mode, ladder[i], &row) && StopSignal() == 0;
            PrintRow(row);
        }
    }
    // A stop takes the place of the verdict, as the totals of a run cut short could otherwise
    // print PASSED for modes that never ran.
    const int status = StopSignal() != 0 ? StopExitStatus() : Verdict(check, ladder.size(), index);
    // A failed close replaces even a passing status.
    if (const StatusCode closed = SPI_CloseChannel(handle); closed != 0) {
        return Failed("cannot close the channel", closed);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (const int status = ParseArguments(argc, argv, &options); status >= 0) {
        return status;
    }
    // Set up before the driver is loaded, so that a first Ctrl-C is noted and RunCheck still gets
    // to close the channel.
    StopOnSignals(SecondSignal::EndsAtOnce);
    // Lives in main so that it outlasts RunCheck and the SPI_CloseChannel in it.
    Driver driver;
    if (const int status = driver.Load(options.channel.verbose); status != 0) {
        return status;
    }
    return RunCheck(options);
}

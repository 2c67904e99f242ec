#include "options.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "command_line.h"
#include "spibridge.h"
#include "values.h"

const char kFlashUsage[] =
    "Usage: spibridge-flash [--channel N... | --serial TEXT... | --description TEXT] [--cs N]\n"
    "                       [--clock HZ] [--mode M] [--gpio DIR:VALUE] [--page-time US]\n"
    "                       [--quiet] [--verbose] COMMAND\n"
    "  COMMAND: id | read FILE [--offset N] [--length N] [--check]\n"
    "           | write FILE [--offset N] [--no-verify] [--recovery PATH]\n"
    "           | erase (--offset N --length N | --all) | verify FILE [--offset N]\n"
    "           | unprotect\n"
    "       spibridge-flash --help | --version\n";

namespace {

const char kHelp[] =
    "\n"
    "Programs a serial NOR flash on a chip select of a channel:\n"
    "\n"
    "  id      the part's identification bytes, its size (from its parameter table, else from\n"
    "          the identification's capacity byte) and its erase sizes, on one line\n"
    "  read    FILE gets the flash from --offset (default 0), --length bytes (default: to the\n"
    "          end); with --check read twice, and kept only when both agree. FILE is written\n"
    "          beside its place and put there whole once the read is done: a failed or\n"
    "          interrupted read leaves an existing FILE as it was\n"
    "  write   FILE goes to the flash from --offset (default 0). Only the sectors it touches\n"
    "          are erased, each run with the largest erase that fits whole (64 KiB where\n"
    "          aligned and fully covered, else 32 KiB, else 4 KiB); sectors already holding the\n"
    "          data are left alone, and what the sectors hold outside FILE is kept. Then the\n"
    "          flash is read back and compared, unless --no-verify. The kept bytes are read\n"
    "          twice (they must agree, or nothing is erased) and saved before the first erase\n"
    "          in a recovery file, FILE.recovery or --recovery PATH, removed once they are\n"
    "          verified on the chip. After a failure it says which bytes outside FILE are not\n"
    "          on the chip; the same write run again finds the file, puts them back with\n"
    "          FILE, and removes it. A recovery file of another write or part is refused\n"
    "  erase   the sectors from --offset, --length bytes (both multiples of the smallest\n"
    "          erase), or the whole chip with --all; then checked blank\n"
    "  verify  compares the flash from --offset with FILE and names the first difference\n"
    "  unprotect\n"
    "          clears the protect bits of the part's status registers and lifts a power-up\n"
    "          lock of its blocks, then says what the registers read\n"
    "\n"
    "\n"
    "Several channels: --channel N or --serial TEXT given more than once runs the command (any\n"
    "but read) on the flash of every channel named at once, a thread each. The same FILE goes\n"
    "to every part; each has its bar, its lines begin with its channel and serial number, and\n"
    "its recovery file is FILE.recovery.SERIAL (or PATH.SERIAL with --recovery PATH), so the\n"
    "same command run again puts back what each part keeps. Every part is opened and identified\n"
    "first: one that cannot be ends the run before any is changed. A last line says how many\n"
    "parts succeeded.\n"
    "\n"
    "  --page-time US    the part's typical page program time in microseconds (default 700):\n"
    "                    the wait after each page starts there and adapts\n"
    "  N                 decimal or 0x hex, with an optional k (KiB) or M (MiB): 64k, 0x10000\n"
    "  FILE              a file, or - for standard input (write, verify; write then needs\n"
    "                    --recovery) or standard output (read: every message then goes to\n"
    "                    standard error)\n";

const char kHelpAfter[] =
    "\n"
    "The clock defaults to 30M; the mode is 0 or 3.\n"
    "\n"
    "A progress bar goes to standard error when it is a terminal, and a summary with the rate\n"
    "to standard output at the end. Ctrl-C or SIGTERM stops after the operation in flight (a\n"
    "batch of pages, an erase), never within a page nor before an erased block holds again\n"
    "what it keeps, with chip select released; a second one stops after the transaction in\n"
    "flight, and says which bytes are erased and which recovery file holds them. A closed\n"
    "pipe stops it as the first Ctrl-C does.\n"
    "\n"
    "Exit status: 0 on success; 1 when the flash or a call failed, the part did not answer,\n"
    "refused a program or an erase (protected), or differs from FILE (one line on standard\n"
    "error says which); 2 for a command line it does not understand, or an offset or length\n"
    "not aligned where it must be; 130 after Ctrl-C, 143 after a termination request, 141 when\n"
    "the output was closed (with the line that says where it stopped). With several channels,\n"
    "0 only when every part succeeded, else the worst: a stop, a failure, a usage error.\n";

// Decimal or 0x hex, with an optional k (KiB) or M (MiB).
bool ParseSize(const std::string &text, uint64_t *value) {
    std::string number = text;
    uint64_t scale = 1;
    if (!number.empty() && (number.back() == 'k' || number.back() == 'M')) {
        scale = number.back() == 'k' ? 1024 : 1024 * 1024;
        number.pop_back();
    }
    uint64_t result = 0;
    if (!ParseNumber(number, (uint64_t{1} << 40) / scale, &result)) {
        return false;
    }
    *value = result * scale;
    return true;
}

}  // namespace

int ParseArguments(int argc, char **argv, Options *options) {
    SetUsage(kFlashUsage);
    static const char *const shared[] = {"--channel", "--serial", "--description", "--cs",
                                         "--clock",   "--mode",   "--gpio",        "--verbose",
                                         "--quiet",   "--help",   "--version"};
    std::vector<OptionSpec> specs = {{"--page-time", "US", ""}, {"--offset", "N", ""},
                                     {"--length", "N", ""},     {"--recovery", "PATH", ""},
                                     {"--all", nullptr, ""},    {"--no-verify", nullptr, ""},
                                     {"--check", nullptr, ""}};
    for (const char *name : shared) {
        specs.push_back(SharedOption(name));
        // Several channels, each with a part, take the same command at once.
        specs.back().repeats = specs.back().name == std::string("--channel") ||
                               specs.back().name == std::string("--serial");
    }
    CommandLine line;
    if (const int status = line.Parse({argv + 1, argv + argc}, specs); status >= 0) {
        return status;
    }
    if (const int status = AnswerHelpOrVersion(
            line, std::string(kFlashUsage) + kHelp +
                      SharedOptionsHelp({"--channel", "--serial", "--description", "--cs",
                                         "--clock", "--mode", "--gpio", "--verbose", "--quiet"}) +
                      kHelpAfter);
        status >= 0) {
        return status;
    }
    const struct {
        const char *name;
        Command command;
    } commands[] = {{"id", Command::Id},         {"read", Command::Read},
                    {"write", Command::Write},   {"erase", Command::Erase},
                    {"verify", Command::Verify}, {"unprotect", Command::Unprotect}};
    std::vector<std::string> operands = line.operands();
    if (!operands.empty()) {
        for (const auto &c : commands) {
            if (operands[0] == c.name) {
                options->command = c.command;
            }
        }
        if (!options->command) {
            return UsageError("unknown command '" + operands[0] + "'");
        }
        operands.erase(operands.begin());
    }
    ChannelSettings &channel = options->channel;
    if (const int status = line.TakeChannel(&channel); status >= 0) {
        return status;
    }
    if (const int status = line.TakeSelectors(&options->selectors); status >= 0) {
        return status;
    }
    if (channel.mode != 0 && channel.mode != 3) {
        return UsageError("bad SPI mode (0 or 3) '" + *line.Value("--mode") + "'");
    }
    options->quiet = line.Has("--quiet");
    options->all = line.Has("--all");
    options->noVerify = line.Has("--no-verify");
    options->check = line.Has("--check");
    uint64_t number = 0;
    if (const auto value = line.Value("--recovery")) {
        if (value->empty()) {
            return UsageError("bad recovery file ''");
        }
        options->recovery = *value;
    }
    if (const auto value = line.Value("--page-time")) {
        if (!ParseDecimal(*value, 1000000, &number) || number == 0) {
            return UsageError("bad page time (1 to 1000000 us) '" + *value + "'");
        }
        options->pageUs = static_cast<double>(number);
    }
    for (const char *name : {"--offset", "--length"}) {
        if (const auto value = line.Value(name)) {
            if (!ParseSize(*value, &number)) {
                return UsageError(std::string("bad ") + (name[2] == 'o' ? "offset" : "length") +
                                  " '" + *value + "'");
            }
            (name[2] == 'o' ? options->offset : options->length) = number;
        }
    }
    if (!options->command) {
        return UsageError("no command");
    }
    const Command command = *options->command;
    const bool takesFile =
        command == Command::Read || command == Command::Write || command == Command::Verify;
    if (takesFile && operands.empty()) {
        return UsageError("no FILE");
    }
    if (operands.size() > (takesFile ? 1u : 0u)) {
        return UsageError("unexpected argument '" + operands[takesFile ? 1 : 0] + "'");
    }
    if (takesFile) {
        options->file = operands[0];
    }
    if (command == Command::Read && options->selectors.size() > 1) {
        return UsageError("'read' takes one channel: FILE holds one part's bytes");
    }
    const auto refuse = [&](const char *option, bool given) {
        return given ? UsageError(std::string("'") + option + "' does not go with this command")
                     : -1;
    };
    if (int s = refuse("--offset", (command == Command::Id || command == Command::Unprotect) &&
                                       options->offset);
        s >= 0) {
        return s;
    }
    if (int s = refuse("--length",
                       command != Command::Read && command != Command::Erase && options->length);
        s >= 0) {
        return s;
    }
    if (int s = refuse("--all", command != Command::Erase && options->all); s >= 0) {
        return s;
    }
    if (int s = refuse("--no-verify", command != Command::Write && options->noVerify); s >= 0) {
        return s;
    }
    if (int s = refuse("--check", command != Command::Read && options->check); s >= 0) {
        return s;
    }
    if (int s = refuse("--recovery", command != Command::Write && options->recovery); s >= 0) {
        return s;
    }
    // A recovery file beside standard input has no place: it is named.
    if (command == Command::Write && options->file == "-" && !options->recovery) {
        return UsageError("'write -' needs '--recovery PATH'");
    }
    if (command == Command::Erase) {
        if (options->all && (options->offset || options->length)) {
            return UsageError("'--all' does not go with '--offset' or '--length'");
        }
        if (!options->all && !(options->offset && options->length)) {
            return UsageError("'erase' needs '--offset N --length N' or '--all'");
        }
    }
    if (options->length && *options->length == 0) {
        return UsageError("bad length '0'");
    }
    return -1;
}

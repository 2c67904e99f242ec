/*
 * Sorts a program's arguments into options and operands, then turns the options that choose and
 * set up a channel into typed settings. Parse has to run first, since the Take methods read only
 * what it stored. The functions that return int share one convention: -1 means carry on, and 0 or
 * more is the exit status to end with, which is 2 for a usage error. SetUsage belongs before all
 * of this, because the error message prints the text it keeps.
 */
#include "command_line.h"

#include <cstdio>
#include <cstdlib>

#include "spibridge.h"
#include "values.h"

namespace {

// A null second field marks an option that takes no value: Parse then leaves the next argument
// alone, and the help shows the bare name.
const OptionSpec kShared[] = {
    {"--channel", "N", "the channel with index N (default 0)"},
    {"--serial", "TEXT", "the channel with that serial number"},
    {"--description", "TEXT",
     "the channel with that description; with --serial, the channel with both. Texts match "
     "exactly; a description several channels share names none of them (status 262)"},
    {"--cs", "N", "chip-select line 0 to 4 (low byte line 3 + N; default 0)"},
    {"--mode", "M", "SPI mode 0 to 3 (default 0)"},
    {"--clock", "HZ",
     "the fastest SPI clock the device takes, in Hz with an optional k or M (400k, 2.5M): the "
     "fastest rate the chip's divider makes at or below it is used, the chip's fastest when "
     "HZ is above it; below the chip's slowest (92 Hz) it is refused"},
    {"--gpio", "DIR:VALUE",
     "set the high GPIO byte once the channel is initialised (which resets it) and hold it to the "
     "end: directions DIR (a 1 bit: output) and levels VALUE, bytes in 0x hex or decimal; for a "
     "board's reset or write-protect line"},
    {"--verbose", nullptr,
     "show each call the library makes into the driver on standard error, one line each (as "
     "SPIBRIDGE_LOG=1 does), and the clock the channel runs at"},
    {"--quiet", nullptr, "no progress bar and no summary"},
    {"--help", nullptr, "print the help and end"},
    {"--version", nullptr, "print the version and end"},
};

// Empty until SetUsage is called; UsageError prints it after the message.
std::string gUsage;

// Words of `text` filled into lines of at most `width` columns after an indent of `indent`.
std::string Fill(const std::string &text, size_t indent, size_t width) {
    std::string result;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(at, end - at);
        // The 1 counts the space that would join the word to the line. With indent 20 and width 92
        // a line holds 72 characters of text. A longer word is never split: it gets a line to
        // itself that runs over the width.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            result += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return result + line + "\n";
}

}  // namespace

const OptionSpec &SharedOption(const char *name) {
    for (const OptionSpec &option : kShared) {
        // Wrapping one side in std::string compares the characters; two plain pointers would
        // compare addresses.
        if (std::string(option.name) == name) {
            return option;
        }
    }
    std::abort();  // a program lists an option the table lacks: a fault of the program
}

std::string SharedOptionsHelp(const std::vector<const char *> &names) {
    constexpr size_t kIndent = 20;
    std::string help;
    for (const char *name : names) {
        const OptionSpec &option = SharedOption(name);
        std::string head = std::string("  ") + option.name;
        if (option.value != nullptr) {
            head += std::string(" ") + option.value;
        }
        // At least one space must part the option from its help. "  --gpio DIR:VALUE" is 18 long
        // and is padded to 20; "  --description TEXT" is 20, leaving no room, so its help starts
        // on the next line, at the same column.
        if (head.size() + 1 > kIndent) {
            help += head + "\n" + std::string(kIndent, ' ');
        } else {
            help += head + std::string(kIndent - head.size(), ' ');
        }
        help += Fill(option.help, kIndent, 92);
    }
    return help;
}

void SetUsage(const std::string &usage) {
    gUsage = usage;
}

int UsageError(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n%s", kProgramName, what.c_str(), gUsage.c_str());
    return 2;
}

int CommandLine::Parse(const std::vector<std::string> &arguments,
                       const std::vector<OptionSpec> &options) {
    for (size_t at = 0; at < arguments.size(); ++at) {
        const std::string &argument = arguments[at];
        // A lone "-" and an empty argument count as operands; anything longer that starts with a
        // dash must be a known option.
        if (argument.size() < 2 || argument[0] != '-') {
            operands_.push_back(argument);
            continue;
        }
        const OptionSpec *spec = nullptr;
        for (const OptionSpec &option : options) {
            // The whole argument has to match, so "--cs=1" is unknown: a value is given as the
            // next argument.
            if (argument == option.name) {
                spec = &option;
            }
        }
        if (spec == nullptr) {
            return UsageError("unknown option '" + argument + "'");
        }
        if (given_.count(argument) != 0 && !spec->repeats) {
            return UsageError("'" + argument + "' given twice");
        }
        std::string value;
        if (spec->value != nullptr) {
            if (at + 1 == arguments.size()) {
                return UsageError("'" + argument + "' needs a value");
            }
            // Stepping `at` here keeps the loop from reading the value again as an argument. The
            // value is taken as it stands, even if it begins with a dash.
            value = arguments[++at];
        }
        // An option without a value stores an empty string, so every name in given_ has at least
        // one entry, which Value relies on.
        given_[argument].push_back(value);
    }
    for (const char *alone : {"--help", "--version"}) {
        // given_ has one entry per distinct option name, so a size above 1 means some other option
        // came too.
        if (Has(alone) && (given_.size() > 1 || !operands_.empty())) {
            return UsageError(std::string("'") + alone + "' stands alone");
        }
    }
    return -1;
}

std::optional<std::string> CommandLine::Value(const std::string &name) const {
    const auto found = given_.find(name);
    if (found == given_.end()) {
        return std::nullopt;
    }
    // The first value wins if a repeatable option was given several times; Values returns them
    // all, in the order given.
    return found->second.front();
}

std::vector<std::string> CommandLine::Values(const std::string &name) const {
    const auto found = given_.find(name);
    return found == given_.end() ? std::vector<std::string>{} : found->second;
}

int TakeCount(const std::string &text, uint64_t limit, const std::string &what, uint64_t *value) {
    if (!ParseDecimal(text, limit, value)) {
        return UsageError("bad " + what + " '" + text + "'");
    }
    return -1;
}

int CommandLine::TakeSelectors(std::vector<Selector> *selectors) const {
    const std::vector<std::string> indices = Values("--channel");
    const std::vector<std::string> serials = Values("--serial");
    const std::optional<std::string> description = Value("--description");
    // An index already names one channel, so it is not combined with texts that search for one.
    if (!indices.empty() && (!serials.empty() || description)) {
        return UsageError("'--channel' does not go with '--serial' or '--description'");
    }
    if (serials.size() > 1 && description) {
        return UsageError("'--description' goes with one '--serial', not several");
    }
    // Cleared only after the conflict checks: those errors leave the caller's list alone, while a
    // bad index further on leaves it partly filled.
    selectors->clear();
    for (const std::string &text : indices) {
        uint64_t number = 0;
        if (const int status = TakeCount(text, UINT32_MAX, "channel number", &number);
            status >= 0) {
            return status;
        }
        selectors->push_back(Selector{static_cast<uint32_t>(number), std::nullopt, std::nullopt});
    }
    for (const std::string &serial : serials) {
        // The description, if given, goes with the serial number; the check above ensures there is
        // just one serial in that case.
        selectors->push_back(Selector{std::nullopt, serial, description});
    }
    // With neither indices nor serials, one selector still goes in, holding the description or
    // nothing at all. A return of -1 thus always means a list with at least one entry.
    if (selectors->empty()) {
        selectors->push_back(Selector{std::nullopt, std::nullopt, description});
    }
    return -1;
}

// Fields whose option is absent keep what the caller put there, so defaults must be set
// beforehand; `verbose` is the exception and is always overwritten. An error stops at once, with
// the fields before it already changed.
int CommandLine::TakeChannel(ChannelSettings *settings) const {
    uint64_t number = 0;
    std::vector<Selector> selectors;
    if (const int status = TakeSelectors(&selectors); status >= 0) {
        return status;
    }
    // Only the first selector counts here; a program that works on several channels calls
    // TakeSelectors itself.
    settings->selector = selectors.front();
    if (const auto value = Value("--cs")) {
        if (const int status = TakeCount(*value, 4, "chip-select line (0 to 4)", &number);
            status >= 0) {
            return status;
        }
        settings->cs = static_cast<uint32_t>(number);
    }
    if (const auto value = Value("--mode")) {
        if (const int status = TakeCount(*value, 3, "SPI mode (0 to 3)", &number); status >= 0) {
            return status;
        }
        settings->mode = static_cast<uint32_t>(number);
    }
    if (const auto value = Value("--clock")) {
        uint32_t hz = 0;
        if (!ParseClock(*value, &hz)) {
            return UsageError("bad clock '" + *value + "'");
        }
        settings->clockHz = hz;
    }
    if (const auto value = Value("--gpio")) {
        const size_t colon = value->find(':');
        uint8_t direction = 0;
        uint8_t level = 0;
        // The text splits at the first colon: "0x0F:0x01" gives direction 15 and level 1. The test
        // for a missing colon comes first, so neither half is cut without one.
        if (colon == std::string::npos || !ParseByte(value->substr(0, colon), &direction) ||
            !ParseByte(value->substr(colon + 1), &level)) {
            return UsageError("bad GPIO setting (DIR:VALUE) '" + *value + "'");
        }
        settings->gpio = GpioSetting{direction, level};
    }
    settings->verbose = Has("--verbose");
    return -1;
}

// A caller ends with status 0 once something was printed and carries on at -1. The answer goes to
// standard output, unlike usage errors, which go to standard error.
int AnswerHelpOrVersion(const CommandLine &line, const std::string &help) {
    if (line.Has("--help")) {
        std::printf("%s", help.c_str());
        return 0;
    }
    if (line.Has("--version")) {
        std::printf("%s %s\n", kProgramName, SPIBRIDGE_VERSION_STRING);
        return 0;
    }
    return -1;
}

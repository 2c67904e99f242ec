// spibridge: the library's calls from the command line, for trying a device by hand or from a
// script. `list` shows the channels, `xfer` clocks frames through one in a single transaction,
// `gpio` reads or sets its high GPIO byte and `clock` tells the rate the divider makes. The
// public API only, as any program of the user's would use it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <nlohmann/json.hpp>

#include "chip_info.h"
#include "command_line.h"
#include "frames.h"
#include "session.h"
#include "signals.h"
#include "spibridge.h"
#include "values.h"

// Parses a command line into Options, then runs one of four commands on the driver. ParseArguments
// and ParseFrames refuse bad input before the driver is loaded, answering -1 to go on or an exit
// status to end with. Run then loads the driver, lets list answer from the driver's records alone,
// and opens a channel for the other three. For xfer the Xfer class cuts frames into segments,
// sends them in batches and writes out one batch's answers before the next goes, and a stop
// request is honoured between batches.
const char kProgramName[] = "spibridge";

namespace {

// --- Usage and help ---------------------------------------------------------------------------

const char kUsage[] =
    "Usage: spibridge [--verbose] COMMAND [ARGUMENTS]   (COMMAND: list, xfer, gpio, clock)\n"
    "       spibridge --help | --version | COMMAND --help\n";

const char kHelp[] =
    "\n"
    "Drives SPI devices through the serial engine of a USB bridge chip, one command a run:\n"
    "\n"
    "  list   the channels attached, and whether another program has one open\n"
    "  xfer   clock frames through a channel, full duplex, and print what came back\n"
    "  gpio   read or set the high GPIO byte of a channel\n"
    "  clock  the SPI clock a channel runs at for a rate asked for, and its divisor\n"
    "\n"
    "'spibridge COMMAND --help' describes each. Every command takes:\n"
    "\n"
    "  --verbose  show each call the library makes into the driver, one line on standard\n"
    "             error (the same as SPIBRIDGE_LOG=1 in the environment)\n"
    "  --help     print the command's help and end\n"
    "\n"
    "The driver is loaded by name (libusbbridge.so, usbbridge.dll on Windows) from the normal\n"
    "library search path. Channels count from 0 in the driver's list, engine channels only.\n"
    "\n"
    "Ctrl-C, a termination request or a closed output pipe ends a command after the transaction\n"
    "in flight, with chip select released and the channel closed; a second Ctrl-C ends it at\n"
    "once.\n"
    "\n"
    "Exit status: 0 on success; 1 when a call failed, or the driver or the channel could not be\n"
    "used (one line on standard error names the status, its number and its text); 2 for a\n"
    "command line it does not understand, a frame from standard input included; 130 after\n"
    "Ctrl-C, 143 after a termination request, 141 when the output was closed.\n";

// A command's usage line and its help: the text before the shared options it takes, the
// shared options by name and the text after them.
struct Command {
    // Matched exactly against the command word; a shortened name is not accepted.
    const char *name;
    // Handed to SetUsage once the command is known, so that later usage errors go with this text
    // and not the general one.
    const char *usage;
    const char *help;
    // Used for the parser's specs and for the shared part of the help, so one list keeps both in
    // step.
    std::vector<const char *> shared;
    // Options of this command alone. Their descriptions are written by hand in `help`, so a new
    // entry needs its lines there too.
    std::vector<OptionSpec> own;
    const char *afterHelp;
};

// Takes no channel options, because Run returns after RunList without opening a channel.
const Command kList = {
    "list",
    "Usage: spibridge list [--json] [--verbose]\n",
    "\n"
    "Lists every channel, one line each: its index, serial number, device type, location, state\n"
    "and description. The state is 'in use' when the driver's record marks the device opened,\n"
    "by this or another program (opening it then fails), else 'free'. The device type is the\n"
    "driver's code and its name (4 dual full-speed, 6 dual high-speed, 7 quad high-speed, 8\n"
    "single high-speed chip); the location is the driver's number, in hex, whose low four bits\n"
    "number the chip's interface, from 1. Bytes of the texts outside printable ASCII show as\n"
    "U+FFFD.\n"
    "\n"
    "  --json            print a JSON array instead, one object per channel: index,\n"
    "                    serialNumber, description, type, typeName, locationId (a number),\n"
    "                    flags (the record's word) and inUse\n",
    {"--verbose", "--help"},
    {{"--json", nullptr, ""}},
    ""};

// The options in its own list are read by TakeXfer; the shared ones go through TakeChannel, apart
// from --verbose and --help, which ParseArguments looks at itself.
const Command kXfer = {
    "xfer",
    "Usage: spibridge xfer [--channel N | --serial TEXT | --description TEXT] [--cs N]\n"
    "                      [--cs-high] [--mode M] [--clock HZ] [--read N] [--raw] [--bits]\n"
    "                      [--delay US] [--keep] [--gpio DIR:VALUE] [--verbose] [FRAME...]\n",
    "\n"
    "Clocks each FRAME through the channel full duplex, chip select asserted before it and\n"
    "released after it, and prints the bytes received during each frame as hex on a line of\n"
    "its own, as they arrive. Frames go in one transaction (SPI_Transfer), long ones in\n"
    "transactions of 256 KiB, chip select held across them.\n"
    "\n"
    "  FRAME             the bytes to send, in hex: pairs of hex digits, blanks allowed\n"
    "                    between bytes, and a group may start with 0x: 9f, 0x8f00, \"8f 00 00\"\n"
    "  -                 a frame whose bytes come from standard input, in hex as above (line\n"
    "                    ends are blanks), or raw with --raw; once per command\n"
    "  --read N          clock N more bytes into the last frame, sending 0xff; without a\n"
    "                    FRAME, one frame of N bytes (up to 4294967295)\n"
    "  --raw             the frame '-' is read raw, and what comes back is written raw: the\n"
    "                    bytes of every frame one after another, with no line ends\n"
    "  --bits            frames count bits: each FRAME is BITS:HEX, BITS bits of the number\n"
    "                    HEX sent most significant bit first (12:abc sends 1010 1011 1100;\n"
    "                    3:5 sends 101), and each line printed is the bits received as a\n"
    "                    number of as many bits, one hex digit per started four (12 bits: 3\n"
    "                    digits); --read N counts bits. Not with --raw\n"
    "  --cs-high         chip select is asserted high (default: low)\n"
    "  --delay US        a pause of US microseconds after each frame but the last (chip select\n"
    "                    released meanwhile, unless --keep)\n"
    "  --keep            chip select stays asserted from the first frame to the end of the last\n",
    {"--channel", "--serial", "--description", "--cs", "--mode", "--clock", "--gpio", "--verbose",
     "--help"},
    {{"--cs-high", nullptr, ""},
     {"--read", "N", ""},
     {"--raw", nullptr, ""},
     {"--bits", nullptr, ""},
     {"--delay", "US", ""},
     {"--keep", nullptr, ""}},
    "\n"
    "The clock defaults to 1M. The channel is initialised afresh (which resets the chip) and\n"
    "closed at the end with chip select driven released and every other line of the low byte\n"
    "an input.\n"
    "\n"
    "Examples:\n"
    "  spibridge xfer 8f00                two bytes in one frame\n"
    "  spibridge xfer --cs 1 9f --read 3  a command byte, then three bytes clocked in\n"
    "  spibridge xfer 01 0203             two frames, chip select released between them\n"
    "  spibridge xfer --bits 12:abc       twelve bits\n"
    "  echo 8f00 | spibridge xfer -       the frame from standard input\n"};

// With no --clock or --mode to take, the channel is opened at the default clock that Run passes.
// The words read and write are operands, checked by TakeGpio.
const Command kGpio = {
    "gpio",
    "Usage: spibridge gpio [--channel N | --serial TEXT | --description TEXT] [--verbose]\n"
    "                      [read | write DIRECTION VALUE]\n",
    "\n"
    "read (the default) prints the levels of the channel's eight high GPIO lines as 0xNN.\n"
    "write sets their directions (a 1 bit: output) and the levels of the outputs; DIRECTION and\n"
    "VALUE are bytes, 0x-prefixed hex or decimal. Some chips have only lines 0 to 3, some none\n"
    "(status 17): SPI_GetChannelTraits tells which lines a channel has.\n"
    "\n",
    {"--channel", "--serial", "--description", "--verbose", "--help"},
    {},
    "\n"
    "The channel is initialised first, which resets the chip: every high line is then an input\n"
    "until written. The lines keep what write sets after the program ends, until the chip is\n"
    "reset again (every spibridge command on the channel does that; 'xfer --gpio' sets them\n"
    "again after its reset).\n"};

// --clock shows as optional in the parser's specs; ParseArguments demands it after the parse.
const Command kClock = {
    "clock",
    "Usage: spibridge clock [--channel N | --serial TEXT | --description TEXT] --clock HZ\n"
    "                       [--verbose]\n",
    "\n"
    "Initialises the channel at HZ as xfer does and prints the clock its divider makes, in whole\n"
    "Hz, and the divisor, as the library reports them (SPI_GetClock): the fastest rate at or\n"
    "below HZ of 30 MHz / (divisor + 1) or 6 MHz / (divisor + 1), only the latter on a chip\n"
    "without the divide-by-5 stage. HZ as for xfer: 7M gives '6000000 Hz, divisor 4'.\n"
    "\n",
    {"--channel", "--serial", "--description", "--clock", "--verbose", "--help"},
    {},
    ""};

// Commands are told apart by address, as in `options.command == &kXfer`. A new one needs an entry
// here and a branch in Run, which treats whatever is not list, xfer or gpio as clock.
const Command *const kCommands[] = {&kList, &kXfer, &kGpio, &kClock};

// The std::string around `help` makes the first + a string operation; two plain character pointers
// cannot be added.
std::string Help(const Command &command) {
    return command.usage + std::string(command.help) + SharedOptionsHelp(command.shared) +
           command.afterHelp;
}

// --- Parsing ----------------------------------------------------------------------------------

struct Options {
    // Null until ParseArguments has found the command; Run relies on it being set.
    const Command *command = nullptr;
    ChannelSettings channel;
    // list
    bool json = false;
    // xfer
    std::optional<uint32_t> read;
    // Never true together with `bits`, which Xfer::Send relies on when it writes a segment's size
    // as a count of bytes.
    bool raw = false;
    bool bits = false;
    uint32_t delayUs = 0;
    bool keep = false;
    // The operands as typed. A "-" stays a "-" until ParseFrames reads standard input for it.
    std::vector<std::string> frames;
    // gpio
    bool gpioWrite = false;
    // This and `value` count only when gpioWrite is true.
    uint8_t direction = 0;
    uint8_t value = 0;
};

// The options a command takes: the shared ones it names and its own.
std::vector<OptionSpec> OptionsOf(const Command &command) {
    // Starts from a copy, so the command's own list stays as it is for the help.
    std::vector<OptionSpec> options = command.own;
    for (const char *name : command.shared) {
        options.push_back(SharedOption(name));
    }
    return options;
}

int TakeXfer(const CommandLine &line, Options *options) {
    // One scratch variable for both counts, each copied out before the next is read.
    uint64_t number = 0;
    options->channel.csHigh = line.Has("--cs-high");
    options->raw = line.Has("--raw");
    options->bits = line.Has("--bits");
    options->keep = line.Has("--keep");
    options->frames = line.operands();
    if (const auto value = line.Value("--read")) {
        if (const int status = TakeCount(*value, UINT32_MAX, "count to read", &number);
            status >= 0) {
            return status;
        }
        // TakeCount lets 0 through, as the delay needs, so it is refused here. A lone --read 0
        // would otherwise be a frame with nothing to clock.
        if (number == 0) {
            return UsageError("bad count to read '" + *value + "'");
        }
        options->read = static_cast<uint32_t>(number);
    }
    if (const auto value = line.Value("--delay")) {
        if (const int status = TakeCount(*value, 60000000, "delay (0 to 60000000 us)", &number);
            status >= 0) {
            return status;
        }
        options->delayUs = static_cast<uint32_t>(number);
    }
    // --read alone is enough: Xfer::Run then makes one frame of nothing but the read.
    if (options->frames.empty() && !options->read) {
        return UsageError("no frame to send");
    }
    // Raw output is whole bytes one after another, which cannot show where a frame of 3 or 12 bits
    // ends.
    if (options->raw && options->bits) {
        return UsageError("'--raw' and '--bits' do not go together");
    }
    // Standard input is read to its end for the first '-', so a second one would find nothing
    // left.
    if (std::count(options->frames.begin(), options->frames.end(), "-") > 1) {
        return UsageError("'-' given twice: standard input holds one frame");
    }
    return -1;
}

int TakeGpio(const std::vector<std::string> &operands, Options *options) {
    if (operands.empty() || (operands.size() == 1 && operands[0] == "read")) {
        return -1;
    }
    // The lone read has returned above, so a second operand exists here and can be named.
    if (operands[0] == "read") {
        return UsageError("unexpected argument '" + operands[1] + "'");
    }
    if (operands[0] != "write") {
        return UsageError("unknown action '" + operands[0] + "'");
    }
    if (operands.size() < 3) {
        return UsageError("'write' needs DIRECTION and VALUE");
    }
    if (operands.size() > 3) {
        return UsageError("unexpected argument '" + operands[3] + "'");
    }
    if (!ParseByte(operands[1], &options->direction)) {
        return UsageError("bad direction byte '" + operands[1] + "'");
    }
    if (!ParseByte(operands[2], &options->value)) {
        return UsageError("bad value byte '" + operands[2] + "'");
    }
    // Set only after both bytes have parsed, so a refused command line never leaves a write half
    // described.
    options->gpioWrite = true;
    return -1;
}

// -1 when a command is to run; else the exit status. Nothing touches the driver.
int ParseArguments(int argc, char **argv, Options *options) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    SetUsage(kUsage);
    // What comes before the command: --verbose, or --help or --version alone.
    size_t at = 0;
    // Stops at the first argument that is not an option, which is then the command. A lone "-"
    // stops it too and is reported as an unknown command. None of the options taken here has a
    // value, so no value can be mistaken for the command.
    while (at < arguments.size() && arguments[at].size() > 1 && arguments[at][0] == '-') {
        ++at;
    }
    CommandLine before;
    if (const int status = before.Parse(
            {arguments.begin(), arguments.begin() + at},
            {SharedOption("--verbose"), SharedOption("--help"), SharedOption("--version")});
        status >= 0) {
        return status;
    }
    // 'spibridge --help list' is refused, while 'spibridge list --help' prints the help of list.
    if ((before.Has("--help") || before.Has("--version")) && at < arguments.size()) {
        return UsageError(std::string("'") + (before.Has("--help") ? "--help" : "--version") +
                          "' stands alone");
    }
    // Comes before the test for a missing command, so that --help or --version works without one.
    if (const int status = AnswerHelpOrVersion(before, std::string(kUsage) + kHelp); status >= 0) {
        return status;
    }
    if (at == arguments.size()) {
        return UsageError("no command");
    }
    for (const Command *command : kCommands) {
        if (arguments[at] == command->name) {
            options->command = command;
        }
    }
    if (options->command == nullptr) {
        return UsageError("unknown command '" + arguments[at] + "'");
    }
    const Command &command = *options->command;
    // From here on a usage error belongs to this command, so its own usage line replaces the
    // general one.
    SetUsage(command.usage);
    CommandLine line;
    if (const int status =
            line.Parse({arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end()},
                       OptionsOf(command));
        status >= 0) {
        return status;
    }
    // The two parses know nothing of each other, so a --verbose on both sides of the command shows
    // only here.
    if (line.Has("--verbose") && before.Has("--verbose")) {
        return UsageError("'--verbose' given twice");
    }
    // Comes before the checks of channel, operands and frames, so 'xfer --help' does not complain
    // of a missing frame.
    if (const int status = AnswerHelpOrVersion(line, Help(command)); status >= 0) {
        return status;
    }
    if (const int status = line.TakeChannel(&options->channel); status >= 0) {
        return status;
    }
    // Set after TakeChannel, which sees only the options behind the command; a --verbose in front
    // of it is known to `before` alone.
    options->channel.verbose = line.Has("--verbose") || before.Has("--verbose");
    options->json = line.Has("--json");
    if (&command == &kXfer) {
        return TakeXfer(line, options);
    }
    if (&command == &kGpio) {
        return TakeGpio(line.operands(), options);
    }
    // xfer and gpio have returned by now, so only list and clock get here, and they take no
    // operands.
    if (!line.operands().empty()) {
        return UsageError("unexpected argument '" + line.operands()[0] + "'");
    }
    // For xfer and gpio a missing clock means the default in Run. Here the rate is the question
    // itself, so it must be given.
    if (&command == &kClock && !options->channel.clockHz) {
        return UsageError("'clock' needs '--clock HZ'");
    }
    return -1;
}

// --- Frames -----------------------------------------------------------------------------------

struct FrameData {
    // With --bits a partial last byte has its bits at the top, as ParseBitFrame leaves them: 3:5
    // is the one byte 0xa0.
    std::vector<uint8_t> bytes;
    // Stays 0 for a frame given in bytes, where the size of `bytes` counts instead.
    uint32_t bits = 0;  // with --bits: the frame's size in bits
};

// Reads standard input whole.
std::string ReadInput(bool raw) {
#ifdef _WIN32
    if (raw) {
        // In text mode Windows turns CR LF into LF and takes a 0x1A byte for the end of the input,
        // either of which would spoil raw bytes.
        _setmode(_fileno(stdin), _O_BINARY);
    }
#else
    (void)raw;
#endif
    std::string input;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        // Appended by count and not as a C string, so zero bytes in raw input are kept.
        input.append(buffer, got);
    }
    return input;
}

// -1 when every frame is good; else the exit status.
int ParseFrames(const Options &options, std::vector<FrameData> *frames) {
    for (const std::string &text : options.frames) {
        const bool fromInput = text == "-";
        // Standard input is read here, before Run loads the driver, so bad input ends the command
        // without the chip being reset.
        const std::string source = fromInput ? ReadInput(options.raw) : text;
        FrameData frame;
        bool good = false;
        // --raw changes only the frame from standard input; a frame on the command line is still
        // read as hex.
        if (fromInput && options.raw) {
            frame.bytes.assign(source.begin(), source.end());
            good = !frame.bytes.empty();
        } else if (options.bits) {
            // Standard input may end in a line end, or have blanks around the frame.
            const size_t first = source.find_first_not_of(" \t\r\n");
            // ParseBitFrame takes no blanks, so "12:abc" with a line end behind it must be trimmed
            // first. For input of nothing but blanks both searches give npos, and the test of
            // `first` keeps substr from being called.
            const size_t last = source.find_last_not_of(" \t\r\n");
            good = first != std::string::npos &&
                   ParseBitFrame(source.substr(first, last - first + 1), &frame.bytes, &frame.bits);
        } else {
            good = ParseHexBytes(source, &frame.bytes);
        }
        // Raw bytes have no form to get wrong, so the only way to fail is to be empty, and the
        // message says that.
        if (!good && fromInput && options.raw) {
            return UsageError("no bytes on standard input");
        }
        if (!good) {
            const std::string form = options.bits ? "bad bit frame" : "bad hex frame";
            return UsageError(form + (fromInput ? " on standard input" : " '" + text + "'"));
        }
        // A frame's bytes come from the command line or standard input: they fit in a segment
        // of 32 bits only up to 4 GiB, and then in memory only as much as was read.
        if (frame.bytes.size() > UINT32_MAX / 8) {
            // UINT32_MAX / 8 is 536870911 bytes. That many bytes are 4294967288 bits, so the size
            // fits in 32 bits counted either way.
            return UsageError("a frame of more than 512 MiB");
        }
        frames->push_back(std::move(frame));
    }
    return -1;
}

// --- Commands ---------------------------------------------------------------------------------

int RunList(const Options &options) {
    uint32_t count = 0;
    if (const StatusCode status = SPI_GetNumChannels(&count); status != 0) {
        return Failed("cannot count the channels", status);
    }
    // All records are fetched before anything is printed, so a failure leaves no half table or
    // broken JSON on standard output.
    std::vector<DeviceInfoNode> records(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (const StatusCode status = SPI_GetChannelInfo(i, &records[i]); status != 0) {
            return Failed("cannot describe channel " + std::to_string(i), status);
        }
    }
    if (options.json) {
        // In the order of the text table.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (uint32_t i = 0; i < count; ++i) {
            const DeviceInfoNode &r = records[i];
            // Braced pairs that start with a string make an object, and ordered_json keeps the
            // keys in the order written here.
            list.push_back({{"index", i},
                            {"serialNumber", DriverText(r.serialNumber, sizeof r.serialNumber)},
                            {"description", DriverText(r.description, sizeof r.description)},
                            {"type", r.type},
                            {"typeName", ChipTypeName(r.type)},
                            {"locationId", r.locationId},
                            {"flags", r.flags},
                            {"inUse", (r.flags & UB_FLAG_OPENED) != 0}});
        }
        // dump throws on text that is not valid UTF-8, so the driver's texts must go through
        // DriverText first. With no channels this prints [], which a script can parse, and not the
        // sentence below.
        std::printf("%s\n", list.dump(2).c_str());
        return 0;
    }
    if (count == 0) {
        std::printf("No channels attached.\n");
        return 0;
    }
    std::printf("index  serial number     type                  location  state   description\n");
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceInfoNode &r = records[i];
        char location[16];
        // At most "0x", eight digits and the final zero: 11 of the 16 characters.
        std::snprintf(location, sizeof location, "0x%x", r.locationId);
        // The widths are minimums: a longer serial number pushes the rest of its line to the right
        // and is not cut.
        std::printf("%5u  %-16s  %4u %-17s %-8s  %-6s  %s\n", i,
                    DriverText(r.serialNumber, sizeof r.serialNumber).c_str(), r.type,
                    ChipTypeName(r.type), location,
                    (r.flags & UB_FLAG_OPENED) != 0 ? "in use" : "free",
                    DriverText(r.description, sizeof r.description).c_str());
    }
    return 0;
}

// A write to standard output failed: a closed pipe is noted as a stop (as the SIGPIPE handler
// does, here also where no signal tells it) and the run goes on to its next stop point; any
// other failure is said and ends the command.
bool OutputFailed() {
    // errno must still be that of the failed write, so callers come here straight from it with no
    // other call between.
    if (errno == EPIPE) {
        NoteOutputClosed();
        // True means go on, not that the data was written. Send flushes, then finds the stop that
        // was just noted and ends the run with its exit status.
        return true;
    }
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", kProgramName,
                 std::strerror(errno));
    return false;
}

bool WriteOut(const void *data, size_t size) {
    // An empty write succeeds without a call, which Send needs: a segment too short to finish a
    // hex digit gives no text. OutputFailed is reached only on a short write.
    return size == 0 || std::fwrite(data, 1, size, stdout) == size || OutputFailed();
}

bool FlushOut() {
    // Small writes stay in the buffer of stdout, so a closed pipe often shows only here.
    return std::fflush(stdout) == 0 || OutputFailed();
}

// The frames of xfer as a run of transactions of at most kBatchBytes of answers each: the
// answers of one are written out before the next goes, so any size moves in constant memory,
// and a stop request ends the run between two of them. Chip select stays asserted across the
// transactions of one frame (of all of them with --keep).
class Xfer {
  public:
    // Counted in bytes of answers, also with --bits. It is the size of buffer_ as well, so the
    // answers of a batch always have room.
    static constexpr uint64_t kBatchBytes = 256 * 1024;

    // Keeps references, so the options and the channel must outlive the object. buffer_ gets its
    // full size here and is never resized, because segments hold pointers into it.
    Xfer(const Options &options, Channel &channel)
        : options_(options), channel_(channel), buffer_(kBatchBytes) {}

    // 0, or the exit status after the message.
    int Run(const std::vector<FrameData> &frames) {
        // A stop may have come while the channel was being opened. Nothing has been clocked yet,
        // so it is only closed, and a failed close outranks the stop's status.
        if (StopSignal() != 0) {
            const int closed = channel_.Close();
            return closed != 0 ? closed : StopExitStatus();
        }
        // A --read without frames is a frame of its own; with them it goes on the last one.
        const size_t frameCount = frames.empty() ? 1 : frames.size();
        for (size_t frame = 0; frame < frameCount; ++frame) {
            const bool last = frame + 1 == frameCount;
            // Sizes are in units from here to Piece: bits with --bits, else bytes.
            const uint64_t sent = frames.empty()  ? 0
                                  : options_.bits ? frames[frame].bits
                                                  : frames[frame].bytes.size();
            const uint64_t read = last && options_.read ? *options_.read : 0;
            // FrameText must know the whole size before the first bit comes, to pad the first
            // digit. 12 bits with --read 4 make 16, so four digits. The sum is in 64 bits, so two
            // counts near 4294967295 do not wrap. A size of 0 asks for bytes.
            texts_.emplace_back(options_.bits ? sent + read : 0);
            frameStart_ = true;
            // With a read to follow, this part does not end the frame, so chip select stays
            // asserted into the read and both answers share one line.
            if (sent > 0 && !Piece(frames[frame].bytes.data(), sent, frame, read == 0, last)) {
                break;
            }
            if (read > 0 && !Piece(nullptr, read, frame, true, last)) {
                break;
            }
        }
        // Piece sends only full batches and those ended by a pause, so the tail of the run is
        // still waiting here. After a stop or a failure it must not go out.
        if (!stopped_ && failure_ == 0 && !segments_.empty()) {
            Send();
        }
        std::fflush(stdout);
        if (failure_ != 0) {
            return failure_;
        }
        // Closing drives chip select released, wherever the run stopped.
        const int closed = channel_.Close();
        // || binds tighter than ?:, so this gives `closed` when the close failed or no stop came,
        // and the stop's status otherwise.
        return closed != 0 || StopSignal() == 0 ? closed : StopExitStatus();
    }

  private:
    // One part of a frame, in units (bytes, or bits with --bits), cut into segments that fit
    // what is left of the batch. False once the run is to end.
    bool Piece(const uint8_t *tx, uint64_t units, size_t frame, bool endsFrame, bool lastFrame) {
        const uint64_t perByte = options_.bits ? 8 : 1;
        for (uint64_t done = 0; done < units;) {
            // used_ is below kBatchBytes whenever this line runs, as a full batch is sent at once.
            // So `room` is never 0 and the loop always moves on.
            const uint64_t room = (kBatchBytes - used_) * perByte;
            // A frame of 300 KiB becomes two segments in two transactions: 256 KiB that asserts
            // chip select, then 44 KiB that releases it.
            const uint64_t take = std::min(units - done, room);
            const bool frameEnd = endsFrame && done + take == units;
            SpiSegment segment{};
            // The division is exact. A cut before the end of a frame falls where the batch is
            // full, and with --bits `room` is a multiple of 8, so the next piece starts on a whole
            // byte.
            segment.txBuffer = tx != nullptr ? tx + done / perByte : nullptr;
            segment.rxBuffer = buffer_.data() + used_;
            segment.size = static_cast<uint32_t>(take);
            segment.options = options_.bits ? XFER_BITS : 0u;
            // With --keep only the first segment of frame 0 asserts chip select; without it the
            // first segment of each frame does.
            if (frameStart_ && (!options_.keep || frame == 0)) {
                segment.options |= XFER_CS_ASSERT;
            }
            // The counterpart of the assert: with --keep only the end of the last frame releases.
            // A segment cut from the middle of a frame does neither.
            if (frameEnd && (!options_.keep || lastFrame)) {
                segment.options |= XFER_CS_RELEASE;
            }
            if (frameEnd && !lastFrame) {
                segment.delayUs = options_.delayUs;
            }
            frameStart_ = false;
            // Stored as a copy, so the options and the delay must be complete before this line.
            segments_.push_back(Answer{segment, frame, frameEnd});
            // Rounds up, so each answer starts on a byte of its own: 12 bits take 2 bytes, and a
            // 4-bit read after them takes a third.
            used_ += (take + perByte - 1) / perByte;
            done += take;
            // A pause ends the transaction there anyway; ending it lets a stop come between.
            if (used_ == kBatchBytes || segment.delayUs != 0) {
                if (!Send()) {
                    return false;
                }
            }
        }
        return true;
    }

    // Runs the batch and writes its answers. False once the run is to end.
    bool Send() {
        // SPI_Transfer wants plain segments side by side, while segments_ holds each with its
        // frame, so they are copied out in order.
        std::vector<SpiSegment> segments;
        for (const Answer &answer : segments_) {
            segments.push_back(answer.segment);
        }
        if (const StatusCode status =
                SPI_Transfer(channel_.handle(), segments.data(),
                             static_cast<uint32_t>(segments.size()), nullptr, nullptr);
            status != 0) {
            // failure_ keeps the exit status for Run to return. The answers of a failed batch are
            // not printed.
            failure_ = Failed(
                "the transfer on channel " + std::to_string(channel_.index()) + " failed", status);
            return false;
        }
        // Once a write has failed, the && keeps the later ones from being tried, and so a second
        // message from being printed.
        bool written = true;
        for (const Answer &answer : segments_) {
            const SpiSegment &segment = answer.segment;
            // Add counts in bits in both forms; for a frame printed as bytes it divides by 8
            // again.
            const uint64_t bits = options_.bits ? segment.size : uint64_t{segment.size} * 8;
            if (options_.raw) {
                written = written && WriteOut(segment.rxBuffer, segment.size);
            } else {
                // The text object belongs to the frame and not to the segment, so a frame spread
                // over several batches goes on with its blanks and half-filled digits where the
                // last batch left off.
                std::string text = texts_[answer.frame].Add(segment.rxBuffer, bits);
                // Only the segment that ends a frame ends the line, so a frame cut into many
                // segments still prints as one.
                if (answer.frameEnd) {
                    text += '\n';
                }
                written = written && WriteOut(text.data(), text.size());
            }
        }
        // Out as they arrive, through a pipe too; a closed one shows here.
        written = written && FlushOut();
        // Only now may buffer_ be filled again: until the answers were written, the segments still
        // pointed into it.
        segments_.clear();
        used_ = 0;
        if (!written) {
            // OutputFailed has already printed the message, so only the exit status is left to
            // set.
            failure_ = 1;
            return false;
        }
        // Looked at after the answers are out, so a stop loses nothing that was already clocked. A
        // closed pipe noted by OutputFailed ends the run here too.
        stopped_ = StopSignal() != 0;
        return !stopped_;
    }

    // A segment with what Send needs to print its answer. Its rxBuffer points into buffer_ and
    // holds good only until the batch has been written.
    struct Answer {
        SpiSegment segment;
        size_t frame;
        bool frameEnd;
    };

    const Options &options_;
    Channel &channel_;
    std::vector<uint8_t> buffer_;
    // The batch being gathered, in the order it will be clocked and printed.
    std::vector<Answer> segments_;
    uint64_t used_ = 0;             // bytes of buffer_ the batch's answers take
    std::vector<FrameText> texts_;  // one a frame: the frames are the command line's
    // True until the first segment of the current frame has been made; that segment is the one
    // that may assert chip select.
    bool frameStart_ = true;
    bool stopped_ = false;
    // 0 while all is well, else the exit status of a run whose message has been printed.
    int failure_ = 0;
};

int RunXfer(const Options &options, const std::vector<FrameData> &frames, Channel &channel) {
    if (options.raw) {
#ifdef _WIN32
        // In text mode Windows writes CR LF for each 0x0A byte, which would add bytes to the raw
        // answer.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    }
    return Xfer(options, channel).Run(frames);
}

int RunGpio(const Options &options, Channel &channel) {
    const std::string which = "the high GPIO byte of channel " + std::to_string(channel.index());
    if (options.gpioWrite) {
        if (const StatusCode status =
                GPIO_Write(channel.handle(), options.direction, options.value);
            status != 0) {
            return Failed("cannot set " + which, status);
        }
    } else {
        uint8_t levels = 0;
        if (const StatusCode status = GPIO_Read(channel.handle(), &levels); status != 0) {
            return Failed("cannot read " + which, status);
        }
        // Printed before the close, so the levels are shown even if closing then fails.
        std::printf("0x%02x\n", levels);
        std::fflush(stdout);
    }
    // The result of the close is the command's exit status, so a write that worked still fails the
    // command if the channel cannot be closed.
    return channel.Close();
}

int RunClock(Channel &channel) {
    uint32_t hz = 0;
    uint32_t divisor = 0;
    // The channel was opened at the rate asked for, so this asks what became of it. For 7M, 30 MHz
    // / 4 is 7.5 MHz and too fast, while 30 MHz / 5 is 6 MHz and fits, so the divisor is 4.
    if (const StatusCode status = SPI_GetClock(channel.handle(), &hz, &divisor); status != 0) {
        return Failed("cannot tell the clock of channel " + std::to_string(channel.index()),
                      status);
    }
    std::printf("%u Hz, divisor %u\n", hz, divisor);
    std::fflush(stdout);
    return channel.Close();
}

int Run(const Options &options) {
    std::vector<FrameData> frames;
    if (options.command == &kXfer) {
        // Done before the driver is loaded and the channel opened, so a mistyped frame costs no
        // reset of the chip.
        if (const int status = ParseFrames(options, &frames); status >= 0) {
            return status;
        }
    }
    // Declared before the channel, so it is destroyed after it: the channel never outlives the
    // driver it uses.
    Driver driver;
    if (const int status = driver.Load(options.channel.verbose); status != 0) {
        return status;
    }
    // Must stay ahead of channel.Open, so that listing neither resets a chip nor fails on one that
    // another program has open.
    if (options.command == &kList) {
        return RunList(options);
    }
    Channel channel;
    // 1000000 is the clock used when the command line gives none, the 1M of the help.
    if (const int status = channel.Open(options.channel, 1000000); status != 0) {
        return status;
    }
    if (options.command == &kXfer) {
        return RunXfer(options, frames, channel);
    }
    if (options.command == &kGpio) {
        return RunGpio(options, channel);
    }
    return RunClock(channel);
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    // Runs outside the try block and before the signals are set up, as it only reads arguments and
    // prints.
    if (const int status = ParseArguments(argc, argv, &options); status >= 0) {
        return status;
    }
    StopOnSignals(SecondSignal::EndsAtOnce);
    // Frames, standard input and the batch buffer are all held in memory, so running out is an
    // expected failure. Catching it here unwinds Run first, which destroys the channel and the
    // driver before the message is printed.
    try {
        return Run(options);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "spibridge: out of memory\n");
        return 1;
    }
}

// spibridge: the library's calls from the command line, for trying a device by hand or from a
// script. `list` shows the channels, `xfer` clocks frames through one in a single transaction,
// `gpio` reads or sets its high GPIO byte and `clock` tells the rate the divider makes. The
// public API only, as any program of the user's would use it.
#include <algorithm>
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

#include "frames.h"
#include "session.h"
#include "spibridge.h"
#include "values.h"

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
    "Exit status: 0 on success; 1 when a call failed, or the driver or the channel could not be\n"
    "used (one line on standard error names the status, its number and its text); 2 for a\n"
    "command line it does not understand, a frame from standard input included.\n";

const char kChannelHelp[] =
    "  --channel N       the channel with index N (default 0)\n"
    "  --serial TEXT     the channel with that serial number\n"
    "  --description TEXT\n"
    "                    the channel with that description; with --serial, the channel with\n"
    "                    both. Texts match exactly; a description several channels share names\n"
    "                    none of them (status 262)\n";

// A command's usage line and its help: the text before the channel options (which every
// command but list takes) and the text after them.
struct Command {
    const char *name;
    const char *usage;
    const char *help;
    const char *afterChannelHelp;  // null: the command takes no channel
};

const Command kList = {
    "list", "Usage: spibridge list [--json] [--verbose]\n",
    "\n"
    "Lists every channel, one line each: its index, serial number, device type, location, state\n"
    "and description. The state is 'in use' when the driver's record marks the device opened,\n"
    "by this or another program (opening it then fails), else 'free'. The device type is the\n"
    "driver's code for the kind of chip (usbbridge.h names them); the location's low four bits\n"
    "number the chip's interface, from 1. Bytes of the texts outside printable ASCII show as\n"
    "U+FFFD.\n"
    "\n"
    "  --json  print a JSON array instead, one object per channel: index, serialNumber,\n"
    "          description, type, locationId, flags (the record's word) and inUse\n",
    nullptr};

const Command kXfer = {
    "xfer",
    "Usage: spibridge xfer [--channel N | --serial TEXT | --description TEXT] [--cs N]\n"
    "                      [--cs-high] [--mode M] [--clock HZ] [--read N] [--raw] [--bits]\n"
    "                      [--verbose] [FRAME...]\n",
    "\n"
    "Clocks each FRAME through the channel full duplex, chip select asserted before it and\n"
    "released after it, every frame of the command in one transaction (SPI_Transfer), and\n"
    "prints the bytes received during each frame as hex on a line of its own.\n"
    "\n"
    "  FRAME             the bytes to send, in hex: pairs of hex digits, blanks allowed\n"
    "                    between bytes, and a group may start with 0x: 9f, 0x8f00, \"8f 00 00\"\n"
    "  -                 a frame whose bytes come from standard input, in hex as above (line\n"
    "                    ends are blanks), or raw with --raw; once per command\n"
    "  --read N          clock N more bytes into the last frame, sending 0xff; without a\n"
    "                    FRAME, one frame of N bytes\n"
    "  --raw             the frame '-' is read raw, and what comes back is written raw: the\n"
    "                    bytes of every frame one after another, with no line ends\n"
    "  --bits            frames count bits: each FRAME is BITS:HEX, BITS bits of the number\n"
    "                    HEX sent most significant bit first (12:abc sends 1010 1011 1100;\n"
    "                    3:5 sends 101), and each line printed is the bits received as a\n"
    "                    number of as many bits, one hex digit per started four (12 bits: 3\n"
    "                    digits); --read N counts bits. Not with --raw\n"
    "  --cs N            chip-select line 0 to 4 (low byte line 3 + N; default 0)\n"
    "  --cs-high         chip select is asserted high (default: low)\n"
    "  --mode M          SPI mode 0 to 3 (default 0)\n"
    "  --clock HZ        the SPI clock in Hz, with an optional k or M: 400k, 2.5M (default\n"
    "                    1M). The fastest rate the divider makes at or below it is used\n"
    "                    (see 'clock')\n",
    "\n"
    "The channel is initialised afresh (which resets the chip) and closed at the end with chip\n"
    "select driven released and every other line of the low byte an input.\n"
    "\n"
    "Examples:\n"
    "  spibridge xfer 8f00                two bytes in one frame\n"
    "  spibridge xfer --cs 1 9f --read 3  a command byte, then three bytes clocked in\n"
    "  spibridge xfer 01 0203             two frames, chip select released between them\n"
    "  spibridge xfer --bits 12:abc       twelve bits\n"
    "  echo 8f00 | spibridge xfer -       the frame from standard input\n"};

const Command kGpio = {
    "gpio",
    "Usage: spibridge gpio [--channel N | --serial TEXT | --description TEXT] [--verbose]\n"
    "                      [read | write DIRECTION VALUE]\n",
    "\n"
    "read (the default) prints the levels of the channel's eight high GPIO lines as 0xNN.\n"
    "write sets their directions (a 1 bit: output) and the levels of the outputs; DIRECTION and\n"
    "VALUE are bytes, 0x-prefixed hex or decimal. Some chips have only lines 0 to 3, some none\n"
    "(status 17): SPI_GetChannelTraits tells which lines a channel has.\n"
    "\n"
    "The channel is initialised first, which resets the chip: every high line is then an input\n"
    "until written. The lines keep what write sets after the program ends, until the chip is\n"
    "reset again (every spibridge command on the channel does that).\n"
    "\n",
    ""};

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
    ""};

const Command *const kCommands[] = {&kList, &kXfer, &kGpio, &kClock};

int UsageError(const Command *command, const std::string &what) {
    std::fprintf(stderr, "spibridge: %s\n%s", what.c_str(),
                 command != nullptr ? command->usage : kUsage);
    return 2;
}

void PrintHelp(const Command &command) {
    std::printf("%s%s", command.usage, command.help);
    if (command.afterChannelHelp != nullptr) {
        std::printf("%s%s", kChannelHelp, command.afterChannelHelp);
    }
}

// --- Values on the command line ---------------------------------------------------------------

// A byte: 0x and one or two hex digits, or decimal.
bool ParseByte(const std::string &text, uint8_t *value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    uint64_t result = 0;
    if ((hex && text.size() > 4) || !ParseNumber(text, 0xFF, &result)) {
        return false;
    }
    *value = static_cast<uint8_t>(result);
    return true;
}

// --- Parsing ----------------------------------------------------------------------------------

struct Options {
    const Command *command = nullptr;
    bool verbose = false;
    ChannelSettings channel;
    // list
    bool json = false;
    // xfer
    std::optional<uint32_t> read;
    bool raw = false;
    bool bits = false;
    std::vector<std::string> frames;
    // gpio
    bool gpioWrite = false;
    uint8_t direction = 0;
    uint8_t value = 0;
};

class Parser {
  public:
    Parser(const Command *command, std::vector<std::string> arguments, Options *options)
        : command_(command), arguments_(std::move(arguments)), options_(options) {}

    // -1 when the command is to run; else the exit status.
    int Run() {
        for (at_ = 0; at_ < arguments_.size(); ++at_) {
            const std::string &argument = arguments_[at_];
            if (argument == "--help") {
                if (arguments_.size() > 1) {
                    return UsageError(command_, "'--help' stands alone after '" +
                                                    std::string(command_->name) + "'");
                }
                PrintHelp(*command_);
                return 0;
            }
            const int status = Take(argument);
            if (status >= 0) {
                return status;
            }
        }
        return Finish();
    }

  private:
    bool Takes(const char *option) const {
        const std::string name = command_->name;
        const std::string o = option;
        if (o == "--verbose") {
            return true;
        }
        if (o == "--json") {
            return name == "list";
        }
        if (o == "--channel" || o == "--serial" || o == "--description") {
            return name != "list";
        }
        if (o == "--clock") {
            return name == "xfer" || name == "clock";
        }
        return name == "xfer";  // --cs, --cs-high, --mode, --read, --raw, --bits
    }

    // The value after an option.
    bool Value(const std::string &option, std::string *value, int *status) {
        if (at_ + 1 == arguments_.size()) {
            *status = UsageError(command_, "'" + option + "' needs a value");
            return false;
        }
        *value = arguments_[++at_];
        return true;
    }

    bool Once(const std::string &option, int *status) {
        if (std::find(seen_.begin(), seen_.end(), option) != seen_.end()) {
            *status = UsageError(command_, "'" + option + "' given twice");
            return false;
        }
        seen_.push_back(option);
        return true;
    }

    int Bad(const std::string &what, const std::string &value) {
        return UsageError(command_, "bad " + what + " '" + value + "'");
    }

    int Take(const std::string &argument) {
        int status = -1;
        const bool option = argument.size() > 1 && argument[0] == '-';
        if (!option) {
            return Operand(argument);
        }
        if (!Takes(argument.c_str())) {
            return UsageError(command_, "unknown option '" + argument + "'");
        }
        if (!Once(argument, &status)) {
            return status;
        }
        std::string value;
        uint64_t number = 0;
        if (argument == "--verbose") {
            options_->verbose = true;
        } else if (argument == "--json") {
            options_->json = true;
        } else if (argument == "--cs-high") {
            options_->channel.csHigh = true;
        } else if (argument == "--raw") {
            options_->raw = true;
        } else if (argument == "--bits") {
            options_->bits = true;
        } else if (!Value(argument, &value, &status)) {
            return status;
        } else if (argument == "--channel") {
            if (!ParseDecimal(value, UINT32_MAX, &number)) {
                return Bad("channel number", value);
            }
            options_->channel.selector.index = static_cast<uint32_t>(number);
        } else if (argument == "--serial") {
            options_->channel.selector.serial = value;
        } else if (argument == "--description") {
            options_->channel.selector.description = value;
        } else if (argument == "--clock") {
            uint32_t hz = 0;
            if (!ParseClock(value, &hz)) {
                return Bad("clock", value);
            }
            options_->channel.clockHz = hz;
        } else if (argument == "--cs") {
            if (!ParseDecimal(value, 4, &number)) {
                return Bad("chip-select line (0 to 4)", value);
            }
            options_->channel.cs = static_cast<uint32_t>(number);
        } else if (argument == "--mode") {
            if (!ParseDecimal(value, 3, &number)) {
                return Bad("SPI mode (0 to 3)", value);
            }
            options_->channel.mode = static_cast<uint32_t>(number);
        } else if (argument == "--read") {
            if (!ParseDecimal(value, UINT32_MAX, &number) || number == 0) {
                return Bad("count to read", value);
            }
            options_->read = static_cast<uint32_t>(number);
        }
        return -1;
    }

    // An argument that is no option: a frame of xfer, the action of gpio.
    int Operand(const std::string &argument) {
        const std::string name = command_->name;
        if (name == "xfer") {
            options_->frames.push_back(argument);
            return -1;
        }
        if (name == "gpio" && operands_.size() < 3) {
            operands_.push_back(argument);
            return -1;
        }
        return UsageError(command_, "unexpected argument '" + argument + "'");
    }

    int Finish() {
        const std::string name = command_->name;
        const Selector &selector = options_->channel.selector;
        if (selector.index && (selector.serial || selector.description)) {
            return UsageError(command_,
                              "'--channel' does not go with '--serial' or '--description'");
        }
        if (name == "clock" && !options_->channel.clockHz) {
            return UsageError(command_, "'clock' needs '--clock HZ'");
        }
        if (name == "gpio") {
            return FinishGpio();
        }
        if (name == "xfer") {
            if (options_->frames.empty() && !options_->read) {
                return UsageError(command_, "no frame to send");
            }
            if (options_->raw && options_->bits) {
                return UsageError(command_, "'--raw' and '--bits' do not go together");
            }
            if (std::count(options_->frames.begin(), options_->frames.end(), "-") > 1) {
                return UsageError(command_, "'-' given twice: standard input holds one frame");
            }
        }
        return -1;
    }

    int FinishGpio() {
        if (operands_.empty() || (operands_.size() == 1 && operands_[0] == "read")) {
            return -1;
        }
        if (operands_[0] == "read") {
            return UsageError(command_, "unexpected argument '" + operands_[1] + "'");
        }
        if (operands_[0] != "write") {
            return UsageError(command_, "unknown action '" + operands_[0] + "'");
        }
        if (operands_.size() != 3) {
            return UsageError(command_, "'write' needs DIRECTION and VALUE");
        }
        if (!ParseByte(operands_[1], &options_->direction)) {
            return Bad("direction byte", operands_[1]);
        }
        if (!ParseByte(operands_[2], &options_->value)) {
            return Bad("value byte", operands_[2]);
        }
        options_->gpioWrite = true;
        return -1;
    }

    const Command *command_;
    std::vector<std::string> arguments_;
    Options *options_;
    size_t at_ = 0;
    std::vector<std::string> seen_;
    std::vector<std::string> operands_;
};

// -1 when a command is to run; else the exit status. Nothing touches the driver.
int ParseArguments(int argc, char **argv, Options *options) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    size_t at = 0;
    if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "--version")) {
        if (arguments.size() > 1) {
            return UsageError(nullptr, "unexpected argument '" + arguments[1] + "'");
        }
        if (arguments[0] == "--help") {
            std::printf("%s%s", kUsage, kHelp);
        } else {
            std::printf("spibridge %s\n", SPIBRIDGE_VERSION_STRING);
        }
        return 0;
    }
    if (at < arguments.size() && arguments[at] == "--verbose") {
        options->verbose = true;
        ++at;
    }
    if (at == arguments.size()) {
        return UsageError(nullptr, "no command");
    }
    for (const Command *command : kCommands) {
        if (arguments[at] == command->name) {
            options->command = command;
        }
    }
    if (options->command == nullptr) {
        const bool option = arguments[at].size() > 1 && arguments[at][0] == '-';
        return UsageError(nullptr, std::string(option ? "unknown option '" : "unknown command '") +
                                       arguments[at] + "'");
    }
    return Parser(options->command,
                  std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                           arguments.end()),
                  options)
        .Run();
}

// --- Frames -----------------------------------------------------------------------------------

struct FrameData {
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;  // with --bits: the frame's size in bits
};

// Reads standard input whole.
std::string ReadInput(bool raw) {
#ifdef _WIN32
    if (raw) {
        _setmode(_fileno(stdin), _O_BINARY);
    }
#else
    (void)raw;
#endif
    std::string input;
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        input.append(buffer, got);
    }
    return input;
}

// -1 when every frame is good; else the exit status.
int ParseFrames(const Options &options, std::vector<FrameData> *frames) {
    for (const std::string &text : options.frames) {
        const bool fromInput = text == "-";
        const std::string source = fromInput ? ReadInput(options.raw) : text;
        FrameData frame;
        bool good = false;
        if (fromInput && options.raw) {
            frame.bytes.assign(source.begin(), source.end());
            good = !frame.bytes.empty();
        } else if (options.bits) {
            // Standard input may end in a line end, or have blanks around the frame.
            const size_t first = source.find_first_not_of(" \t\r\n");
            const size_t last = source.find_last_not_of(" \t\r\n");
            good = first != std::string::npos &&
                   ParseBitFrame(source.substr(first, last - first + 1), &frame.bytes, &frame.bits);
        } else {
            good = ParseHexBytes(source, &frame.bytes);
        }
        if (!good && fromInput && options.raw) {
            return UsageError(&kXfer, "no bytes on standard input");
        }
        if (!good) {
            const std::string form = options.bits ? "bad bit frame" : "bad hex frame";
            return UsageError(&kXfer,
                              form + (fromInput ? " on standard input" : " '" + text + "'"));
        }
        frames->push_back(std::move(frame));
    }
    return -1;
}

// --- The library ------------------------------------------------------------------------------

// A driver text field, which need not end in a NUL, as printable ASCII: every other byte shows
// as U+FFFD, as the Python binding decodes it.
std::string Field(const char *text, size_t size) {
    std::string result;
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            result += static_cast<char>(c);
        } else {
            result += "\xEF\xBF\xBD";
        }
    }
    return result;
}

// --- Commands ---------------------------------------------------------------------------------

int RunList(const Options &options) {
    uint32_t count = 0;
    if (const StatusCode status = SPI_GetNumChannels(&count); status != 0) {
        return Failed("cannot count the channels", status);
    }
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
            list.push_back({{"index", i},
                            {"serialNumber", Field(r.serialNumber, sizeof r.serialNumber)},
                            {"description", Field(r.description, sizeof r.description)},
                            {"type", r.type},
                            {"locationId", r.locationId},
                            {"flags", r.flags},
                            {"inUse", (r.flags & UB_FLAG_OPENED) != 0}});
        }
        std::printf("%s\n", list.dump(2).c_str());
        return 0;
    }
    if (count == 0) {
        std::printf("No channels attached.\n");
        return 0;
    }
    std::printf("index  serial number     type  location  state   description\n");
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceInfoNode &r = records[i];
        char location[16];
        std::snprintf(location, sizeof location, "0x%x", r.locationId);
        std::printf("%5u  %-16s  %4u  %-8s  %-6s  %s\n", i,
                    Field(r.serialNumber, sizeof r.serialNumber).c_str(), r.type, location,
                    (r.flags & UB_FLAG_OPENED) != 0 ? "in use" : "free",
                    Field(r.description, sizeof r.description).c_str());
    }
    return 0;
}

// One segment of the transaction and the frame it belongs to.
struct Part {
    size_t frame;
    uint32_t size;  // bytes, or bits with --bits
    std::vector<uint8_t> received;
};

int RunXfer(const Options &options, const std::vector<FrameData> &frames, Channel &channel) {
    // A --read without frames is a frame of its own; with them it goes on the last one.
    std::vector<SpiSegment> segments;
    std::vector<Part> parts;
    const uint32_t unit = options.bits ? XFER_BITS : 0;
    const size_t frameCount = frames.empty() ? 1 : frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        const FrameData &frame = frames[i];
        const uint32_t size = options.bits ? frame.bits : static_cast<uint32_t>(frame.bytes.size());
        parts.push_back(Part{i, size, std::vector<uint8_t>(frame.bytes.size())});
        segments.push_back(SpiSegment{frame.bytes.data(), nullptr, size, unit | XFER_CS_ASSERT, 0});
    }
    if (options.read) {
        const uint32_t size = *options.read;
        const size_t bytes = options.bits ? (size + 7u) / 8u : size;
        parts.push_back(Part{frameCount - 1, size, std::vector<uint8_t>(bytes)});
        segments.push_back(SpiSegment{nullptr, nullptr, size, unit, 0});
        if (frames.empty()) {
            segments.back().options |= XFER_CS_ASSERT;
        }
    }
    // Chip select goes at the end of each frame: after its last part.
    for (size_t i = 0; i < segments.size(); ++i) {
        segments[i].rxBuffer = parts[i].received.data();
        if (i + 1 == segments.size() || parts[i + 1].frame != parts[i].frame) {
            segments[i].options |= XFER_CS_RELEASE;
        }
    }
    uint32_t done = 0;
    if (const StatusCode status =
            SPI_Transfer(channel.handle(), segments.data(), static_cast<uint32_t>(segments.size()),
                         &done, nullptr);
        status != 0) {
        return Failed("the transfer on channel " + std::to_string(channel.index()) + " failed",
                      status);
    }
    if (options.raw) {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        for (const Part &part : parts) {
            std::fwrite(part.received.data(), 1, part.received.size(), stdout);
        }
    } else {
        for (size_t frame = 0; frame < frameCount; ++frame) {
            std::vector<uint8_t> bytes;
            std::vector<bool> bits;
            for (const Part &part : parts) {
                if (part.frame != frame) {
                    continue;
                }
                if (options.bits) {
                    AppendReceivedBits(part.received, part.size, &bits);
                } else {
                    bytes.insert(bytes.end(), part.received.begin(), part.received.end());
                }
            }
            std::printf("%s\n", options.bits ? HexBits(bits).c_str() : HexBytes(bytes).c_str());
        }
    }
    std::fflush(stdout);
    return channel.Close();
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
        std::printf("0x%02x\n", levels);
        std::fflush(stdout);
    }
    return channel.Close();
}

int RunClock(Channel &channel) {
    uint32_t hz = 0;
    uint32_t divisor = 0;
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
        if (const int status = ParseFrames(options, &frames); status >= 0) {
            return status;
        }
    }
    Driver driver;
    if (const int status = driver.Load(options.verbose); status != 0) {
        return status;
    }
    if (options.command == &kList) {
        return RunList(options);
    }
    Channel channel;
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
    if (const int status = ParseArguments(argc, argv, &options); status >= 0) {
        return status;
    }
    try {
        return Run(options);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "spibridge: out of memory\n");
        return 1;
    }
}

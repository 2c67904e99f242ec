// spibridge-gyro: lists the SPI channels of the attached bridge chips, opens the one the
// operator chooses and reads a three-axis gyroscope on it. Everything goes through standard
// input and output; every failure ends the program through ExitWithError. Without arguments
// that dialogue is all there is; --help and --version answer and end, and an interrupt
// (SIGINT, SIGTERM) ends the sampling with the channel closed and the driver released.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "session.h"
#include "signals.h"
#include "spibridge.h"

const char kProgramName[] = "spibridge-gyro";

namespace {

const char kUsage[] = "Usage: spibridge-gyro [--help | --version]\n";

const char kHelp[] =
    "\n"
    "Lists the SPI channels of the attached bridge chips, asks for the number of the one to\n"
    "use, sets it up for a three-axis gyroscope on chip-select line 0 (SPI mode 0, 1 MHz),\n"
    "waits for its first sample after power-on and prints the gyroscope's x, y and z rates,\n"
    "one line per sample, until a read fails or the program is interrupted.\n"
    "\n"
    "  --help     print this help and end\n"
    "  --version  print the version and end\n"
    "\n"
    "Exit status: 0 after --help or --version; 1 after an error; 2 for an unknown argument;\n"
    "130 (interrupt, Ctrl-C), 143 (termination request) or 141 (output closed, as by head)\n"
    "when stopped while sampling, after the channel was closed.\n";

// Answers --help and --version; anything else is a usage error with status 2, the usual one
// for a command line the program does not understand. Nothing touches the driver.
int AnswerArguments(int argc, char **argv) {
    const bool help = std::strcmp(argv[1], "--help") == 0;
    const bool version = std::strcmp(argv[1], "--version") == 0;
    if (argc == 2 && help) {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (argc == 2 && version) {
        std::printf("spibridge-gyro %s\n", SPIBRIDGE_VERSION_STRING);
        return 0;
    }
    // The first argument it cannot take: an unknown one, or whatever follows a known one.
    const bool known = help || version;
    std::fprintf(stderr, "spibridge-gyro: %s argument '%s'\n%s", known ? "unexpected" : "unknown",
                 known ? argv[2] : argv[1], kUsage);
    return 2;
}

// Stands for a number that does not fit an int. Passed to SPI_OpenChannel it becomes the
// index that no channel has, whatever is attached, so the open fails.
constexpr int kNoChannel = -1;

// Prints the message, waits for one key (so a console window opened just for the program stays
// readable) and ends the program with exit status 1. The channel and the driver stay as they
// are until the process ends.
[[noreturn]] void ExitWithError(const char *message) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    std::getchar();
    std::exit(1);
}

// Reads a decimal int from standard input the way "%d" does: leading white space (line ends
// included) is skipped, one sign is accepted, and the character after the digits stays unread.
// Without digits *value keeps what it held. Unlike "%d", a number beyond the int range is no
// undefined behaviour: it yields kNoChannel.
void ReadChannelNumber(int *value) {
    int c = std::getchar();
    while (c != EOF && std::isspace(static_cast<unsigned char>(c))) {
        c = std::getchar();
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = (c == '-');
        c = std::getchar();
    }
    if (c == EOF || !std::isdigit(static_cast<unsigned char>(c))) {
        if (c != EOF) {
            std::ungetc(c, stdin);
        }
        return;
    }
    // The magnitude is capped just above what an int can hold; the digits are all consumed.
    const long long limit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    while (c != EOF && std::isdigit(static_cast<unsigned char>(c))) {
        if (magnitude <= limit) {
            magnitude = magnitude * 10 + (c - '0');
        }
        c = std::getchar();
    }
    if (c != EOF) {
        std::ungetc(c, stdin);
    }
    const long long number = negative ? -magnitude : magnitude;
    if (number < INT_MIN || number > INT_MAX) {
        *value = kNoChannel;
    } else {
        *value = static_cast<int>(number);
    }
}

// Lists every channel and returns the one the operator opened.
DeviceHandle SelectChannel() {
    uint32_t channelCount = 0;
    if (SPI_GetNumChannels(&channelCount) != 0) {
        ExitWithError("Error while checking the number of available SPI channels.");
    }
    if (channelCount == 0) {
        ExitWithError("Error: no SPI channels are available.");
    }
    std::printf("There are %u channels available.\n\n", channelCount);

    DeviceInfoNode channelInfo;
    for (uint32_t index = 0; index < channelCount; ++index) {
        if (SPI_GetChannelInfo(index, &channelInfo) != 0) {
            ExitWithError("Error while getting details for an SPI channel.");
        }
        // The driver's texts fill their fields and need not end in a NUL: print no further.
        std::printf("Channel number: %u\n", index);
        std::printf("Description: %.*s\n", static_cast<int>(sizeof channelInfo.description),
                    channelInfo.description);
        std::printf("Serial Number: %.*s\n", static_cast<int>(sizeof channelInfo.serialNumber),
                    channelInfo.serialNumber);
    }

    int channel = 0;
    std::printf("\nEnter a channel number to use: ");
    std::fflush(stdout);
    ReadChannelNumber(&channel);

    // No range check here: the library refuses a number that names no channel.
    DeviceHandle handle = nullptr;
    if (SPI_OpenChannel(static_cast<uint32_t>(channel), &handle) != 0) {
        ExitWithError("Error while opening the SPI channel.");
    }
    return handle;
}

// The gyro is the slave on chip-select line 0, mode 0, at 1 MHz.
constexpr uint32_t kClockHz = 1000000;
constexpr uint8_t kLatencyMs = 75;
// Mode 0, chip-select line 0 (low-byte line 3), active low.
constexpr uint32_t kChannelOptions = CFG_CS_ACTIVE_LOW;
// Low GPIO byte, byte 0 first: initial directions 0x0B (clock, data out and chip select
// outputs, data in and lines 4 to 7 inputs) and levels 0x08 (chip select released high,
// clock at its mode-0 idle low); after a close the same, so the gyro stays deselected and the
// bus idle rather than left floating.
constexpr uint32_t kPinWord = 0x080B080B;
// Frame the whole transfer with chip select: assert before, release after, sizes in bytes.
constexpr uint32_t kFramed = XFER_CS_ASSERT | XFER_CS_RELEASE;

// Written once: the gyro's configuration registers.
constexpr uint8_t kConfigurationFrame[6] = {0x60, 0x7F, 0x29, 0x08, 0x00, 0x00};
constexpr uint32_t kSampleSize = 7;
// Asks for the three rate readings; the answer's byte 0 carries nothing.
constexpr uint8_t kSampleRequest = 0xE8;
// The status register: bit 3 tells a new sample of some axis. After power-on the part takes
// its start-up time, its outputs invalid, before the first sample sets it.
constexpr uint8_t kStatusRequest = 0xA7;
constexpr uint8_t kNewSample = 0x08;
// Each poll lasts at least the chip select's 2 ms release, so this far exceeds the start-up.
constexpr int kStartupPolls = 50;

// A signed 16-bit reading sent low byte first.
int Reading(const uint8_t *bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

void ConfigureChannelAndGyro(DeviceHandle handle) {
    SpiChannelConfig channelConfig{};
    channelConfig.clockHz = kClockHz;
    channelConfig.latencyMs = kLatencyMs;
    channelConfig.options = kChannelOptions;
    channelConfig.pinWord = kPinWord;
    if (SPI_InitChannel(handle, &channelConfig) != 0) {
        ExitWithError("Error while initializing the SPI channel.");
    }

    uint8_t tx_buffer[sizeof kConfigurationFrame];
    std::memcpy(tx_buffer, kConfigurationFrame, sizeof tx_buffer);
    uint32_t transferCount = 0;
    if (SPI_Write(handle, tx_buffer, sizeof tx_buffer, &transferCount, kFramed) != 0) {
        ExitWithError("Error while configuring the gyro.");
    }
}

// Reads the status register until it shows the first sample, so no start-up values are printed
// as rates. Returns the signal that asked to stop meanwhile, or 0.
int WaitForFirstSample(DeviceHandle handle) {
    for (int poll = 0; poll < kStartupPolls; ++poll) {
        if (const int stopSignal = StopSignal(); stopSignal != 0) {
            return stopSignal;
        }
        uint8_t tx_buffer[2] = {kStatusRequest};
        uint8_t rx_buffer[2] = {};
        uint32_t transferCount = 0;
        if (SPI_ReadWrite(handle, rx_buffer, tx_buffer, sizeof tx_buffer, &transferCount,
                          kFramed) != 0 ||
            transferCount < sizeof tx_buffer) {
            ExitWithError("Error while reading from the gyro.");
        }
        if (rx_buffer[1] & kNewSample) {
            return 0;
        }
    }
    ExitWithError("Error: the gyro reported no sample after power-on.");
}

// Prints one line per sample for as long as the transfers succeed, or until a stop is asked
// for; returns the signal that asked.
int SampleUntilStopped(DeviceHandle handle) {
    for (;;) {
        if (const int stopSignal = StopSignal(); stopSignal != 0) {
            return stopSignal;
        }
        uint8_t tx_buffer[kSampleSize] = {kSampleRequest};
        uint8_t rx_buffer[kSampleSize] = {};
        uint32_t transferCount = 0;
        // A short answer is a failed read too: the missing bytes were never received.
        if (SPI_ReadWrite(handle, rx_buffer, tx_buffer, kSampleSize, &transferCount, kFramed) !=
                0 ||
            transferCount < kSampleSize) {
            ExitWithError("Error while reading from the gyro.");
        }
        std::printf("x = %+6d,  y = %+6d,  z = %+6d\n", Reading(&rx_buffer[1]),
                    Reading(&rx_buffer[3]), Reading(&rx_buffer[5]));
        std::fflush(stdout);  // each sample as it comes, also through a pipe
        if (std::ferror(stdout)) {
            NoteOutputClosed();
            return StopSignal();
        }
    }
}

// Closes the channel, which drives its final pin state, and releases the driver. The status
// tells the signal (130, 143 or 141, as a shell reports it), or 1 when the close failed and
// the pins may not have reached their final state.
int StopSampling(DeviceHandle handle) {
    const bool closed = SPI_CloseChannel(handle) == 0;
    Cleanup_libSpiBridge();
    if (!closed) {
        std::printf("Error while closing the SPI channel.\n");
        return 1;
    }
    return StopExitStatus();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        return AnswerArguments(argc, argv);
    }
    // Ends the process with its own report if the driver cannot be bound.
    Init_libSpiBridge();
    DeviceHandle handle = SelectChannel();
    // From here on an interrupt lets the program close the channel: its final pin state keeps
    // the gyro deselected. Before the channel is open there is nothing to release, and the
    // prompt stays interruptible the ordinary way.
    StopOnSignals(SecondSignal::EndsAtOnce);
    ConfigureChannelAndGyro(handle);
    if (WaitForFirstSample(handle) == 0) {
        SampleUntilStopped(handle);
    }
    return StopSampling(handle);
}

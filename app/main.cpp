// spibridge-gyro: lists the SPI channels of the attached bridge chips, opens the one the
// operator chooses and reads a three-axis gyroscope on it. Everything goes through standard
// input and output; every failure ends the program through ExitWithError.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spibridge.h"

namespace {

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
constexpr uint32_t kOptions = 0x20;  // mode 0, chip-select line 0 (low-byte line 3), active low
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

// A signed 16-bit reading sent low byte first.
int Reading(const uint8_t *bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

void ConfigureChannelAndGyro(DeviceHandle handle) {
    SpiChannelConfig channelConfig{};
    channelConfig.clockHz = kClockHz;
    channelConfig.latencyMs = kLatencyMs;
    channelConfig.options = kOptions;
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

// Prints one line per sample for as long as the transfers succeed.
[[noreturn]] void SampleForever(DeviceHandle handle) {
    for (;;) {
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
    }
}

}  // namespace

int main() {
    // Ends the process with its own report if the driver cannot be bound.
    Init_libSpiBridge();
    DeviceHandle handle = SelectChannel();
    ConfigureChannelAndGyro(handle);
    SampleForever(handle);
}

// spibridge-gyro: lists the SPI channels of the attached bridge chips, opens the one the
// operator chooses and reads a three-axis gyroscope on it. Everything goes through standard
// input and output; every failure ends the program through ExitWithError.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main() {
    // Ends the process with its own report if the driver cannot be bound.
    Init_libSpiBridge();
    DeviceHandle handle = SelectChannel();
    (void)handle;  // the sampling loop takes the channel from here
    return 0;
}

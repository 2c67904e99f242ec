/*
 * gyro_stream: sample the gyroscope on chip-select line 0 of the first SPI channel with one
 * transaction per sample, print each sample as the gyro console does, and then the rate.
 *
 * The channel is set up as the console sets it (mode 0, 1 MHz, latency timer 75 ms), yet a
 * transaction ends with a flush and releases chip select without a wait, so each sample costs
 * one round trip over USB rather than a latency period and the 2 ms release. After power-on the
 * gyro's outputs are invalid for its start-up time, so it first reads the status register until
 * a sample is there.
 *
 *   LD_LIBRARY_PATH=build/sim build/examples/gyro_stream [samples]   (default 1000)
 */
#include <spibridge.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
static double Seconds(void) {
    LARGE_INTEGER now, rate;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&rate);
    return (double)now.QuadPart / (double)rate.QuadPart;
}
#else
#include <time.h>
static double Seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
#endif

/* A signed 16-bit reading sent low byte first. */
static int Reading(const uint8_t *bytes) {
    return (int16_t)(uint16_t)(bytes[0] | (bytes[1] << 8));
}

static int Fail(const char *what, StatusCode status) {
    fprintf(stderr, "gyro_stream: %s: %s (%u)\n", what, Infra_StatusName(status), (unsigned)status);
    return 1;
}

int main(int argc, char **argv) {
    unsigned long samples = 1000;
    if (argc > 1) {
        char *end = NULL;
        samples = strtoul(argv[1], &end, 10);
        if (argc > 2 || *argv[1] == '\0' || *end != '\0') {
            fprintf(stderr, "usage: gyro_stream [samples]\n");
            return 2;
        }
    }

    char message[256];
    StatusCode status = Infra_LoadDriver(message, sizeof message);
    if (status != 0) {
        fprintf(stderr, "gyro_stream: %s: %s\n", Infra_StatusName(status), message);
        return 1;
    }

    DeviceHandle handle = NULL;
    if ((status = SPI_OpenChannel(0, &handle)) != 0) {
        return Fail("cannot open channel 0", status);
    }
    SpiChannelConfig config = {0};
    config.clockHz = 1000000;
    config.latencyMs = 75;
    config.options = CFG_CS_ACTIVE_LOW; /* mode 0, chip-select line 0, active low */
    config.pinWord = 0x080B080B;        /* chip select released high before and after */
    if ((status = SPI_InitChannel(handle, &config)) != 0) {
        return Fail("cannot initialise the channel", status);
    }

    /* The gyro's configuration registers, written once. */
    static const uint8_t configuration[6] = {0x60, 0x7F, 0x29, 0x08, 0x00, 0x00};
    SpiSegment write = {configuration, NULL, sizeof configuration, XFER_CS_ASSERT | XFER_CS_RELEASE,
                        0};
    if ((status = SPI_Transfer(handle, &write, 1, NULL, NULL)) != 0) {
        return Fail("cannot configure the gyro", status);
    }

    /* The status register until bit 3 tells a new sample: far longer than a start-up may take. */
    static const uint8_t statusRequest = 0xA7;
    uint8_t gyroStatus = 0;
    const SpiSegment statusRead[2] = {
        {&statusRequest, NULL, 1, XFER_CS_ASSERT, 0},
        {NULL, &gyroStatus, 1, XFER_CS_RELEASE | XFER_FILL_ZERO, 0},
    };
    const double poweredOn = Seconds();
    do {
        if ((status = SPI_Transfer(handle, statusRead, 2, NULL, NULL)) != 0) {
            return Fail("cannot read the gyro", status);
        }
        if (!(gyroStatus & 0x08) && Seconds() - poweredOn > 1.0) {
            fprintf(stderr, "gyro_stream: the gyro reported no sample within 1 s of power-on\n");
            return 1;
        }
    } while (!(gyroStatus & 0x08));

    /* One frame: the request for the three rates, then their six bytes clocked in. */
    static const uint8_t request = 0xE8;
    uint8_t rates[6];
    const SpiSegment sample[2] = {
        {&request, NULL, 1, XFER_CS_ASSERT, 0},
        {NULL, rates, sizeof rates, XFER_CS_RELEASE | XFER_FILL_ZERO, 0},
    };
    const double start = Seconds();
    for (unsigned long i = 0; i < samples; ++i) {
        if ((status = SPI_Transfer(handle, sample, 2, NULL, NULL)) != 0) {
            return Fail("cannot read the gyro", status);
        }
        printf("x = %+6d,  y = %+6d,  z = %+6d\n", Reading(&rates[0]), Reading(&rates[2]),
               Reading(&rates[4]));
    }
    const double elapsed = Seconds() - start;
    printf("%lu samples in %.3f s: %.0f samples/s\n", samples, elapsed,
           elapsed > 0 ? (double)samples / elapsed : 0.0);

    SPI_CloseChannel(handle);
    Cleanup_libSpiBridge();
    return 0;
}

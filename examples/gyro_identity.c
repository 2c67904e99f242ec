/*
 * gyro_identity: open the first SPI channel, set it up for the gyroscope on chip-select line 0
 * (mode 0, 1 MHz, active low) and read the gyroscope's identity register.
 *
 * Run it on the simulated bridge:
 *   LD_LIBRARY_PATH=build/sim build/examples/gyro_identity
 */
#include <spibridge.h>
#include <stdio.h>

int main(void) {
    Init_libSpiBridge(); /* loads the driver; exits with status 1 if it is missing */

    uint32_t channels = 0;
    if (SPI_GetNumChannels(&channels) != 0 || channels == 0) {
        fprintf(stderr, "no SPI channel\n");
        return 1;
    }

    DeviceHandle handle = NULL;
    if (SPI_OpenChannel(0, &handle) != 0) {
        fprintf(stderr, "cannot open channel 0\n");
        return 1;
    }

    SpiChannelConfig config = {0};
    config.clockHz = 1000000;           /* 1 MHz */
    config.latencyMs = 2;               /* answers reach the host within 2 ms */
    config.options = CFG_CS_ACTIVE_LOW; /* mode 0, chip-select line 0, active low */
    config.pinWord = 0x0800;            /* chip select 0 released (high) at start */
    if (SPI_InitChannel(handle, &config) != 0) {
        fprintf(stderr, "cannot initialise channel 0\n");
        return 1;
    }

    /* Address 0x0F with the read bit set; the identity comes back in the second byte. */
    uint8_t tx[2] = {0x8F, 0x00};
    uint8_t rx[2] = {0};
    uint32_t moved = 0;
    StatusCode status =
        SPI_ReadWrite(handle, rx, tx, sizeof tx, &moved, XFER_CS_ASSERT | XFER_CS_RELEASE);
    if (status != 0 || moved != sizeof rx) {
        fprintf(stderr, "transfer failed: status %u, %u bytes\n", status, moved);
        return 1;
    }
    printf("gyroscope identity: 0x%02X\n", rx[1]);

    SPI_CloseChannel(handle);
    Cleanup_libSpiBridge();
    return 0;
}

/* A program that uses the installed libraries from C: it must compile as C and link. */
#include <spibridge.h>
#include <spiflash.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    uint32_t result = 0;
    SpiChannelConfig config = {1000000, 2, CFG_CS_ACTIVE_LOW, 0x0800, 0};
    if (Infra_TestFunction(5, &result) != 0 || result != 105) {
        return 1;
    }
    (void)config;
    if (strcmp(Flash_StatusName(FLASH_STATUS_STOPPED), "stopped") != 0) {
        return 1;
    }
    printf("spibridge consumer: ok\n");
    return 0;
}

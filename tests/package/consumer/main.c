/* A program that uses the installed library from C: it must compile as C and link. */
#include <spibridge.h>
#include <stdio.h>

int main(void) {
    uint32_t result = 0;
    SpiChannelConfig config = {1000000, 2, CFG_CS_ACTIVE_LOW, 0x0800, 0};
    if (Infra_TestFunction(5, &result) != 0 || result != 105) {
        return 1;
    }
    (void)config;
    printf("spibridge consumer: ok\n");
    return 0;
}

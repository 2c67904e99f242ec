/* Loads the driver the way a host program that must not die would, and prints the status, its
 * name and the loader's message: "status <n> <name>: <message>". The tests run it with library
 * paths that hold no driver, a file that is no library, or a driver that lacks an entry point. */
#include <spibridge.h>
#include <stdio.h>

int main(void) {
    char message[512];
    const StatusCode status = Infra_LoadDriver(message, sizeof message);
    printf("status %u %s: %s\n", (unsigned)status, Infra_StatusName(status), message);
    Cleanup_libSpiBridge();
    return 0;
}

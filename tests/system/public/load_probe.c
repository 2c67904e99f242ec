/* Loads the driver the way a host program that must not die would, and prints the status, its
 * name and the loader's message: "status <n> <name>: <message>", then whether the driver is
 * still mapped once the library is cleaned up. The tests run it with library paths that hold no
 * driver, a file that is no library, a driver that lacks an entry point, or the simulated one. */
#include <dlfcn.h>
#include <spibridge.h>
#include <stdio.h>

int main(void) {
    /* Text from before the load, which the load must not leave behind. */
    char message[512] = "left from before the load";
    const StatusCode status = Infra_LoadDriver(message, sizeof message);
    printf("status %u %s: %s\n", (unsigned)status, Infra_StatusName(status), message);
    Cleanup_libSpiBridge();
    void *driver = dlopen("libusbbridge.so", RTLD_NOW | RTLD_NOLOAD);
    printf("driver mapped after the clean-up: %s\n", driver != NULL ? "yes" : "no");
    return 0;
}

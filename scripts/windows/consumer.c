/* A C program of a library user: it takes every exported function from spibridge.dll through
 * the import library, so linking it proves the import library names each one as the DLL
 * exports it, the standard-call self-test on 32-bit Windows included. Run, it calls the
 * self-test, which needs no driver. */
#include <stdio.h>

#include "spibridge.h"

typedef void (*AnyFunction)(void);

int main(void) {
    const AnyFunction functions[] = {
        (AnyFunction)Init_libSpiBridge,  (AnyFunction)Cleanup_libSpiBridge,
        (AnyFunction)Infra_TestFunction, (AnyFunction)SPI_GetNumChannels,
        (AnyFunction)SPI_GetChannelInfo, (AnyFunction)SPI_OpenChannel,
        (AnyFunction)SPI_InitChannel,    (AnyFunction)SPI_CloseChannel,
        (AnyFunction)SPI_ChangeCS,       (AnyFunction)SPI_ToggleCS,
        (AnyFunction)SPI_IsBusy,         (AnyFunction)SPI_Read,
        (AnyFunction)SPI_Write,          (AnyFunction)SPI_ReadWrite,
        (AnyFunction)GPIO_Write,         (AnyFunction)GPIO_Read,
        (AnyFunction)SPI_Transfer,       (AnyFunction)SPI_GetClock,
        (AnyFunction)Infra_LoadDriver,   (AnyFunction)Infra_StatusName,
        (AnyFunction)Infra_GetVersion,
    };
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i) {
        if (functions[i] == NULL) {
            printf("consumer: function %u has no address\n", (unsigned)i);
            return 1;
        }
    }
    static const struct {
        uint32_t value;
        uint32_t expected;
    } cases[] = {{5u, 105u}, {4294967295u, 99u}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint32_t result = 0;
        StatusCode status = Infra_TestFunction(cases[i].value, &result);
        if (status != 0 || result != cases[i].expected) {
            printf("consumer: Infra_TestFunction(%lu) gave status %lu, result %lu\n",
                   (unsigned long)cases[i].value, (unsigned long)status, (unsigned long)result);
            return 1;
        }
    }
    return 0;
}

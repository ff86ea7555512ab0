/* What a failed assertion of the stack does: it is counted, and the stack goes on as it would with
 * assertions compiled out. Input from the network reaches the stack's assertions, and none of them
 * may end the program; tests and fuzzers read the count. */
#include "lwipopts.h"

static unsigned long failed;

void tailnet_lwip_assertion_failed(const char* message) {
    (void)message;
    __atomic_add_fetch(&failed, 1, __ATOMIC_RELAXED);
}

unsigned long tailnet_lwip_failed_assertions(void) {
    return __atomic_load_n(&failed, __ATOMIC_RELAXED);
}

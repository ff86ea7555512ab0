#ifndef TAILCATBRIDGE_H
#define TAILCATBRIDGE_H

/* The tunnel bridge: each handle owns one tailnet client and, once started, one IPv4 loopback
 * listener whose connections are carried to one TCP port of the service's server node.
 * Every function may be called from any thread and blocks until it is done.
 *
 * Error codes: 0 none; 1 NULL or bad address (or NULL key); 2 bad private key; 3 unknown handle;
 * 4 not idle; 5 warm-up dial failed or timed out; 6 loopback listener failed; 7 closed or
 * cancelled while starting; 8 last forwarded connection's dial failed; 9 remote port outside
 * 1...65535.
 * States: 0 idle, 1 starting, 2 running, 3 failed, 4 closed (also for an unknown handle). */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAILCATBRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define TAILCATBRIDGE_EXPORT
#endif

/* A new handle (0 on failure, with the code written through outError when it is not NULL). */
TAILCATBRIDGE_EXPORT uint64_t BRTailcatCreateWithPort(const char* address, const char* privateKey,
                                                      int32_t remotePort, int32_t* outError);
/* As BRTailcatCreateWithPort with remote port 8080. */
TAILCATBRIDGE_EXPORT uint64_t BRTailcatCreate(const char* address, const char* privateKey, int32_t* outError);
/* Brings the tunnel up; the loopback port, or 0 on failure. Blocks up to 25 s for the warm-up dial. */
TAILCATBRIDGE_EXPORT int32_t BRTailcatStart(uint64_t handle, int32_t* outError);
/* Tears the tunnel down and forgets the handle; unknown handles (0 included) are ignored. */
TAILCATBRIDGE_EXPORT void BRTailcatClose(uint64_t handle);
/* The state; outError gets the tunnel's last code, outActive its forwarded connections in flight. */
TAILCATBRIDGE_EXPORT int32_t BRTailcatState(uint64_t handle, int32_t* outError, int32_t* outActive);

/* Texts handed out are allocated with malloc and released with BRTailcatFree. */
TAILCATBRIDGE_EXPORT char* BRTailcatNewPrivateKey(void);
TAILCATBRIDGE_EXPORT char* BRTailcatServerIdentity(const char* address);
TAILCATBRIDGE_EXPORT char* BRTailcatPublicKey(const char* privateKey);
TAILCATBRIDGE_EXPORT void BRTailcatFree(char* text);

#ifdef __cplusplus
}
#endif

#endif

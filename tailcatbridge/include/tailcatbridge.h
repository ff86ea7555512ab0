#ifndef TAILCATBRIDGE_H
#define TAILCATBRIDGE_H

/* The tunnel bridge: each handle owns one tailnet client and, once started, one IPv4 loopback
 * listener whose connections are carried to one TCP port of the service's server node.
 * Every function may be called from any thread and blocks until it is done.
 * Codes and states go through int32_t; their numbers are fixed. */

#include <stdint.h>

/* What a call writes through outError. */
enum BRTailcatError {
    BRTailcatErrorNone = 0,
    BRTailcatErrorBadAddress = 1, /* NULL or bad address (or NULL key) */
    BRTailcatErrorBadKey = 2,     /* bad private key */
    BRTailcatErrorUnknownHandle = 3,
    BRTailcatErrorNotIdle = 4,
    BRTailcatErrorWarmUpFailed = 5,      /* warm-up dial failed or timed out */
    BRTailcatErrorListenerFailed = 6,    /* loopback listener failed */
    BRTailcatErrorCancelled = 7,         /* closed or cancelled while starting */
    BRTailcatErrorForwardDialFailed = 8, /* last forwarded connection's dial failed */
    BRTailcatErrorBadPort = 9            /* remote port outside 1...65535 */
};

/* What BRTailcatState returns. */
enum BRTailcatTunnelState {
    BRTailcatStateIdle = 0,
    BRTailcatStateStarting = 1,
    BRTailcatStateRunning = 2,
    BRTailcatStateFailed = 3,
    BRTailcatStateClosed = 4 /* also for an unknown handle */
};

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

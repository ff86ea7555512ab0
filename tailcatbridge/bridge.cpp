/*
 * Hands tunnels to C callers as opaque 64-bit handles. Create builds a tunnel and stores it in a
 * process-wide table under a number from an atomic counter. Start and State look the handle up
 * under the table lock, and Close takes it out before shutting the tunnel down. Every entry point
 * catches all exceptions and turns them into an error code or a null or zero result. Returned
 * strings are malloc'ed copies that the caller gives back through BRTailcatFree.
 */
#include "tailcatbridge.h"

#include "tunnel.h"

#include "tailnet/address.h"
#include "tailnet/key.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

using tailcatbridge::Tunnel;

namespace {

// The remote port BRTailcatCreate passes when the caller names none.
constexpr std::int32_t kDefaultPort = 8080;

// Lives for the process: detached teardown threads may outlast static destructors.
struct Runtime {
    Runtime() { tailnet::ensureSodium(); }
    std::mutex tableLock;
    std::unordered_map<std::uint64_t, std::shared_ptr<Tunnel>> table;
    std::atomic<std::uint64_t> counter{0};
};

Runtime& runtime() {
    // Created on first use and never deleted. The function-local static makes construction run
    // once, even when several threads call in at once.
    static Runtime* r = new Runtime;
    return *r;
}

// Returns a shared owner, so the tunnel outlives a concurrent Close that erases it from the table.
std::shared_ptr<Tunnel> lookup(std::uint64_t handle) {
    auto& rt = runtime();
    std::lock_guard g(rt.tableLock);
    auto it = rt.table.find(handle);
    return it == rt.table.end() ? nullptr : it->second;
}

// Copies the terminator too, so std::free in BRTailcatFree can release the result; returns null
// when allocation fails.
char* copyOut(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Callers may pass null for any output; writes to it are then skipped.
void put(std::int32_t* out, std::int32_t value) {
    if (out)
        *out = value;
}

} // namespace

extern "C" {

uint64_t BRTailcatCreateWithPort(const char* address, const char* privateKey, int32_t remotePort,
                                 int32_t* outError) {
    try {
        auto& rt = runtime();
        std::int32_t code = BRTailcatErrorNone;
        auto tunnel = tailcatbridge::makeTunnelWithPort(address, privateKey, remotePort, code);
        if (!tunnel) {
            put(outError, code);
            return 0;
        }
        put(outError, BRTailcatErrorNone);
        // fetch_add returns the previous value, so the first handle is 1 and 0, the failure
        // result, never names a tunnel.
        std::uint64_t handle = rt.counter.fetch_add(1) + 1;
        // The lock is taken only after the tunnel is built, so building it never blocks other
        // lookups.
        std::lock_guard g(rt.tableLock);
        rt.table.emplace(handle, std::move(tunnel));
        return handle;
    } catch (...) {
        // Out of memory or threads; the caller sees a failed create.
        put(outError, BRTailcatErrorBadAddress);
        return 0;
    }
}

uint64_t BRTailcatCreate(const char* address, const char* privateKey, int32_t* outError) {
    return BRTailcatCreateWithPort(address, privateKey, kDefaultPort, outError);
}

int32_t BRTailcatStart(uint64_t handle, int32_t* outError) {
    std::shared_ptr<Tunnel> tunnel;
    try {
        tunnel = lookup(handle);
        if (!tunnel) {
            put(outError, BRTailcatErrorUnknownHandle);
            return 0;
        }
        std::int32_t code = BRTailcatErrorNone;
        std::int32_t port = tunnel->start(code);
        put(outError, code);
        // On failure the port is dropped and 0 comes back, with the reason in outError.
        return code == BRTailcatErrorNone ? port : 0;
    } catch (...) {
        // A start that cannot run its threads counts as a listener that could not serve.
        put(outError, BRTailcatErrorListenerFailed);
        return 0;
    }
}

void BRTailcatClose(uint64_t handle) {
    try {
        std::shared_ptr<Tunnel> tunnel;
        {
            auto& rt = runtime();
            std::lock_guard g(rt.tableLock);
            auto it = rt.table.find(handle);
            if (it == rt.table.end())
                return;
            // Moved out under the lock and shut down after it is released. Shutdown never holds
            // the table lock, and callers still holding the tunnel from lookup keep it alive.
            tunnel = std::move(it->second);
            rt.table.erase(it);
        }
        tunnel->shutdown();
    } catch (...) {
        // Nothing to report through this function; the handle is gone from the table either way.
    }
}

int32_t BRTailcatState(uint64_t handle, int32_t* outError, int32_t* outActive) {
    try {
        auto tunnel = lookup(handle);
        if (!tunnel) {
            put(outError, BRTailcatErrorUnknownHandle);
            return BRTailcatStateClosed;
        }
        return tunnel->stateOf(outError, outActive);
    } catch (...) {
        put(outError, BRTailcatErrorUnknownHandle);
        return BRTailcatStateClosed;
    }
}

char* BRTailcatNewPrivateKey(void) {
    try {
        // Called only for its constructor, which prepares sodium before a key is generated.
        runtime();
        return copyOut(tailnet::printPrivateKey(tailnet::generatePrivateKey()));
    } catch (...) {
        return nullptr;
    }
}

char* BRTailcatServerIdentity(const char* address) {
    try {
        // Null and overlong input return null before trimming and parsing.
        if (!address || std::strlen(address) > tailcatbridge::kMaxAddress)
            return nullptr;
        auto parsed = tailnet::parseTunnelAddress(tailcatbridge::trimmed(address));
        // A server key of small order is refused like an address that does not parse.
        if (!parsed || tailnet::hasSmallOrder(parsed->serverNode))
            return nullptr;
        return copyOut(tailnet::printNodeKey(parsed->serverNode));
    } catch (...) {
        return nullptr;
    }
}

char* BRTailcatPublicKey(const char* privateKey) {
    try {
        if (!privateKey)
            return nullptr;
        runtime();
        auto key = tailnet::parsePrivateKey(privateKey);
        if (!key || tailnet::isZero(*key))
            return nullptr;
        return copyOut(tailnet::printNodeKey(tailnet::publicKeyOf(*key)));
    } catch (...) {
        return nullptr;
    }
}

// Takes only strings returned by these functions; null is allowed, as std::free accepts it.
void BRTailcatFree(char* text) {
    std::free(text);
}

} // extern "C"

#pragma once

#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>

namespace tavori {

// Thrown where a cancelled operation stops (sleeps, explicit checks).
struct Cancelled : std::exception {
    const char* what() const noexcept override { return "cancelled"; }
};

// Cooperative cancellation shared by every cancellable call: a flag, child tokens that follow
// their parent, and callbacks that run once on cancel. Copies share one state; thread-safe.
// Callbacks run on the cancelling thread, so they should only post or abort, never resume work.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool isCancelled() const;
    void throwIfCancelled() const;

    // A token cancelled with this one, and cancellable on its own.
    CancelToken child() const;

    // Runs `callback` once when cancelled (at once if already so) while the registration lives.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&&) noexcept = default;
        ~Registration();
        void reset();

    private:
        friend class CancelToken;
        std::weak_ptr<struct CancelState> state_;
        quint64 id_ = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

private:
    std::shared_ptr<struct CancelState> state_;
};

// True for every way a cancelled call ends: `Cancelled` and a transport error with the cancelled code.
bool isCancellation(const std::exception_ptr& error);

} // namespace tavori

#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace brindle::network {

// Paces a return to a better route and backs off routes that failed. No clock of its own:
// every call takes the current uptime in seconds.
class RouteRecoveryPolicy {
public:
    RouteRecoveryPolicy() = default;

    void didActivate(double now);
    void didPromote(const QString& key, double now);
    // Records one check of the route; true when it may be promoted now.
    bool observe(const QString& key, bool succeeded, double now);
    void resetObservations();
    void preparationFailed(const QString& key, double now);
    void activeRouteFailed(const QString& key, double now);

    // For tests and callers that show why a route waits.
    double promotionAllowedAt() const { return promotionAllowedAt_; }
    double blockedUntil(const QString& key) const { return samples_.value(key).blockedUntil; }
    int successCount(const QString& key) const { return samples_.value(key).count; }
    int failureLevel(const QString& key) const { return samples_.value(key).failures; }

private:
    struct Sample {
        int count = 0;
        std::optional<double> firstSuccess;
        std::optional<double> lastSuccess;
        double blockedUntil = 0;
        int failures = 0;
        std::optional<double> lastFailure;
    };
    QHash<QString, Sample> samples_;
    double promotionAllowedAt_ = 0;
};

} // namespace brindle::network

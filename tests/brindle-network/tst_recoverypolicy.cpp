// The promotion streak and the failure back-off, driven with explicit times.
#include <brindle/network/routerecoverypolicy.h>

#include <QTest>

using namespace brindle::network;

// One step of a script: a successful or failed check, a recorded failure, or an activation.
struct Step {
    // The success and failedCheck steps both go to observe, with true or false as the check's
    // outcome. The failure step goes to preparationFailed for the test's key, and activate goes to
    // didActivate, which takes no key.
    enum Op { success, failedCheck, failure, activate } op;
    // Seconds on the policy's own timeline. Every time is passed in explicitly, so no clock runs
    // and each row gives the same result every run.
    double at;
    bool expected = false; // the result of observe, for checks
};
// Lets QTest::addColumn and QFETCH carry a QList<Step> through QVariant.
Q_DECLARE_METATYPE(QList<Step>)

class RecoveryPolicyTest : public QObject {
    Q_OBJECT
    const QString key = QStringLiteral("http://192.168.1.10:1987");

private slots:
    // Taken together, the rows show the rule. A promotion needs at least six counted successes
    // spanning at least 30 s, and a success counts only 4.5 s or more after the last counted one.
    // In the 4.47 s row the counted ones are 0, 8.9375, 17.875, 26.8125, 35.75 and 44.6875: six of
    // them, and the last returns true.
    void observations_data() {
        QTest::addColumn<QList<Step>>("steps");
        using S = Step;
        // At 25 s six are counted but they span only 25 s. The seventh, at 30 s, brings the span
        // to 30 s.
        QTest::newRow("six successes over 25 s are not enough, a seventh at 30 s is")
            << QList<S>{{S::success, 0},  {S::success, 5},  {S::success, 10},      {S::success, 15},
                        {S::success, 20}, {S::success, 25}, {S::success, 30, true}};
        // The expected value is written out although it is already the default.
        QTest::newRow("fresh policy: first success is false") << QList<S>{{S::success, 0, false}};
        QTest::newRow("successes closer than 4.5 s are not counted")
            << QList<S>{{S::success, 0},    {S::success, 3},    {S::success, 4.5},
                        {S::success, 9},    {S::success, 13.5}, {S::success, 18},
                        {S::success, 22.5}, {S::success, 27},   {S::success, 31.5, true}};
        QTest::newRow("successes exactly 4.5 s apart all count")
            << QList<S>{{S::success, 0},  {S::success, 4.5},  {S::success, 9},  {S::success, 13.5},
                        {S::success, 18}, {S::success, 22.5}, {S::success, 27}, {S::success, 31.5, true}};
        // 4.46875 s is exact in binary, so every gap is that and nothing else.
        QTest::newRow("successes 4.47 s apart: only every second one counts") << QList<S>{
            {S::success, 0},      {S::success, 4.46875},  {S::success, 8.9375},       {S::success, 13.40625},
            {S::success, 17.875}, {S::success, 22.34375}, {S::success, 26.8125},      {S::success, 31.28125},
            {S::success, 35.75},  {S::success, 40.21875}, {S::success, 44.6875, true}};
        QTest::newRow("six counted over 29.5 s are not enough")
            << QList<S>{{S::success, 0},  {S::success, 5},    {S::success, 10},        {S::success, 15},
                        {S::success, 20}, {S::success, 29.5}, {S::success, 34.5, true}};
        // A gap of exactly 12 s is not a restart, so at 42 s six counted successes span 42 s.
        QTest::newRow("gap of exactly 12 s keeps the streak")
            << QList<S>{{S::success, 0},  {S::success, 12}, {S::success, 24},
                        {S::success, 30}, {S::success, 36}, {S::success, 42, true}};
        // The success at 12.001 s starts the new streak. By 37 s six are counted over only 24.999
        // s; 43 s brings seven over 30.999 s.
        QTest::newRow("gap over 12 s restarts the streak")
            << QList<S>{{S::success, 0},  {S::success, 12.001}, {S::success, 17}, {S::success, 22},
                        {S::success, 27}, {S::success, 32},     {S::success, 37}, {S::success, 43, true}};
        // After the failed check, 36 s starts a fresh streak. 66 s comes 30 s later, a gap over 12
        // s, so it restarts the streak again and returns false.
        QTest::newRow("failed check clears the streak")
            << QList<S>{{S::success, 0},      {S::success, 6},  {S::success, 12},
                        {S::success, 18},     {S::success, 24}, {S::success, 30, true},
                        {S::failedCheck, 31}, {S::success, 36}, {S::success, 66}};
        // Counting from 36 s, the success at 61 s makes six counted over only 25 s. At 66 s seven
        // span exactly 30 s.
        QTest::newRow("a failed check also restarts the streak's 30 s span")
            << QList<S>{{S::success, 0},  {S::success, 6},        {S::success, 12},     {S::success, 18},
                        {S::success, 24}, {S::success, 30, true}, {S::failedCheck, 31}, {S::success, 36},
                        {S::success, 41}, {S::success, 46},       {S::success, 51},     {S::success, 56},
                        {S::success, 61}, {S::success, 66, true}};
        // The streak would be enough from 130 s on. Every check still stays false until 160 s, 60
        // s after the activation at 100 s.
        QTest::newRow("activation holds promotion for 60 s")
            << QList<S>{{S::activate, 100}, {S::success, 100},   {S::success, 105},      {S::success, 110},
                        {S::success, 115},  {S::success, 120},   {S::success, 125},      {S::success, 130},
                        {S::success, 135},  {S::success, 140},   {S::success, 145},      {S::success, 150},
                        {S::success, 155},  {S::success, 159.9}, {S::success, 160, true}};
        // The activation at 21 s holds promotion until 81 s, so 80.5 s is still false however long
        // the streak is.
        QTest::newRow("an activation clears the streak") << QList<S>{
            {S::success, 0},  {S::success, 5},   {S::success, 10},          {S::success, 15},
            {S::success, 20}, {S::activate, 21}, {S::success, 25},          {S::success, 30},
            {S::success, 35}, {S::success, 40},  {S::success, 45},          {S::success, 50},
            {S::success, 55}, {S::success, 60},  {S::success, 65},          {S::success, 70},
            {S::success, 75}, {S::success, 80},  {S::success, 80.5, false}, {S::success, 81, true}};
        // Spaced so that no gap restarts the streak: only the activation can clear the count.
        QTest::newRow("an activation clears the count as well") << QList<S>{
            {S::success, 0},   {S::success, 5},  {S::success, 10},        {S::success, 15}, {S::success, 20},
            {S::activate, 21}, {S::success, 32}, {S::success, 44},        {S::success, 56}, {S::success, 68},
            {S::success, 80},  {S::success, 81}, {S::success, 84.5, true}};
        // The streak after a failure would allow a promotion at 30 s; only the block holds it off.
        QTest::newRow("a recorded failure blocks the route for 60 s") << QList<S>{
            {S::failure, 0},  {S::success, 0},  {S::success, 5},  {S::success, 10},   {S::success, 15},
            {S::success, 20}, {S::success, 25}, {S::success, 30}, {S::success, 35},   {S::success, 40},
            {S::success, 45}, {S::success, 50}, {S::success, 55}, {S::success, 59.9}, {S::success, 60, true}};
        // The failures at 0 s and 10 s block the route until 10 + 120 = 130 s. The streak from 80
        // s would otherwise allow a promotion at 110 s.
        QTest::newRow("a second failure within 300 s blocks for 120 s")
            << QList<S>{{S::failure, 0},     {S::failure, 10},       {S::success, 80},  {S::success, 85},
                        {S::success, 90},    {S::success, 95},       {S::success, 100}, {S::success, 105},
                        {S::success, 110},   {S::success, 115},      {S::success, 120}, {S::success, 125},
                        {S::success, 129.9}, {S::success, 130, true}};
    }
    // Each check's result is compared with step.expected, which defaults to false. So every
    // unmarked check in a row asserts that observe refused the promotion.
    void observations() {
        QFETCH(QList<Step>, steps);
        RouteRecoveryPolicy policy;
        for (const Step& step : steps) {
            switch (step.op) {
            case Step::success:
            case Step::failedCheck: {
                // A failedCheck step reaches observe with false as its outcome, and its result is
                // compared like any other check's.
                const bool result = policy.observe(key, step.op == Step::success, step.at);
                if (result != step.expected)
                    QFAIL(qPrintable(QStringLiteral("observe at %1 gave %2").arg(step.at).arg(result)));
                break;
            }
            case Step::failure:
                policy.preparationFailed(key, step.at);
                break;
            case Step::activate:
                policy.didActivate(step.at);
                break;
            }
        }
    }

    // Six successes 5 s apart are all counted. One failed check returns false and drops
    // successCount to zero.
    void failedCheckResetsCount() {
        RouteRecoveryPolicy policy;
        for (int i = 0; i < 6; ++i)
            policy.observe(key, true, i * 5.0);
        QCOMPARE(policy.successCount(key), 6);
        QVERIFY(!policy.observe(key, false, 31));
        QCOMPARE(policy.successCount(key), 0);
    }

    // Each row pairs every failure time with the blockedUntil expected right after that failure.
    void backoff_data() {
        QTest::addColumn<QList<double>>("failures");
        QTest::addColumn<QList<double>>("blockedUntil");
        // The block doubles from 60 s and stops at 300 s: 0 + 60, 10 + 120, 20 + 240, 30 + 300, 40
        // + 300.
        QTest::newRow("doubling up to the cap")
            << QList<double>{0, 10, 20, 30, 40} << QList<double>{60, 130, 260, 330, 340};
        // The failure at 400 s comes 360 s after the one at 40 s, so the level starts over and the
        // block ends at 400 + 60 = 460.
        QTest::newRow("a failure 300 s after the previous starts again at level 1")
            << QList<double>{0, 10, 20, 30, 40, 400} << QList<double>{60, 130, 260, 330, 340, 460};
        QTest::newRow("exactly 300 s later starts again at level 1")
            << QList<double>{0, 300} << QList<double>{60, 360};
        // A gap of 299 s keeps the level rising: the second failure blocks for 120 s, until 419.
        QTest::newRow("299 s later still raises the level")
            << QList<double>{0, 299} << QList<double>{60, 419};
    }
    // Failures alternate by index between activeRouteFailed and preparationFailed. Each row
    // therefore also shows that both kinds raise one shared level.
    void backoff() {
        QFETCH(QList<double>, failures);
        QFETCH(QList<double>, blockedUntil);
        RouteRecoveryPolicy policy;
        for (qsizetype i = 0; i < failures.size(); ++i) {
            if (i % 2)
                policy.activeRouteFailed(key, failures[i]);
            else
                policy.preparationFailed(key, failures[i]);
            QCOMPARE(policy.blockedUntil(key), blockedUntil[i]);
        }
    }

    // Neither a failed check nor resetObservations clears the key's block or level. didPromote for
    // a different key at 2 s holds every promotion until 62 s, as an activation does.
    void blocksAndLevelsSurviveResetAndFailedChecks() {
        RouteRecoveryPolicy policy;
        policy.preparationFailed(key, 0);
        policy.observe(key, false, 1);
        policy.resetObservations();
        policy.didPromote(QStringLiteral("other"), 2);
        QCOMPARE(policy.blockedUntil(key), 60.0);
        QCOMPARE(policy.failureLevel(key), 1);
        QCOMPARE(policy.promotionAllowedAt(), 62.0);
        // A key the policy has never seen reports a block of 0.
        QVERIFY(policy.blockedUntil(QStringLiteral("unseen")) == 0);
    }
};

QTEST_GUILESS_MAIN(RecoveryPolicyTest)
#include "tst_recoverypolicy.moc"

#pragma once

// The NAS simulator as a child process of a test: started on ephemeral ports, driven
// through its control channel.

#include "childlifetime.h"

#include "platform/httpsession.h"
#include "platform/waitfor.h"

#include "platform/strictjson.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <cstdio>

class NasSim {
public:
    explicit NasSim(QStringList arguments = {}) {
        process_.setProgram(QStringLiteral(TAVORI_NAS_SIM));
        process_.setArguments(QStringList{QStringLiteral("--no-rtsp")} + arguments);
        // Its messages are passed on, not its descriptor: a child that outlived the test would
        // otherwise hold the test runner's pipe open.
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process_, &QProcess::readyReadStandardError, &process_, [this] { relayErrors(); });
        tavori::nassim::bindToTest(process_);
        process_.start();
        if (!process_.waitForStarted(10000))
            return;
        QByteArray line;
        while (!line.endsWith('\n') && process_.waitForReadyRead(10000))
            line += process_.readLine();
        static const QRegularExpression ready(
            QStringLiteral("api=(\\d+) alt=(\\d+) rtsp=(\\d+) control=(\\d+) token=(\\S+) base=(\\S+)"));
        const auto match = ready.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            return;
        api = match.captured(1).toUShort();
        alt = match.captured(2).toUShort();
        control_ = match.captured(4).toUShort();
        token_ = match.captured(5).toUtf8();
        base = match.captured(6) == QLatin1String("/") ? QString() : match.captured(6);
    }
    ~NasSim() {
        tavori::nassim::endProcessGroup(process_);
        relayErrors();
    }
    NasSim(const NasSim&) = delete;
    NasSim& operator=(const NasSim&) = delete;

    bool running() const { return api != 0; }
    qint64 processId() const { return process_.processId(); }
    QString apiURL() const { return QStringLiteral("http://127.0.0.1:%1%2").arg(api).arg(base); }

    // One call of the control channel; the answer's JSON object.
    QJsonObject call(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
        tavori::HttpRequest request;
        request.method = method;
        request.url = QStringLiteral("http://127.0.0.1:%1%2").arg(control_).arg(path).toUtf8();
        request.headers.append(qMakePair(QByteArray("X-Control-Token"), token_));
        if (!body.isEmpty()) {
            request.body = tavori::json::compact(body);
            request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        }
        const auto response = tavori::waitFor(session_.send(request));
        if (response.status != 200)
            qWarning("control %s %s: %d %s", method.constData(), qPrintable(path), response.status,
                     response.body.constData());
        return tavori::json::parseObject(response.body);
    }

    void fault(const QJsonObject& fault) { call("POST", QStringLiteral("/faults"), fault); }
    // The catalog with its private parts (source addresses).
    QJsonObject state() { return call("GET", QStringLiteral("/state")); }
    void setCamera(const QString& id, const QJsonObject& fields) {
        call("PUT", QStringLiteral("/cameras/") + id, fields);
    }
    QJsonArray log() { return call("GET", QStringLiteral("/log")).value("requests").toArray(); }
    void clearLog() { call("DELETE", QStringLiteral("/log")); }

    // The value of a header in a logged request; empty when absent, "-" when not sent at all.
    static QString header(const QJsonObject& request, const QString& name) {
        for (const auto& pair : request.value("headers").toArray()) {
            const QJsonArray h = pair.toArray();
            if (h.at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
                return h.at(1).toString();
        }
        return QStringLiteral("-");
    }

    // Waits (on the event loop, real time) until the simulator has seen `count` requests.
    bool waitForRequests(int count) {
        for (int i = 0; i < 200; ++i) {
            if (log().size() >= count)
                return true;
            QTest::qWait(10);
        }
        return false;
    }

    quint16 api = 0;
    quint16 alt = 0;
    QString base;

private:
    void relayErrors() {
        const QByteArray text = process_.readAllStandardError();
        if (!text.isEmpty())
            fputs(text.constData(), stderr);
    }

    QProcess process_;
    quint16 control_ = 0;
    QByteArray token_;
    tavori::HttpSession session_;
};

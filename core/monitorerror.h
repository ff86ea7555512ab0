#pragma once

#include <QString>

#include <exception>

namespace tavori {

// The camera library's one error type; each case carries or yields the text the user sees.
class MonitorError : public std::exception {
public:
    enum class Case {
        validation,
        credential,
        httpStatus,
        missingServer,
        referencedServer,
        invalidSavedData,
        unsupportedDataVersion,
        authenticationRequired,
        invalidResponse,
    };

    static MonitorError validation(QString message) {
        return MonitorError(Case::validation, std::move(message));
    }
    // `status` is the credential store's status code in decimal; it is never shown.
    static MonitorError credential(QString status) {
        return MonitorError(Case::credential, std::move(status));
    }
    static MonitorError httpStatus(int status) { return MonitorError(Case::httpStatus, {}, status); }
    static MonitorError missingServer() { return MonitorError(Case::missingServer); }
    static MonitorError referencedServer() { return MonitorError(Case::referencedServer); }
    static MonitorError invalidSavedData() { return MonitorError(Case::invalidSavedData); }
    static MonitorError unsupportedDataVersion() { return MonitorError(Case::unsupportedDataVersion); }
    static MonitorError authenticationRequired() { return MonitorError(Case::authenticationRequired); }
    static MonitorError invalidResponse() { return MonitorError(Case::invalidResponse); }

    Case errorCase() const { return case_; }
    // The validation message or the credential status text.
    const QString& text() const { return text_; }
    int status() const { return status_; }

    QString errorDescription() const;
    const char* what() const noexcept override { return "monitor error"; }

    friend bool operator==(const MonitorError& a, const MonitorError& b) {
        return a.case_ == b.case_ && a.text_ == b.text_ && a.status_ == b.status_;
    }

private:
    explicit MonitorError(Case c, QString text = {}, int status = 0)
        : case_(c), text_(std::move(text)), status_(status) {}
    Case case_;
    QString text_;
    int status_;
};

// The text a screen shows for any failure of the library: `MonitorError`, transport
// (`UrlError`), JSON decoding (`DecodingError`), cancellation.
QString localizedDescription(const std::exception_ptr& error);

} // namespace tavori

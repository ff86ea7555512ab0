/*
 * Turns a UrlError code into its fixed user text, and maps Qt socket errors onto those codes.
 * localizedDescription switches over the code and returns one string per case. fromSocket folds
 * several socket errors into a single code each and leaves every other error as unknown.
 */
#include "platform/urlerror.h"

namespace tavori {

QString UrlError::localizedDescription() const {
    switch (code) {
    case Code::cancelled:
        return QStringLiteral("已取消");
    case Code::badURL:
        return QStringLiteral("URL 无效。");
    case Code::timedOut:
        return QStringLiteral("请求超时。");
    case Code::unsupportedURL:
        return QStringLiteral("不支持的 URL");
    case Code::cannotFindHost:
        return QStringLiteral("未能找到使用指定主机名的服务器。");
    case Code::cannotConnectToHost:
        return QStringLiteral("未能连接到服务器。");
    case Code::networkConnectionLost:
        return QStringLiteral("网络连接已中断。");
    case Code::dnsLookupFailed:
        return QStringLiteral("DNS 查询失败。");
    case Code::httpTooManyRedirects:
        return QStringLiteral("重定向过多");
    case Code::resourceUnavailable:
        return QStringLiteral("资源不可用");
    case Code::notConnectedToInternet:
        return QStringLiteral("似乎已断开与互联网的连接。");
    case Code::badServerResponse:
        return QStringLiteral("服务器响应无效。");
    case Code::secureConnectionFailed:
        return QStringLiteral("发生了SSL错误，无法建立与该服务器的安全连接。");
    case Code::serverCertificateUntrusted:
        return QStringLiteral("此服务器的证书无效。");
    case Code::dataLengthExceedsMaximum:
        return QStringLiteral("数据长度超过上限。");
    // unknown breaks out of the switch rather than returning, so it shares the fallback text after
    // the switch with any value that matches no case.
    case Code::unknown:
        break;
    }
    return QStringLiteral("发生了未知错误。");
}

UrlError::Code UrlError::fromSocket(QAbstractSocket::SocketError error) {
    using E = QAbstractSocket::SocketError;
    // Several socket errors collapse onto one code: a refused connection, an unreachable network
    // and denied socket access all read as cannot-connect, and the three TLS errors read as a
    // failed secure connection.
    switch (error) {
    case E::SocketTimeoutError:
        return Code::timedOut;
    case E::HostNotFoundError:
        return Code::cannotFindHost;
    case E::ConnectionRefusedError:
    case E::NetworkError: // EHOSTUNREACH, ENETUNREACH and the like
    case E::SocketAccessError:
        return Code::cannotConnectToHost;
    case E::RemoteHostClosedError:
    case E::TemporaryError:
        return Code::networkConnectionLost;
    case E::SslHandshakeFailedError:
    case E::SslInternalError:
    case E::SslInvalidUserDataError:
        return Code::secureConnectionFailed;
    // Any socket error not listed here, proxy errors included, becomes unknown and shows the
    // generic fallback text.
    default:
        return Code::unknown;
    }
}

} // namespace tavori

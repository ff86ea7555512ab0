/*
 * Turns library failures into the text a user sees. errorDescription picks the message for each
 * MonitorError case, and localizedDescription rethrows a captured exception so it can dispatch on
 * the exception's type.
 */
#include "core/monitorerror.h"

#include "platform/canceltoken.h"
#include "platform/strictjson.h"
#include "platform/urlerror.h"

namespace tavori {

QString MonitorError::errorDescription() const {
    switch (case_) {
    case Case::validation:
        // Only the validation case shows its stored text. For a credential error, text_ holds the
        // store's status code, which stays unshown.
        return text_;
    case Case::credential:
        return QStringLiteral("无法访问安全保存的密码，请重新输入后重试。");
    case Case::httpStatus:
        // For example, status 502 gives the message with "HTTP 502" inside it.
        return QStringLiteral("服务器返回 HTTP ") + QString::number(status_) +
               QStringLiteral("，请检查地址和服务状态。");
    case Case::missingServer:
        return QStringLiteral("请选择可用的 go2rtc 服务器。");
    case Case::referencedServer:
        return QStringLiteral("仍有视频源使用此服务器，请先修改或移除这些视频源。");
    case Case::invalidSavedData:
        return QStringLiteral("本地视频源配置无法读取，原数据已保留。");
    case Case::unsupportedDataVersion:
        return QStringLiteral("本地配置由较新版本创建，请更新 App 后重试。");
    case Case::authenticationRequired:
        return QStringLiteral("服务器拒绝了账号或密码，请检查登录信息。");
    case Case::invalidResponse:
        return QStringLiteral("服务器响应格式不正确，请检查管理 API 地址。");
    }
    // This line is reached only for a value outside the enum's listed cases.
    return {};
}

QString localizedDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MonitorError& e) {
        return e.errorDescription();
    } catch (const UrlError& e) {
        return e.localizedDescription();
    } catch (const DecodingError& e) {
        return e.localizedDescription();
    } catch (const Cancelled&) {
        // Cancellation and any unrecognised exception borrow the transport error's texts, so every
        // failure maps to a known message.
        return UrlError(UrlError::Code::cancelled).localizedDescription();
    } catch (...) {
        return UrlError(UrlError::Code::unknown).localizedDescription();
    }
}

} // namespace tavori

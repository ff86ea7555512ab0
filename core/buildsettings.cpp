/*
 * Turns the build-time macros for the app ID, default NAS host and keychain service into QStrings.
 */
#include "core/buildsettings.h"

namespace tavori::build {

QString appID() {
    return QStringLiteral(TAVORI_APP_ID);
}
QString defaultNasHost() {
    return QStringLiteral(TAVORI_DEFAULT_NAS_HOST);
}
QString keychainService() {
    return QStringLiteral(TAVORI_KEYCHAIN_SERVICE);
}

} // namespace tavori::build

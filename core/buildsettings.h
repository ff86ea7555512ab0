#pragma once

#include <QString>

namespace tavori::build {

// Settings chosen when the system is built (CMake cache variables).
QString appID();
QString defaultNasHost();
QString keychainService();

} // namespace tavori::build

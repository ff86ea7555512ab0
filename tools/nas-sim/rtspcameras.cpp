#include "rtspcameras.h"

namespace tavori::nassim {

struct RtspCameras::Impl {};

RtspCameras::RtspCameras(quint16, QSize, QSize, int) : impl_(std::make_unique<Impl>()) {}
RtspCameras::~RtspCameras() = default;
void RtspCameras::start() {}
quint16 RtspCameras::port() const {
    return 0;
}
void RtspCameras::setCredentials(bool, const QString&, const QString&) {}
void RtspCameras::setMounts(const QList<Mount>&) {}
bool RtspCameras::control(const QString&, Action) {
    return false;
}
void RtspCameras::resumeAll() {}
QJsonArray RtspCameras::status() const {
    return {};
}

} // namespace tavori::nassim

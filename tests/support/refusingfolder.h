#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

#include "skiporfail.h"

namespace tavori::testing {

// A folder on a small file system of the test's own that can be filled up or made read-only:
// a tmpfs mounted over the folder in a private mount namespace, so no other process sees it.
// The namespace belongs to the thread that mounts (the test's main thread, where the settings
// files are written); it lasts for the rest of the process, which is harmless.
class RefusingFolder {
public:
    static constexpr const char* sizeOption = "size=64k";

    // Empty on success, else what failed (not root, no namespaces).
    QString mount(const QString& folder) {
        folder_ = QDir(folder).absolutePath();
        QDir().mkpath(folder_);
        if (!enteredPrivateMounts()) {
            if (::unshare(CLONE_NEWNS) != 0)
                return failure("unshare(CLONE_NEWNS)");
            // Mounts made here must not reach the namespace the test came from.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return failure("making / private");
            enteredPrivateMounts() = true;
        }
        if (::mount("tmpfs", path(), "tmpfs", MS_NOSUID | MS_NODEV, sizeOption) != 0)
            return failure("mounting a tmpfs");
        mounted_ = true;
        return {};
    }

    ~RefusingFolder() {
        if (mounted_)
            ::umount2(path(), MNT_DETACH);
    }

    // Takes every free byte with a file of its own.
    bool fill() {
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        // The file's own size reads 0 while its last block waits unwritten.
        return QFileInfo(fillerPath()).size() > 0;
    }
    bool free() { return QFile::remove(fillerPath()); }

    bool setReadOnly(bool on) {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
        return ::mount("tmpfs", path(), "tmpfs", flags, sizeOption) == 0;
    }

    // Refuses writes (or takes them again) in the way a test row names: "full" or "read-only".
    bool refuse(const QString& how, bool on = true) {
        if (how == QLatin1String("full"))
            return on ? fill() : free();
        return setReadOnly(on);
    }

private:
    static bool& enteredPrivateMounts() {
        static bool entered = false;
        return entered;
    }
    QString failure(const char* step) const {
        return QStringLiteral("%1: %2").arg(QLatin1String(step),
                                            QString::fromLocal8Bit(std::strerror(errno)));
    }
    const char* path() {
        encoded_ = QFile::encodeName(folder_);
        return encoded_.constData();
    }
    QString fillerPath() const { return folder_ + QStringLiteral("/.filler"); }

    QString folder_;
    QByteArray encoded_;
    bool mounted_ = false;
};

} // namespace tavori::testing

// A refusing folder mounted over the settings folder; where that can't be done the test skips
// (and fails in CI).
#define TAVORI_REFUSING_SETTINGS_FOLDER(folder)                                                              \
    tavori::testing::RefusingFolder folder;                                                                  \
    if (const QString mountError =                                                                           \
            folder.mount(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));           \
        !mountError.isEmpty())                                                                               \
    TAVORI_SKIP_OR_FAIL(qPrintable(QStringLiteral("no file system of the test's own: ") + mountError))

#pragma once

#include "app/serverlistmodel.h"
#include "app/singlecameramodel.h"
#include "app/wallcellmodel.h"

#include "app/scenephase.h"

#include "core/monitorrecords.h"
#include "core/walllayout.h"
#include "platform/clock.h"

#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace tavori {

class CameraPlayback;
class LoginRequirement;
class MonitorCoordinator;
class MonitorNetwork;
class MonitorPresentation;
class MonitorStore;

// The camera wall's state and rules: group filter, pages of six, focus, the single-camera
// screen, wall full screen after 30 s without touch, and which cameras the players serve.
class MonitorScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList groups READ groups NOTIFY camerasChanged)
    Q_PROPERTY(QString group READ group NOTIFY groupChanged)
    Q_PROPERTY(int page READ page NOTIFY pageChanged)
    Q_PROPERTY(int pageCount READ pageCount NOTIFY pageChanged)
    Q_PROPERTY(QString pagerText READ pagerText NOTIFY pageChanged)
    Q_PROPERTY(bool canGoPrevious READ canGoPrevious NOTIFY pageChanged)
    Q_PROPERTY(bool canGoNext READ canGoNext NOTIFY pageChanged)
    // The visible cameras; in the focus layout split into the focused one and the strip.
    Q_PROPERTY(tavori::WallCellModel* cells READ cells CONSTANT)
    Q_PROPERTY(tavori::WallCellFilter* focusedCells READ focusedCells CONSTANT)
    Q_PROPERTY(tavori::WallCellFilter* stripCells READ stripCells CONSTANT)
    Q_PROPERTY(int visibleCount READ visibleCount NOTIFY visibleCountChanged)
    Q_PROPERTY(bool focusLayout READ focusLayout NOTIFY focusedIndexChanged)
    Q_PROPERTY(int focusedIndex READ focusedIndex NOTIFY focusedIndexChanged)
    // The area the wall's rules measure, and the layout they give for it.
    Q_PROPERTY(QSizeF wallSize READ wallSize WRITE setWallSize NOTIFY wallSizeChanged)
    Q_PROPERTY(bool landscape READ landscape NOTIFY layoutChanged)
    Q_PROPERTY(int gridColumnCount READ gridColumnCount NOTIFY layoutChanged)
    Q_PROPERTY(int gridRowCount READ gridRowCount NOTIFY layoutChanged)
    Q_PROPERTY(double spacing READ spacing NOTIFY layoutChanged)
    Q_PROPERTY(double stripExtent READ stripExtent NOTIFY layoutChanged)
    Q_PROPERTY(QVariantMap margins READ margins NOTIFY layoutChanged)
    Q_PROPERTY(QString summary READ summary NOTIFY summaryChanged)
    Q_PROPERTY(int quality READ qualityIndex WRITE setQualityIndex NOTIFY qualityChanged)
    Q_PROPERTY(bool needsLogin READ needsLogin NOTIFY needsLoginChanged)
    Q_PROPERTY(bool idleAllowed READ idleAllowed NOTIFY idleAllowedChanged)
    Q_PROPERTY(bool isFullscreen READ isFullscreen NOTIFY isFullscreenChanged)
    Q_PROPERTY(bool showingServers READ showingServers NOTIFY showingServersChanged)
    Q_PROPERTY(bool showingGroups READ showingGroups NOTIFY showingGroupsChanged)
    Q_PROPERTY(tavori::ServerListModel* serverList READ serverList NOTIFY showingServersChanged)
    Q_PROPERTY(tavori::SingleCameraModel* single READ single NOTIFY singleChanged)
    Q_PROPERTY(QString networkStatus READ networkStatus NOTIFY networkChanged)
    Q_PROPERTY(bool networkEnabled READ networkEnabled NOTIFY networkChanged)
    Q_PROPERTY(QString requestID READ requestID NOTIFY requestIDChanged)

public:
    MonitorScreenModel(MonitorStore& store, MonitorCoordinator& coordinator, MonitorNetwork& network,
                       std::shared_ptr<Clock> clock, QObject* parent = nullptr);
    ~MonitorScreenModel() override;

    static constexpr double idleTick = 0.5;

    QStringList groups() const { return groups_; }
    QString group() const { return group_; }
    int page() const { return page_; }
    int pageCount() const;
    QString pagerText() const;
    bool canGoPrevious() const;
    bool canGoNext() const;
    const QList<CameraSource>& filtered() const { return filtered_; }
    const QList<CameraSource>& visible() const { return visible_; }
    WallCellModel* cells() const { return cells_; }
    WallCellFilter* focusedCells() const { return focusedCells_; }
    WallCellFilter* stripCells() const { return stripCells_; }
    int visibleCount() const { return cells_->rowCount(); }
    bool focusLayout() const { return focusedIndex_ >= 0; }
    int focusedIndex() const { return focusedIndex_; }
    QString summary() const;
    StreamQuality quality() const { return quality_; }
    int qualityIndex() const { return quality_ == StreamQuality::fluid ? 0 : 1; }
    void setQualityIndex(int index);
    bool needsLogin() const;
    bool idleAllowed() const { return idleAllowed_; }
    bool isFullscreen() const;
    bool showingServers() const { return serverList_ != nullptr; }
    bool showingGroups() const { return showingGroups_; }
    ServerListModel* serverList() const { return serverList_; }
    SingleCameraModel* single() const { return single_; }
    QString networkStatus() const;
    bool networkEnabled() const;
    QString requestID() const;
    std::optional<QUuid> focusedID() const { return focusedID_; }
    std::optional<QUuid> fullscreenCameraID() const;
    MonitorPresentation& presentation() { return *presentation_; }

    // Inputs from the root view.
    void setScenePhase(ScenePhase phase);
    // The wall is on screen (its tab is shown).
    void setShown(bool shown);

    // Actions of the wall and its tiles; identifiers are camera UUID texts.
    Q_INVOKABLE void chooseGroup(const QString& group);
    Q_INVOKABLE void toggleFocus(const QString& cameraID);
    Q_INVOKABLE void resetLayout();
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void enterFullscreen();
    Q_INVOKABLE void exitFullscreen();
    Q_INVOKABLE void openSingle(const QString& cameraID);
    Q_INVOKABLE void closeSingle();
    Q_INVOKABLE void toggleStream(const QString& cameraID);
    Q_INVOKABLE void toggleMute(const QString& cameraID);
    Q_INVOKABLE void reconnectAll();
    Q_INVOKABLE void showServers();
    Q_INVOKABLE void hideServers();
    Q_INVOKABLE void showGroups();
    Q_INVOKABLE void hideGroups();
    Q_INVOKABLE void touch(bool touching);
    // A server sheet saved or removed a password: the login hint reads the keychain again.
    void passwordWritten();

    QSizeF wallSize() const { return wallSize_; }
    void setWallSize(const QSizeF& size);
    bool landscape() const { return layout_.landscape; }
    // Cells per row and rows of the grid; a short last row keeps its cells the width of those above.
    int gridColumnCount() const { return layout_.gridColumns; }
    int gridRowCount() const { return layout_.gridRows; }
    double spacing() const { return layout_.spacing; }
    double stripExtent() const { return layout_.stripExtent; }
    QVariantMap margins() const;

signals:
    void camerasChanged();
    void groupChanged();
    void pageChanged();
    void visibleCountChanged();
    void focusedIndexChanged();
    void wallSizeChanged();
    void layoutChanged();
    void summaryChanged();
    void qualityChanged();
    void needsLoginChanged();
    void idleAllowedChanged();
    void isFullscreenChanged();
    void showingServersChanged();
    void showingGroupsChanged();
    void singleChanged();
    void networkChanged();
    void requestIDChanged();

private:
    void setGroup(const QString& group);
    void setPage(int page);
    void setFocusedID(std::optional<QUuid> id);
    void storeCamerasChanged();
    // Filters the library again: only when it or the group changed.
    void filter();
    void refresh();
    void updateLayout();
    void runIdleTask();
    void idleTickFired();
    void singleDismissed();
    CameraPlayback* playerFor(const QUuid& id) const;

    MonitorStore& store_;
    MonitorCoordinator& coordinator_;
    MonitorNetwork& network_;
    std::shared_ptr<Clock> clock_;
    MonitorPresentation* presentation_;
    LoginRequirement* login_;
    StreamQuality quality_ = StreamQuality::fluid;
    std::optional<QUuid> focusedID_;
    QString group_;
    int page_ = 0;
    bool monitorVisible_ = false;
    bool showingGroups_ = false;
    ScenePhase scenePhase_ = ScenePhase::active;
    QPointer<ServerListModel> serverList_;
    QPointer<SingleCameraModel> single_;

    // What the layout rules give for the wall's size and state.
    struct Layout {
        bool landscape = false;
        int gridColumns = 0;
        int gridRows = 0;
        double spacing = 0;
        double stripExtent = 0;
        WallLayout::Margins margins{};
        friend bool operator==(const Layout&, const Layout&) = default;
    };

    // What the library gives the wall, kept between changes of the library, group and page.
    QStringList groups_;
    QList<CameraSource> filtered_;
    QList<CameraSource> visible_;
    WallCellModel* cells_;
    WallCellFilter* focusedCells_;
    WallCellFilter* stripCells_;
    int focusedIndex_ = -1;
    QSizeF wallSize_;
    // Follows full screen only once its signal is out, so the view takes where the wall stood
    // before the margins move it.
    bool layoutFullscreen_ = false;
    Layout layout_;
    QString requestID_;
    QString summary_;
    bool idleAllowed_ = false;
    RepeatingTimer idleTimer_;
    quint64 requestGeneration_ = 0;
};

} // namespace tavori

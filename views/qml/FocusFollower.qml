import QtQuick

// Keeps in view the control of its flickable that Tab gives the keyboard to. A click gives focus
// too, but it must not scroll the page between the press and the release.
Item {
    id: follower
    required property Flickable flickable
    property real margin: 12

    // Scrolls the least that brings the whole item into view.
    function reveal(item) {
        if (!item || !flickable.contentItem)
            return;
        const area = item.mapToItem(flickable.contentItem, 0, 0, item.width, item.height);
        let y = flickable.contentY;
        if (area.y + area.height + margin > y + flickable.height)
            y = area.y + area.height + margin - flickable.height;
        if (area.y - margin < y)
            y = area.y - margin;
        // A list's header lies above its origin.
        const top = flickable.originY;
        flickable.contentY = Math.max(top, Math.min(y, top + flickable.contentHeight - flickable.height));
    }

    Connections {
        target: follower.Window.window
        function onActiveFocusItemChanged() {
            const focused = follower.Window.activeFocusItem;
            if (!focused || (focused.focusReason !== Qt.TabFocusReason && focused.focusReason !== Qt.BacktabFocusReason))
                return;
            for (let i = focused; i; i = i.parent) {
                if (i === follower.flickable.contentItem) {
                    follower.reveal(focused);
                    return;
                }
            }
        }
    }
}

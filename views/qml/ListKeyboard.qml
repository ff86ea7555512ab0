import QtQuick
import Tavori

// The keyboard's way through a list whose rows exist only while in view: Tab walks the rows in
// the list's order, and when the row that holds the keyboard (or opened the dialog over the
// list) is deleted, the keyboard goes to the row that took its place, or after the last row to
// the list's next control. A row has `index`, `takeKeyboard(reason)` and `lastControl`.
Item {
    id: keeper
    required property ListView list
    // A sheet or a dialog over the list: the keyboard goes back only once it is gone.
    property bool modal: false
    // The row whose control last took the keyboard, and how it got it.
    property Item keyboardRow: null
    property int keyboardReason: Qt.OtherFocusReason
    property int pendingRow: -1

    // Tab follows the order of the list's children: a row made while scrolling takes its place
    // among its neighbours, after the header.
    function place(row) {
        const after = list.itemAtIndex(row.index + 1);
        if (after && after !== row && after.parent === row.parent) {
            TabOrder.placeBefore(row, after);
            return;
        }
        const before = list.itemAtIndex(row.index - 1);
        if (before && before !== row && before.parent === row.parent) {
            TabOrder.placeAfter(row, before);
            return;
        }
        if (list.headerItem)
            TabOrder.placeAfter(row, list.headerItem);
    }
    function placeHeader() {
        const children = list.contentItem.children;
        if (list.headerItem && children.length > 0 && children[0] !== list.headerItem)
            TabOrder.placeBefore(list.headerItem, children[0]);
    }
    function rowFocused(row, reason) {
        keyboardRow = row;
        keyboardReason = reason;
    }
    function inside(item, row) {
        for (let i = item; i; i = i.parent)
            if (i === row)
                return true;
        return false;
    }
    function restore() {
        if (pendingRow < 0 || modal)
            return;
        const at = pendingRow;
        pendingRow = -1;
        if (at < list.count) {
            list.positionViewAtIndex(at, ListView.Contain);
            const row = list.itemAtIndex(at);
            if (row)
                row.takeKeyboard(keyboardReason);
            return;
        }
        let from = list.headerItem ? list.headerItem : list;
        if (list.count > 0) {
            list.positionViewAtIndex(list.count - 1, ListView.Contain);
            const last = list.itemAtIndex(list.count - 1);
            if (last)
                from = last.lastControl;
        }
        const next = from.nextItemInFocusChain(true);
        if (next)
            next.forceActiveFocus(keyboardReason);
    }

    Connections {
        target: keeper.list
        function onHeaderItemChanged() {
            keeper.placeHeader();
        }
    }
    Connections {
        target: keeper.list.model
        function onRowsAboutToBeRemoved(parent, first, last) {
            const row = keeper.keyboardRow;
            if (!row || row.index < first || row.index > last)
                return;
            const focused = keeper.Window.activeFocusItem;
            if (keeper.modal || (focused && keeper.inside(focused, row)))
                keeper.pendingRow = first;
        }
        function onRowsRemoved() {
            if (keeper.pendingRow >= 0)
                Qt.callLater(keeper.restore);
        }
    }
    onModalChanged: {
        if (!modal && pendingRow >= 0)
            Qt.callLater(restore);
    }
}

import QtQuick
import Tavori

// The keyboard's way through a list whose rows exist only while in view: Tab walks the rows in
// the list's order, and when the row that holds the keyboard (or opened the dialog over the
// list) is deleted, the keyboard goes to the row that took its place, or after the last row to
// the list's next control. A row has `index`, `takeKeyboard(reason)` and `lastControl`, and calls
// `place()` whenever it is made or moves.
Item {
    id: keeper
    required property ListView list
    // A sheet or a dialog over the list: the keyboard goes back only once it is gone.
    property bool modal: false
    // The row whose control last took the keyboard, and how it got it.
    property Item keyboardRow: null
    property int keyboardReason: Qt.OtherFocusReason
    property int pendingRow: -1

    // Tab follows the order of the list's children, where the list adds each row it makes: once
    // the list has made its rows, they are put back in the list's order after the header.
    function place() {
        Qt.callLater(keeper.order);
    }
    function order() {
        if (!list.contentItem)
            return;
        const children = list.contentItem.children;
        let rows = [];
        for (let i = 0; i < children.length; ++i)
            if (children[i].lastControl !== undefined && children[i].index >= 0)
                rows.push(children[i]);
        rows.sort((a, b) => a.index - b.index);
        let previous = list.headerItem;
        for (const row of rows) {
            if (previous)
                TabOrder.placeAfter(row, previous);
            previous = row;
        }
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
            keeper.place();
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

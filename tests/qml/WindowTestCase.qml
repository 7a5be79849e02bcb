import QtQuick 2.12
import QtTest 1.2

// What the window tests share: a fresh main window per test on a prepared base folder, item
// lookups by objectName, and the clicks a user makes on the list rows.
TestCase {
    id: testCase

    property var win: null
    // the test file casts: each test gets a fresh stand-in receiver on 127.0.0.1
    property bool withReceiver: false

    readonly property string threeReceivers: JSON.stringify({
        "Dev_Num": 3,
        "Devices": [
            { "name": "Charlie", "ipaddress": "127.0.0.3" },
            { "name": "Alpha", "ipaddress": "127.0.0.1" },
            { "name": "Bravo", "ipaddress": "127.0.0.2" }
        ]
    })

    // Writes the receiver-list file (and the settings file when given), opens the window and
    // waits until it is shown and holds the keyboard.
    function openWindow(listFile, settings) {
        windowTest.writeBaseFile("hostname.info", listFile === undefined ? threeReceivers : listFile)
        if (settings)
            windowTest.writeBaseFile("plorimax.conf", settings)
        else
            windowTest.removeBaseFile("plorimax.conf")
        windowTest.clearConsole()
        win = windowTest.openMainWindow()
        verify(win, "main window")
        tryVerify(function() { return win.visible && win.contentItem.width > 0 }, bound(5000))
        win.requestActivate()
        tryVerify(function() { return win.active }, bound(5000), "main window active")
        waitForRendering(win.contentItem, bound(5000))
        return win
    }

    // Ends the test's window; the documents must have said nothing (no failed handler or
    // binding, no missing image) while it was open or while it ended.
    function finishWindow() {
        windowTest.closeMainWindow()
        win = null
        var warnings = windowTest.documentWarnings().join("\n")
        windowTest.clearDocumentWarnings()
        compare(warnings, "", "warnings about the window documents")
    }

    function init() {
        if (withReceiver)
            verify(windowTest.startReceiver(), "stand-in receiver")
    }
    function cleanup() {
        finishWindow()
        if (withReceiver)
            windowTest.stopReceivers()
    }

    function item(name) {
        var found = findChild(win, name)
        verify(found, "item " + name)
        return found
    }

    function listView() { return item("listView") }

    // An item of the delegate of a row (the row must be in view).
    function rowItem(row, name) {
        var lv = listView()
        // delegates come with the view's next layout
        tryVerify(function() { return lv.itemAtIndex(row) !== null }, bound(3000), "row " + row)
        var delegate = lv.itemAtIndex(row)
        var found = findChild(delegate, name)
        verify(found, name + " of row " + row)
        return found
    }

    // The About windows of the main window, once there are `count` of them (the helper's list
    // is a copy: it is asked again at every try).
    function aboutWindowsOnceThere(count) {
        tryVerify(function() { return windowTest.aboutWindows(win).length === count }, bound(5000),
                  count + " About window(s)")
        return windowTest.aboutWindows(win)
    }

    // A time bound of the normal build, in ms, widened by the build's factor (five times in the
    // sanitizer builds, which run the same code several times slower).
    function bound(ms) { return windowTest.timeBound(ms) }

    // A text of the window as the loaded catalogue shows it.
    function tr(source) { return qsTranslate("main", source) }

    // Polls without failing; true as soon as the condition holds.
    function waitFor(condition, ms) {
        var end = Date.now() + ms
        while (Date.now() < end) {
            if (condition()) return true
            wait(50)
        }
        return condition()
    }

    function pinKey(name) {
        var found = findChild(item("pinKeypad"), name)
        verify(found, "key " + name)
        return found
    }

    function consoleText() { return windowTest.consoleLines().join("|") }

    function typeText(text) {
        for (var i = 0; i < text.length; ++i) keyClick(text[i])
    }

    // Opens the settings menu by its button; returns the menu.
    function openSettingsMenu() {
        var menu = item("configuremenu")
        click("menuButton")
        tryVerify(function() { return menu.opened }, bound(5000))
        return menu
    }

    function click(name) {
        var it = item(name)
        mouseClick(it)
        return it
    }

    // "name@address" of every row as the delegates show them ("?" for a row not made yet).
    function shownRows() {
        var lv = listView()
        var rows = []
        for (var r = 0; r < lv.count; ++r) {
            var d = lv.itemAtIndex(r)
            rows.push(d ? findChild(d, "element").text + "@" + findChild(d, "element1").text : "?")
        }
        return rows.join("|")
    }
    function tryRows(expected) {
        var ok = waitFor(function() { return shownRows() === expected }, bound(5000))
        compare(shownRows(), expected)
    }

    // Manual mode shows the receivers of the list file, below the address row.
    function showManualRows(count) {
        click("manualButton")
        tryCompare(listView(), "count", count === undefined ? 3 : count, bound(5000))
        tryVerify(function() { return listView().mapToItem(win.contentItem, 0, 0).y === 153 },
                  bound(5000))
    }

    function clickStateImage(row) { mouseClick(rowItem(row, "imageState")) }
    function clickName(row, button) {
        mouseClick(rowItem(row, "element"), undefined, undefined, button === undefined ? Qt.LeftButton : button)
    }
    function doubleClickName(row) { mouseDoubleClickSequence(rowItem(row, "element")) }

    function castState() { return item("devController").devCastState }
    function castIndex() { return item("devController").devCastIndex }

    // The looks that follow the cast state.
    function verifyCastingLook() {
        var menu = item("configuremenu")
        verify(menu.actionAt(0).enabled, "audio entry enabled")
        verify(menu.actionAt(1).enabled, "single-screen entry enabled")
        verify(!item("searchButton").enabled)
        verify(!item("autoButton").enabled)
        verify(!item("manualButton").enabled)
        verify(!item("manualMirrorbutton").enabled)
        compare(String(item("autoButtonText").color), "#a9a9a9")
        compare(String(item("manualButtonText").color), "#a9a9a9")
    }
    function verifyIdleLook() {
        var menu = item("configuremenu")
        verify(!menu.actionAt(0).enabled, "audio entry disabled")
        verify(!menu.actionAt(1).enabled, "single-screen entry disabled")
        verify(item("searchButton").enabled)
        verify(item("autoButton").enabled)
        verify(item("manualButton").enabled)
        verify(item("manualMirrorbutton").enabled)
        compare(String(item("autoButtonText").color), "#386382")
        compare(String(item("manualButtonText").color), "#386382")
    }

    function stateImageName(row) {
        var source = String(rowItem(row, "imageState").source)
        return source.substring(source.lastIndexOf("/") + 1)
    }
}

import QtQuick 2.12
import QtTest 1.2

// Run with a Chinese system locale: the window loads the Chinese catalogue at start, and no
// visible text of either window is left in English.
WindowTestCase {
    withReceiver: true
    name: "WindowChinese"

    readonly property var mainSources: [
        "TALVO", "auto", "manual", "Please input cast ip address!", "delete",
        "Start audio sharing", "Stop audio sharing", "Single screen", "Capture ratio",
        "Original", "4:3", "16:9", "16:10", "Encoding mode", "CRF", "ABR", "About Corvelin",
        "QUit", "Please input input code!", "please intput new host name!", "ok", "cancel",
        "Connection error!"
    ]
    readonly property var aboutSources: ["About TALVO", "Version"]

    function collectTexts(it, out) {
        if (!it || !it.visible) return
        if (typeof it.text === "string" && it.text !== "") out.push(it.text)
        for (var i = 0; i < it.children.length; ++i) collectTexts(it.children[i], out)
    }

    // Every visible text of the window (its popups too); fails on a source text that the
    // catalogue translates but that is shown untranslated. Returns the texts.
    function checkShown(root, overlay, context, sources) {
        var shown = []
        collectTexts(root, shown)
        if (overlay) collectTexts(overlay, shown)
        for (var i = 0; i < sources.length; ++i) {
            var translated = qsTranslate(context, sources[i])
            if (translated !== sources[i])
                verify(shown.indexOf(sources[i]) < 0, "\"" + sources[i] + "\" shown untranslated")
        }
        return shown
    }
    function checkWindow(expected) {
        var shown = checkShown(win.contentItem, win.overlay, "main", mainSources)
        for (var i = 0; i < expected.length; ++i)
            verify(shown.indexOf(tr(expected[i])) >= 0,
                   "\"" + tr(expected[i]) + "\" shown; shown: " + shown.join(" / "))
    }

    function test_everyVisibleTextTranslated() {
        openWindow()
        // the window loaded the Chinese catalogue
        verify(/[\u4e00-\u9fff]/.test(tr("auto")), "Chinese catalogue: " + tr("auto"))
        verify(/[\u4e00-\u9fff]/.test(qsTranslate("about", "Version")))
        checkWindow(["TALVO", "auto", "manual"])
        showManualRows()
        checkWindow(["TALVO", "auto", "manual", "Please input cast ip address!"])

        // row menu
        clickName(1, Qt.RightButton)
        clickName(1, Qt.RightButton)
        tryVerify(function() { return rowItem(1, "popupMenu").opened }, bound(5000))
        checkWindow(["delete"])
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !rowItem(1, "popupMenu").opened }, bound(5000))

        // rename dialog
        doubleClickName(1)
        tryVerify(function() { return item("changeNameDialog").opened }, bound(5000))
        checkWindow(["please intput new host name!", "ok", "cancel"])
        click("renameCancelButton")
        tryVerify(function() { return !item("changeNameDialog").opened }, bound(5000))

        // connection error, from a typed address nobody answers
        var field = item("manualInputIpAddress")
        field.forceActiveFocus()
        typeText("127.0.0.9")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return item("connectFaildDialog").opened }, bound(5000))
        checkWindow(["Connection error!"])
        click("errorCloseButton")
        tryVerify(function() { return !item("connectFaildDialog").opened }, bound(5000))

        // settings menu with both submenus, idle and casting
        var menu = openSettingsMenu()
        mouseClick(menu.itemAt(2))
        tryVerify(function() { return item("ratiomenu").opened }, bound(5000))
        checkWindow(["Start audio sharing", "Single screen", "Capture ratio", "Encoding mode",
                     "About Corvelin", "QUit", "Original", "4:3", "16:9", "16:10"])
        mouseClick(menu.itemAt(3))
        tryVerify(function() { return item("encodemodemenu").opened }, bound(5000))
        checkWindow(["CRF", "ABR"])
        keyClick(Qt.Key_Escape)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !menu.opened }, bound(5000))

        clickName(0)
        clickStateImage(0)
        compare(castState(), 1)
        openSettingsMenu()
        checkWindow(["Stop audio sharing"])

        // About window
        mouseClick(menu.itemAt(4))
        var about = aboutWindowsOnceThere(1)[0]
        tryVerify(function() { return about.visible }, bound(5000))
        var shown = checkShown(about.contentItem, null, "about", aboutSources)
        verify(shown.indexOf(qsTranslate("about", "About TALVO")) >= 0, shown.join(" / "))
        verify(shown.indexOf(qsTranslate("about", "Version") + " : V1.0.7") >= 0, shown.join(" / "))

        // PIN dialog, as the receiver asks for it
        windowTest.receiverSend(0x55)
        tryVerify(function() { return item("pincodedialog").opened }, bound(10000))
        checkWindow(["Please input input code!"])
    }
}

import QtQuick 2.12
import QtTest 1.2

// The main window without a cast: layout, mode buttons, search, the address field, row
// clicks, row menu and rename dialog, the PIN keypad, the settings menu, the About windows,
// closing, and names shown as plain text.
WindowTestCase {
    id: testCase
    name: "MainWindow"

    // Where the end-to-end drivers click: positions within the window.
    function test_layout_data() {
        return [
            { tag: "menuButton", x: 280, y: 0, w: 40, h: 40 },
            { tag: "quitbutton", x: 320, y: 0, w: 40, h: 40 },
            { tag: "title", x: 0, y: 0, w: 200, h: 40 },
            { tag: "autoButton", x: 10, y: 40, w: 165, h: 40 },
            { tag: "manualButton", x: 185, y: 40, w: 165, h: 40 },
            { tag: "searchButton", x: 310, y: 80, w: 40, h: 40 },
            { tag: "myImage", x: 315, y: 85, w: 30, h: 30 },
            { tag: "listView", x: 5, y: 123, w: 350, h: 440 }
        ]
    }
    function test_layout(data) {
        openWindow()
        compare(win.width, 360)
        compare(win.height, 600)
        compare(win.flags & (Qt.Window | Qt.FramelessWindowHint | Qt.WindowTitleHint),
                Qt.Window | Qt.FramelessWindowHint | Qt.WindowTitleHint)
        var it = item(data.tag)
        var p = it.mapToItem(win.contentItem, 0, 0)
        compare(p.x, data.x)
        compare(p.y, data.y)
        compare(it.width, data.w)
        compare(it.height, data.h)
    }

    // Every picture the documents name is in the resources beside them, at twice the size
    // the window shows it.
    function test_images_data() {
        var list = []
        for (var n = 1; n <= 8; ++n) list.push({ tag: n + "-02.png", size: 60 })
        var others = { "ic_menu_setting.png": 60, "close_normal.png": 40, "host.png": 120,
                       "play.png": 120, "play_disable.png": 120, "stop.png": 120,
                       "ip-mirror.png": 60, "TALVO.png": 256, "configure.png": 60,
                       "play_hot.png": 120, "stop_hot.png": 120, "stop_disable.png": 120 }
        for (var name in others) list.push({ tag: name, size: others[name] })
        return list
    }
    function test_images(data) {
        var image = createTemporaryQmlObject("import QtQuick 2.12; Image { source: \"qrc:/" + data.tag + "\" }", testCase)
        tryCompare(image, "status", Image.Ready, bound(5000))
        compare(image.sourceSize.width, data.size)
        compare(image.sourceSize.height, data.size)
    }

    function test_windowIconIsAnIcoQtReads() {
        compare(windowTest.imageSizes("plorimax.ico").sort().join(" "), "16x16 256x256 32x32 48x48")
    }

    function test_startsIdleInAutoMode() {
        openWindow()
        compare(win.x, Math.floor((win.screen.width - 360) / 2))
        verify(item("autoButton").checked)
        verify(!item("manualButton").checked)
        verify(item("searchButton").visible)
        verify(!item("manualInput").visible)
        verify(!item("inputPromptText").visible)
        compare(listView().count, 0)
        compare(item("title").text, tr("TALVO"))
        compare(String(item("myImage").source), "qrc:/1-02.png")
        verifyIdleLook()
        compare(item("configuremenu").actionAt(0).text, tr("Start audio sharing"))
    }

    function test_modeButtons() {
        openWindow()
        click("manualButton")
        verify(item("manualButton").checked)
        verify(!item("autoButton").checked)
        verify(item("manualInput").visible)
        verify(item("inputPromptText").visible)
        verify(!item("searchButton").visible)
        verify(item("manualInputIpAddress").activeFocus)
        tryCompare(listView(), "count", 3, bound(5000))
        compare(listView().currentIndex, 0)
        // the list begins below the address row now
        tryVerify(function() { return listView().mapToItem(win.contentItem, 0, 0).y === 153 },
                  bound(5000))

        // the chosen mode again: same rows, current row back to 0
        clickName(2)
        compare(listView().currentIndex, 2)
        click("manualButton")
        compare(listView().count, 3)
        compare(listView().currentIndex, 0)
        compare(rowItem(0, "element").text, "Alpha")

        click("autoButton")
        verify(item("autoButton").checked)
        verify(!item("manualButton").checked)
        verify(!item("manualInput").visible)
        verify(!item("inputPromptText").visible)
        verify(item("searchButton").visible)
        // the searched list, empty before any search
        compare(listView().count, 0)
    }

    // Row colours: the current row, the row under the pointer, the others.
    function test_rowColours() {
        openWindow()
        showManualRows()
        clickName(1)
        mouseMove(rowItem(2, "element"), 20, 10)
        tryCompare(listView().itemAtIndex(2), "isHover", true, bound(5000))
        compare(String(rowItem(1, "listItem").color), "#c1e3ff")
        compare(String(rowItem(2, "listItem").color), "#e9f5ff")
        compare(String(rowItem(0, "listItem").color), "#ffffff")
        compare(String(rowItem(0, "listItem").border.color), "#a9a9a9")
        // the pointer over the current row keeps its colour
        mouseMove(rowItem(1, "element"), 20, 10)
        tryCompare(listView().itemAtIndex(2), "isHover", false, bound(5000))
        compare(String(rowItem(1, "listItem").color), "#c1e3ff")
        compare(String(rowItem(2, "listItem").color), "#ffffff")
    }

    function test_searchDisablesButtonsForFiveSeconds() {
        openWindow()
        var button = item("searchButton")
        var clicked = Date.now()
        var backAfter = -1
        var noteBack = function() { if (button.enabled && backAfter < 0) backAfter = Date.now() - clicked }
        button.enabledChanged.connect(noteBack)
        click("searchButton")
        verify(!button.enabled)
        verify(!item("autoButton").enabled)
        verify(!item("manualButton").enabled)
        // the animation turns the frames
        tryVerify(function() { return String(item("myImage").source) !== "qrc:/1-02.png" }, bound(2000))
        tryVerify(function() { return button.enabled }, bound(10000))
        button.enabledChanged.disconnect(noteBack)
        // Tells the 5 s search timer from buttons that come back early. Measured rather than
        // waited for, and a lower bound: a loaded machine only delays the timer, so it is the
        // same in every build.
        verify(backAfter >= 3000, "buttons back " + backAfter + " ms after the click, under 3 s")
        verify(item("autoButton").enabled)
        verify(item("manualButton").enabled)
        // ten turns end on the resting frame
        tryCompare(item("myImage"), "source", "qrc:/1-02.png", bound(3000))
    }

    // Receivers found by a search, in the automatic mode: their names come from the network,
    // and the row menu and the rename dialog stay shut.
    function test_autoModeRows() {
        verify(windowTest.announce([["Delta", "10.1.0.4"], ["<b>Echo</b>", "10.1.0.5"],
                                    ["Foxtrot", "10.1.0.6"]]), "mDNS announcer")
        openWindow()
        // an announcer that has just spoken can miss one search: allow a few
        for (var attempt = 0; attempt < 3 && listView().count < 3; ++attempt) {
            tryVerify(function() { return item("searchButton").enabled }, bound(10000))
            click("searchButton")
            waitFor(function() { return listView().count === 3 }, bound(8000))
        }
        compare(listView().count, 3)
        windowTest.stopAnnouncing()
        var names = []
        for (var r = 0; r < 3; ++r) names.push(rowItem(r, "element").text)
        verify(names.indexOf("<b>Echo</b>") >= 0, names.join(","))

        windowTest.clearConsole()
        clickName(1, Qt.RightButton)
        compare(listView().currentIndex, 1)
        clickName(1, Qt.RightButton)
        verify(!rowItem(1, "popupMenu").opened, "no row menu in the automatic mode")
        doubleClickName(2)
        compare(listView().currentIndex, 2)
        verify(!item("changeNameDialog").opened, "no rename in the automatic mode")
        compare(consoleText(),
                "########### 0000 |########### 0000 |########### 1111 |########### 222 ")
    }

    function test_addressField_data() {
        return [
            { tag: "part above 255 refused", typed: "10.0.0.256", shown: "10.0.0.25", acceptable: true },
            { tag: "first part above 255 refused", typed: "256.1.1.1", shown: "25.1.1.1", acceptable: true },
            { tag: "leading zero", typed: "010.0.0.1", shown: "010.0.0.1", acceptable: true },
            { tag: "all zero", typed: "0.0.0.0", shown: "0.0.0.0", acceptable: true },
            { tag: "three parts", typed: "1.2.3", shown: "1.2.3", acceptable: false },
            { tag: "letters refused", typed: "1a.2.3.4", shown: "1.2.3.4", acceptable: true }
        ]
    }
    function test_addressField(data) {
        openWindow()
        showManualRows()
        var field = item("manualInputIpAddress")
        verify(field.activeFocus)
        typeText(data.typed)
        compare(field.text, data.shown)
        compare(field.acceptableInput, data.acceptable)
        if (!data.acceptable) {
            // Enter does not get through with an incomplete address
            keyClick(Qt.Key_Return)
            compare(listView().count, 3)
            compare(castState(), 0)
            verify(!item("connectFaildDialog").opened)
        }
    }

    function test_mirrorWithIncompleteAddressOnlyFocuses() {
        openWindow()
        showManualRows()
        var field = item("manualInputIpAddress")
        typeText("10.0.0")
        item("autoButton").forceActiveFocus()
        verify(!field.activeFocus)
        click("manualMirrorbutton")
        verify(field.activeFocus)
        compare(field.text, "10.0.0")
        compare(listView().count, 3)
        compare(castState(), 0)
        verify(!item("connectFaildDialog").opened)
    }

    function test_rowClicksMenuAndRename() {
        openWindow()
        showManualRows()
        windowTest.clearConsole()

        mouseClick(rowItem(1, "imageDeivce"))
        compare(listView().currentIndex, 1)
        clickName(2, Qt.RightButton)
        compare(listView().currentIndex, 2)
        verify(!rowItem(2, "popupMenu").opened, "first right click only selects")
        mouseClick(rowItem(2, "element1"), undefined, undefined, Qt.RightButton)
        var menu = rowItem(2, "popupMenu")
        tryVerify(function() { return menu.opened }, bound(2000), "row menu")
        compare(menu.itemAt(0).text, tr("delete"))
        compare(consoleText(), "########### 1111 |########### 0000 |########### 0000 ")

        // "delete" removes the row (Charlie) from the list
        mouseClick(menu.itemAt(0))
        tryRows("Alpha@127.0.0.1|Bravo@127.0.0.2")

        // a double click opens the rename dialog with the row's name
        doubleClickName(1)
        var dialog = item("changeNameDialog")
        tryVerify(function() { return dialog.opened }, bound(5000))
        var field = item("newHostName")
        compare(field.text, "Bravo")
        verify(field.activeFocus)
        compare(listView().currentIndex, 1)
        // cancel changes nothing
        click("renameCancelButton")
        tryVerify(function() { return !dialog.opened }, bound(5000))
        compare(shownRows(), "Alpha@127.0.0.1|Bravo@127.0.0.2")

        // Enter renames; the list is sorted again
        doubleClickName(0)
        tryVerify(function() { return dialog.opened }, bound(5000))
        field.selectAll()
        typeText("Zulu")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !dialog.opened }, bound(5000))
        tryRows("Bravo@127.0.0.2|Zulu@127.0.0.1")

        // "ok" takes the empty name too; the close button changes nothing
        doubleClickName(0)
        tryVerify(function() { return dialog.opened }, bound(5000))
        field.selectAll()
        keyClick(Qt.Key_Delete)
        click("renameOkButton")
        tryVerify(function() { return !dialog.opened }, bound(5000))
        tryRows("@127.0.0.2|Zulu@127.0.0.1")
        doubleClickName(1)
        tryVerify(function() { return dialog.opened }, bound(5000))
        click("renameCloseButton")
        tryVerify(function() { return !dialog.opened }, bound(5000))
        compare(shownRows(), "@127.0.0.2|Zulu@127.0.0.1")

        // the hand-entered receivers are saved when the window ends
        windowTest.closeMainWindow()
        var saved = JSON.parse(windowTest.readBaseFile("hostname.info"))
        compare(saved.Dev_Num, 2)
    }

    // The PIN keypad (the dialog opens as the receiver's request would open it).
    function test_pinKeypad_data() {
        return [
            { tag: "five digits keep four", keys: ["1", "2", "3", "4", "5"], text: "1234", open: true },
            { tag: "star adds nothing", keys: ["7", "*", "*"], text: "7", open: true },
            { tag: "backspace on empty", keys: ["Backspace"], text: "", open: true },
            { tag: "backspace drops the last", keys: ["9", "8", "Backspace"], text: "9", open: true },
            { tag: "OK with three digits", keys: ["1", "2", "3", "OK"], text: "123", open: true },
            { tag: "typed digits only, four at most", typed: "12a345", text: "1234", open: true }
        ]
    }
    function test_pinKeypad(data) {
        openWindow()
        win.openInputCodetWindow()
        var dialog = item("pincodedialog")
        tryVerify(function() { return dialog.opened }, bound(5000))
        var field = item("pincodeInputText")
        verify(field.activeFocus)
        if (data.keys) {
            for (var i = 0; i < data.keys.length; ++i) {
                var key = data.keys[i]
                mouseClick(key === "OK" ? item("pinOkButton") : pinKey("pinKey" + key))
                verify(field.activeFocus, "focus back in the field after " + key)
            }
        } else {
            typeText(data.typed)
        }
        compare(field.text, data.text)
        compare(dialog.opened, data.open)
        compare(castState(), 0)
    }

    function test_pinDialogEscapeKeepsCloseEmpties() {
        openWindow()
        var dialog = item("pincodedialog")
        var field = item("pincodeInputText")
        win.openInputCodetWindow()
        tryVerify(function() { return dialog.opened }, bound(5000))
        mouseClick(pinKey("pinKey4")); mouseClick(pinKey("pinKey2"))
        // a double click on a key only gives the focus back
        mouseDoubleClickSequence(pinKey("pinKey5"))
        compare(field.text, "425")
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return !dialog.opened }, bound(5000))
        win.openInputCodetWindow()
        tryVerify(function() { return dialog.opened }, bound(5000))
        compare(field.text, "425")
        click("pinCloseButton")
        tryVerify(function() { return !dialog.opened }, bound(5000))
        compare(field.text, "")
        compare(win.inputText, "")
    }

    function ratioChecks() {
        var m = item("ratiomenu")
        return [m.actionAt(0).checked, m.actionAt(1).checked, m.actionAt(2).checked, m.actionAt(3).checked]
    }
    function encodeChecks() {
        var m = item("encodemodemenu")
        return [m.actionAt(0).checked, m.actionAt(1).checked]
    }

    // Check marks from the stored settings, then one choice through the menu.
    function test_settingsMenu_data() {
        var no = false, yes = true
        return [
            { tag: "stored ratio 3 shows 16:9; 16:10 sets 2", conf: "EncMode=56\nViewScale=3\n",
              ratio: [no, no, yes, no], enc: [no, yes], submenu: "ratiomenu", entry: 3,
              ratioAfter: [no, no, no, yes], encAfter: [no, yes], storedRatio: 2, storedEnc: 56 },
            { tag: "re-choosing the checked Original unchecks it", conf: "EncMode=56\nViewScale=0\n",
              ratio: [yes, no, no, no], enc: [no, yes], submenu: "ratiomenu", entry: 0,
              ratioAfter: [no, no, no, no], encAfter: [no, yes], storedRatio: 0, storedEnc: 56 },
            { tag: "4:3 sets 1", conf: "EncMode=55\nViewScale=2\n",
              ratio: [no, no, no, yes], enc: [yes, no], submenu: "ratiomenu", entry: 1,
              ratioAfter: [no, yes, no, no], encAfter: [yes, no], storedRatio: 1, storedEnc: 55 },
            { tag: "rate control 57 shows neither; CRF sets 55", conf: "EncMode=57\nViewScale=1\n",
              ratio: [no, yes, no, no], enc: [no, no], submenu: "encodemodemenu", entry: 0,
              ratioAfter: [no, yes, no, no], encAfter: [yes, no], storedRatio: 1, storedEnc: 55 },
            { tag: "ABR after CRF", conf: "EncMode=55\nViewScale=0\n",
              ratio: [yes, no, no, no], enc: [yes, no], submenu: "encodemodemenu", entry: 1,
              ratioAfter: [yes, no, no, no], encAfter: [no, yes], storedRatio: 0, storedEnc: 56 },
            { tag: "re-choosing the checked ABR unchecks it", conf: "EncMode=56\nViewScale=0\n",
              ratio: [yes, no, no, no], enc: [no, yes], submenu: "encodemodemenu", entry: 1,
              ratioAfter: [yes, no, no, no], encAfter: [no, no], storedRatio: 0, storedEnc: 56 }
        ]
    }
    function test_settingsMenu(data) {
        openWindow(undefined, data.conf)
        compare(ratioChecks(), data.ratio)
        compare(encodeChecks(), data.enc)

        var menu = openSettingsMenu()
        // entries 0 and 1 wait for a cast
        verify(!menu.itemAt(0).enabled)
        verify(!menu.itemAt(1).enabled)
        var submenu = item(data.submenu)
        mouseClick(menu.itemAt(data.submenu === "ratiomenu" ? 2 : 3))
        tryVerify(function() { return submenu.opened }, bound(3000), "submenu")
        mouseClick(submenu.itemAt(data.entry))
        tryVerify(function() { return !menu.opened }, bound(5000))

        compare(ratioChecks(), data.ratioAfter)
        compare(encodeChecks(), data.encAfter)
        var dev = item("devController")
        compare(dev.getCaptureRatio(), data.storedRatio)
        compare(dev.getEncodeMode(), data.storedEnc)
        var conf = windowTest.readBaseFile("plorimax.conf")
        verify(conf.indexOf("ViewScale=" + data.storedRatio) >= 0, conf)
        verify(conf.indexOf("EncMode=" + data.storedEnc) >= 0, conf)
    }

    function openAboutThroughMenu() {
        var menu = openSettingsMenu()
        mouseClick(menu.itemAt(4))
        tryVerify(function() { return !menu.opened }, bound(5000))
    }
    function dragBy(target, dx, dy) {
        mousePress(target, 50, 20)
        mouseMove(target, 50 + dx, 20 + dy, -1, Qt.LeftButton)
        mouseRelease(target, 50 + dx, 20 + dy)
    }

    function test_aboutWindows() {
        openWindow()
        compare(item("configuremenu").itemAt(4).text, tr("About Corvelin"))
        openAboutThroughMenu()
        var first = aboutWindowsOnceThere(1)[0]
        tryVerify(function() { return first.visible }, bound(5000))
        compare(first.width, 600)
        compare(first.height, 340)
        compare(first.x, win.x + (360 - 600) / 2)
        compare(first.y, win.y + (600 - 340) / 2)
        compare(findChild(first, "aboutVersion").text, qsTranslate("about", "Version") + " : V1.0.7")
        compare(findChild(first, "aboutTitle").text, qsTranslate("about", "About TALVO"))

        // drag the main window: the About window stays
        var mainX = win.x, mainY = win.y, firstX = first.x, firstY = first.y
        dragBy(item("title"), 30, 20)
        tryCompare(win, "x", mainX + 30, bound(5000))
        compare(win.y, mainY + 20)
        compare(first.x, firstX)
        compare(first.y, firstY)

        // a second one, centred on the main window's new place
        openAboutThroughMenu()
        var windows = aboutWindowsOnceThere(2)
        var second = windows[0] === first ? windows[1] : windows[0]
        tryVerify(function() { return second.visible }, bound(5000))
        compare(second.x, win.x + (360 - 600) / 2)
        compare(second.y, win.y + (600 - 340) / 2)

        // drag the first About window: neither other window moves
        var secondX = second.x
        mainX = win.x
        dragBy(findChild(first, "aboutTitle"), -40, 10)
        tryCompare(first, "x", firstX - 40, bound(5000))
        compare(first.y, firstY + 10)
        compare(win.x, mainX)
        compare(second.x, secondX)

        // each closes on its own
        mouseClick(findChild(first, "aboutQuitbutton"))
        tryVerify(function() { return !first.visible }, bound(5000))
        verify(second.visible)
        verify(win.visible)
    }

    function test_closing_data() {
        return [{ tag: "close button" }, { tag: "QUit entry" }]
    }
    function test_closing(data) {
        openWindow()
        if (data.tag === "close button") {
            click("quitbutton")
        } else {
            var menu = openSettingsMenu()
            compare(menu.itemAt(5).text, tr("QUit"))
            mouseClick(menu.itemAt(5))
        }
        tryVerify(function() { return !win.visible }, bound(5000))
    }

    Component {
        id: richTextProbe
        Text {}
    }

    // Names and addresses are data, never markup: nothing of them is fetched or styled.
    function test_namesShownAsPlainText() {
        var markupName = "<b>x</b><img src=\"http://127.0.0.1:1/\">"
        var markupAddress = "<b>1.2.3.4</b>"  // an address field holds 15 bytes
        verify(windowTest.listenOn(1), "listener on port 1")
        verify(windowTest.listenOn(2), "listener on port 2")
        openWindow(JSON.stringify({ "Dev_Num": 2, "Devices": [
            { "name": markupName, "ipaddress": "10.9.9.9" },
            { "name": "plain", "ipaddress": markupAddress } ] }))
        showManualRows(2)
        var row = rowItem(0, "element").text === markupName ? 0 : 1
        compare(rowItem(row, "element").text, markupName)
        compare(rowItem(row, "element").textFormat, Text.PlainText)
        compare(rowItem(1 - row, "element1").text, markupAddress)
        compare(rowItem(1 - row, "element1").textFormat, Text.PlainText)
        // the rename field starts from the same characters
        doubleClickName(row)
        tryVerify(function() { return item("changeNameDialog").opened }, bound(5000))
        compare(item("newHostName").text, markupName)
        // A rich-text Text made now fetches from the second listener, through the same image
        // loading that a fetch of the rows would have taken when they were laid out: once this
        // later one has arrived, theirs would have arrived as well.
        var later = createTemporaryObject(richTextProbe, win.contentItem,
                                          { text: "<img src=\"http://127.0.0.1:2/\">" })
        verify(later)
        tryVerify(function() { return windowTest.connectionsSeen(2) > 0 }, bound(5000),
                  "the later fetch")
        compare(windowTest.connectionsSeen(1), 0)

        // the listener does see a Text that reads the same name as markup
        var probe = createTemporaryObject(richTextProbe, win.contentItem, { text: markupName })
        verify(probe)
        tryVerify(function() { return windowTest.connectionsSeen(1) > 0 }, bound(5000),
                  "a rich-text Text fetches the image")
    }
}

import QtQuick 2.12
import QtTest 1.2

// Casts from the window to the stand-in receiver on 127.0.0.1 ("Alpha", row 0 of the manual
// list); "Bravo" (127.0.0.2) and "Charlie" (127.0.0.3) have nobody listening, so a start to
// them fails with a connection error.
WindowTestCase {
    withReceiver: true
    name: "WindowCast"

    function waitForCastToReceiver(connections) {
        tryVerify(function() { return windowTest.receiverConnections() >= connections
                                      && windowTest.receiverHostInfos() >= connections }, 15000,
                  "the receiver got the cast")
    }

    function test_stateImageSelectsStartsStops() {
        openWindow()
        showManualRows()
        clickName(1)
        compare(listView().currentIndex, 1)

        // first click on another row's image only selects it
        clickStateImage(0)
        compare(listView().currentIndex, 0)
        compare(castState(), 0)
        compare(stateImageName(0), "play.png")
        compare(stateImageName(1), "play_disable.png")
        compare(windowTest.receiverConnections(), 0)

        // second click casts to it
        clickStateImage(0)
        compare(castState(), 1)
        compare(castIndex(), 0)
        compare(stateImageName(0), "stop.png")
        verifyCastingLook()
        compare(item("configuremenu").actionAt(0).text, tr("Stop audio sharing"))
        compare(win.selectedName, "Alpha")
        compare(win.selectedIpAddress, "127.0.0.1")
        waitForCastToReceiver(1)

        // third click stops it
        clickStateImage(0)
        compare(castState(), 0)
        compare(castIndex(), -1)
        compare(stateImageName(0), "play.png")
        verifyIdleLook()
        tryVerify(function() { return windowTest.receiverPeerCloses() >= 1 }, 5000)
    }

    function test_failedStartKeepsTheEarlierCastShown() {
        openWindow()
        showManualRows()
        clickStateImage(0)
        compare(castState(), 1)
        waitForCastToReceiver(1)

        clickStateImage(1)
        compare(listView().currentIndex, 1)
        clickStateImage(1)
        var dialog = item("connectFaildDialog")
        tryVerify(function() { return dialog.opened }, 5000, "connection-error dialog")
        // the window still shows the earlier cast
        compare(castState(), 1)
        compare(castIndex(), 0)
        compare(stateImageName(0), "stop.png")
        compare(stateImageName(1), "play.png")
        verifyCastingLook()
        click("errorCloseButton")
        tryVerify(function() { return !dialog.opened })
    }

    function test_receiverStopsTheCast() {
        openWindow()
        showManualRows()
        clickStateImage(0)
        waitForCastToReceiver(1)
        windowTest.receiverSend(0x14)  // the receiver stops the video share
        tryCompare(item("devController"), "devCastState", 0, 10000)
        compare(castIndex(), -1)
        compare(stateImageName(0), "play.png")
        verifyIdleLook()
    }

    function test_enterCastsToListedAddress() {
        openWindow()
        showManualRows()
        clickName(2)
        var field = item("manualInputIpAddress")
        field.forceActiveFocus()
        typeText("127.0.0.1")
        keyClick(Qt.Key_Return)
        compare(castState(), 1)
        compare(castIndex(), 0)
        compare(listView().currentIndex, 0)
        compare(listView().count, 3)
        compare(rowItem(0, "element").text, "Alpha")  // the row keeps its name
        compare(win.selectedName, "TALVO")
        compare(win.selectedIpAddress, "127.0.0.1")
        compare(stateImageName(0), "stop.png")
        verifyCastingLook()
        waitForCastToReceiver(1)
    }

    function test_enterWithUnreachableAddressShowsError() {
        openWindow()
        showManualRows()
        typeText("127.0.0.9")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return item("connectFaildDialog").opened }, 5000)
        compare(castState(), 0)
        compare(listView().count, 3)
        verifyIdleLook()
    }

    function test_rowMenusOnlyWhileIdle() {
        openWindow()
        showManualRows()
        clickStateImage(0)
        compare(castState(), 1)
        clickName(1, Qt.RightButton)
        clickName(1, Qt.RightButton)
        compare(listView().currentIndex, 1)
        verify(!rowItem(1, "popupMenu").opened, "no row menu while casting")
        doubleClickName(2)
        compare(listView().currentIndex, 2)
        verify(!item("changeNameDialog").opened, "no rename while casting")

        clickStateImage(0)  // selects row 0 again
        clickStateImage(0)  // stops
        compare(castState(), 0)
        clickName(1, Qt.RightButton)
        clickName(1, Qt.RightButton)
        tryVerify(function() { return rowItem(1, "popupMenu").opened }, 2000, "row menu when idle")
    }

    // The receiver asks for a PIN: the window casts again to the receiver of its last cast
    // with the code, and marks the current row as the cast row.
    function test_pinAcceptedCastsAgainWithThePin() {
        openWindow()
        showManualRows()
        clickStateImage(0)
        compare(castState(), 1)
        waitForCastToReceiver(1)
        clickName(2)
        compare(listView().currentIndex, 2)

        windowTest.receiverSend(0x55)  // the receiver wants a PIN
        var dialog = item("pincodedialog")
        tryVerify(function() { return dialog.opened }, 10000, "PIN dialog")
        verify(item("pincodeInputText").activeFocus)
        mouseClick(pinKey("pinKey4")); mouseClick(pinKey("pinKey7"))
        mouseClick(pinKey("pinKey1")); mouseClick(pinKey("pinKey1"))
        click("pinOkButton")
        tryVerify(function() { return !dialog.opened })
        compare(item("pincodeInputText").text, "")
        compare(win.inputText, "")

        waitForCastToReceiver(2)
        compare(windowTest.receiverLastPin(), "4711")
        compare(castState(), 1)
        compare(castIndex(), 2)
        compare(stateImageName(2), "stop.png")
        compare(stateImageName(0), "play_disable.png")
        verifyCastingLook()
    }

    function test_pinEnteredByEnter() {
        openWindow()
        showManualRows()
        clickStateImage(0)
        waitForCastToReceiver(1)
        windowTest.receiverSend(0x55)
        var dialog = item("pincodedialog")
        tryVerify(function() { return dialog.opened }, 10000, "PIN dialog")
        typeText("202")
        keyClick(Qt.Key_Return)
        verify(dialog.opened, "three digits are not enough")
        keyClick("6")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !dialog.opened })
        waitForCastToReceiver(2)
        compare(windowTest.receiverLastPin(), "2026")
    }

    function test_menuEntriesFollowTheCast() {
        openWindow()
        showManualRows()
        var menu = item("configuremenu")
        verify(!menu.actionAt(0).enabled)
        verify(!menu.actionAt(1).enabled)
        clickStateImage(0)
        waitForCastToReceiver(1)
        verify(menu.actionAt(0).enabled)
        verify(menu.actionAt(1).enabled)
        compare(menu.actionAt(0).text, tr("Stop audio sharing"))

        // the audio entry toggles the core's audio and shows its state
        var dev = item("devController")
        tryVerify(function() { dev.getAudioCastState(); return dev.devAudState === 1 }, 10000,
                  "the cast's audio runs")
        openSettingsMenu()
        mouseClick(menu.itemAt(0))
        tryCompare(dev, "devAudState", 0, 5000)
        compare(menu.actionAt(0).text, tr("Start audio sharing"))
        openSettingsMenu()
        mouseClick(menu.itemAt(0))
        tryCompare(dev, "devAudState", 1, 5000)
        compare(menu.actionAt(0).text, tr("Stop audio sharing"))

        // single screen sends the full-screen message and keeps the audio on
        openSettingsMenu()
        mouseClick(menu.itemAt(1))
        tryVerify(function() { return !menu.opened })
        compare(dev.devAudState, 1)
        compare(castState(), 1)
    }
}

import QtQuick 2.12
import QtTest 1.2

// Casts from the window to the stand-in receiver on 127.0.0.1 ("Alpha", row 0 of the manual
// list); "Charlie" (127.0.0.3) has nobody listening, so a start to it fails with a connection
// error, and so does one to "Bravo" (127.0.0.2) unless a test starts a receiver there.
WindowTestCase {
    withReceiver: true
    name: "WindowCast"

    function waitForCastToReceiver(connections) {
        tryVerify(function() { return windowTest.receiverConnections() >= connections
                                      && windowTest.receiverHostInfos() >= connections }, bound(15000),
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
        tryVerify(function() { return windowTest.receiverPeerCloses() >= 1 }, bound(5000))
    }

    // A start from each of the three places, while a cast to Alpha runs: it starts; it fails
    // with a connection error (the running cast is stopped first); or the running cast's
    // receiver stops it just before the start, so that the window handles that stop after the
    // new start. Each time the window shows what the core does: the cast state, the cast row
    // and its stop image, the sound entry, and the look.
    function test_startShowsTheCore_data() {
        var rows = []
        var paths = ["row", "typed", "pin"]
        var outcomes = ["start", "refused", "stop racing"]
        for (var p = 0; p < paths.length; ++p)
            for (var o = 0; o < outcomes.length; ++o)
                rows.push({ tag: paths[p] + ", " + outcomes[o], path: paths[p], outcome: outcomes[o] })
        return rows
    }
    function test_startShowsTheCore(data) {
        verify(windowTest.startReceiver("127.0.0.2"), "receiver of Bravo")
        openWindow()
        showManualRows()
        clickStateImage(0)
        compare(castState(), 1)
        waitForCastToReceiver(1)
        var dev = item("devController")
        var menu = item("configuremenu")

        // where the new cast goes: Bravo's row or address, or Alpha again with a PIN
        var casts = data.outcome !== "refused"
        var row = data.path === "pin" ? 0 : (casts ? 1 : 2)
        var address = data.path === "pin" ? "127.0.0.1" : (casts ? "127.0.0.2" : "127.0.0.9")
        var hostInfos = windowTest.receiverHostInfos(address)
        if (data.path === "row") {
            clickStateImage(row)  // selects
        } else if (data.path === "typed") {
            item("manualInputIpAddress").forceActiveFocus()
            typeText(address)
        } else {
            windowTest.receiverSend(0x55)  // the receiver wants a PIN
            tryVerify(function() { return item("pincodedialog").opened }, bound(10000), "PIN dialog")
            typeText("1234")
        }
        if (data.outcome === "stop racing")
            windowTest.holdNextInput("stop")
        else if (data.outcome === "refused" && data.path === "pin")
            windowTest.holdNextInput("gone")

        if (data.path === "row")
            clickStateImage(row)
        else if (data.path === "typed")
            keyClick(Qt.Key_Return)
        else
            click("pinOkButton")
        if (data.outcome === "stop racing" || data.path === "pin" && !casts)
            verify(windowTest.holdDone(), "the running cast ended before the start")
        wait(bound(200))  // whatever the core posted meanwhile has run

        compare(windowTest.coreVideoState(), casts ? 1 : 0, "the core casts")
        compare(castState(), windowTest.coreVideoState())
        compare(castIndex(), casts ? row : -1)
        for (var r = 0; r < 3; ++r)
            compare(stateImageName(r) === "stop.png", casts && r === row, "stop image of row " + r)
        compare(dev.devAudState, windowTest.coreAudioState())
        compare(menu.actionAt(0).text, windowTest.coreAudioState() === 1 ? tr("Stop audio sharing")
                                                                         : tr("Start audio sharing"))
        compare(item("connectFaildDialog").opened, !casts)
        if (!casts) {
            verifyIdleLook()
            return
        }
        verifyCastingLook()
        tryVerify(function() { return windowTest.receiverHostInfos(address) > hostInfos }, bound(10000),
                  "the receiver got the new cast")
        if (data.path === "pin")
            compare(windowTest.receiverLastPin(address), "1234")

        // the sound entry keeps following the sound when the receiver stops it
        compare(windowTest.coreAudioState(), 1, "the cast's sound runs")
        windowTest.receiverSend(0x16, address)
        tryCompare(dev, "devAudState", 0, bound(10000))
        compare(menu.actionAt(0).text, tr("Start audio sharing"))
    }

    // A cast to a typed address marks the typed receiver's row among the rows shown, also when
    // they are not the hand-entered list: here a search that found nobody ended after the switch
    // to the manual list.
    function test_typedCastMarksItsShownRow() {
        verify(windowTest.startReceiver("127.0.0.4"), "second receiver")
        openWindow()
        showManualRows()
        deviceListModel.searchDevices()
        tryCompare(listView(), "count", 0, bound(15000))
        var field = item("manualInputIpAddress")
        field.forceActiveFocus()
        typeText("127.0.0.4")  // new: fourth in the hand-entered list, first row shown
        keyClick(Qt.Key_Return)
        compare(castState(), 1)
        compare(listView().count, 1)
        compare(castIndex(), 0)
        compare(listView().currentIndex, 0)
        compare(stateImageName(0), "stop.png")
        tryVerify(function() { return windowTest.receiverHostInfos("127.0.0.4") >= 1 }, bound(10000))

        // listed by hand, but not among the rows shown: the cast runs, no row is marked
        field.text = ""
        field.forceActiveFocus()
        typeText("127.0.0.1")
        keyClick(Qt.Key_Return)
        waitForCastToReceiver(1)
        compare(castState(), 1)
        compare(castIndex(), -1)
        compare(stateImageName(0), "play.png")
        verifyCastingLook()
    }

    function test_receiverStopsTheCast() {
        openWindow()
        showManualRows()
        clickStateImage(0)
        waitForCastToReceiver(1)
        windowTest.receiverSend(0x14)  // the receiver stops the video share
        tryCompare(item("devController"), "devCastState", 0, bound(10000))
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
        tryVerify(function() { return item("connectFaildDialog").opened }, bound(5000))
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
        tryVerify(function() { return rowItem(1, "popupMenu").opened }, bound(2000),
                  "row menu when idle")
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
        tryVerify(function() { return dialog.opened }, bound(10000), "PIN dialog")
        verify(item("pincodeInputText").activeFocus)
        mouseClick(pinKey("pinKey4")); mouseClick(pinKey("pinKey7"))
        mouseClick(pinKey("pinKey1")); mouseClick(pinKey("pinKey1"))
        click("pinOkButton")
        tryVerify(function() { return !dialog.opened }, bound(5000))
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
        tryVerify(function() { return dialog.opened }, bound(10000), "PIN dialog")
        typeText("202")
        keyClick(Qt.Key_Return)
        verify(dialog.opened, "three digits are not enough")
        keyClick("6")
        keyClick(Qt.Key_Return)
        tryVerify(function() { return !dialog.opened }, bound(5000))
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
        tryVerify(function() { dev.getAudioCastState(); return dev.devAudState === 1 }, bound(10000),
                  "the cast's audio runs")
        openSettingsMenu()
        mouseClick(menu.itemAt(0))
        tryCompare(dev, "devAudState", 0, bound(5000))
        compare(menu.actionAt(0).text, tr("Start audio sharing"))
        openSettingsMenu()
        mouseClick(menu.itemAt(0))
        tryCompare(dev, "devAudState", 1, bound(5000))
        compare(menu.actionAt(0).text, tr("Stop audio sharing"))

        // single screen sends the full-screen message and keeps the audio on
        compare(windowTest.receiverMessages(0x18), 0)
        openSettingsMenu()
        mouseClick(menu.itemAt(1))
        tryVerify(function() { return !menu.opened }, bound(5000))
        tryVerify(function() { return windowTest.receiverMessages(0x18) === 1 }, bound(5000),
                  "the receiver got the full-screen message")
        compare(dev.devAudState, 1)
        compare(castState(), 1)
    }
}

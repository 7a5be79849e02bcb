import QtQuick 2.12
import QtTest 1.2

// Pictures of the window in its main states, saved as <PLX_WINDOW_SHOTS>/<state>.png: idle
// with three receivers, casting, the PIN dialog, the settings menu open, the About window.
// The language follows the system locale, as in the program.
WindowTestCase {
    withReceiver: true
    name: "WindowShots"

    function initTestCase() {
        if (windowTest.shotsDir() === "")
            skip("PLX_WINDOW_SHOTS names no folder for the pictures")
    }

    function shoot(window, name) {
        waitForRendering(window.contentItem, bound(5000))
        verify(windowTest.grab(window, name), "picture " + name)
        // a picture of one colour means nothing was drawn
        verify(windowTest.shotVariety(name) > 0.05, name + " shows the window")
    }

    function test_shots() {
        openWindow()
        showManualRows()
        clickName(1)
        mouseMove(rowItem(2, "element"), 20, 10)  // the pointer over a row shows its hover colour
        shoot(win, "1-idle")

        clickStateImage(0)
        clickStateImage(0)
        compare(castState(), 1)
        tryVerify(function() { return windowTest.receiverHostInfos() >= 1 }, bound(15000))
        shoot(win, "2-casting")

        windowTest.receiverSend(0x55)  // the receiver asks for a PIN
        tryVerify(function() { return item("pincodedialog").opened }, bound(10000))
        mouseClick(pinKey("pinKey1"))
        mouseClick(pinKey("pinKey9"))
        shoot(win, "3-pin-dialog")
        click("pinCloseButton")
        tryVerify(function() { return !item("pincodedialog").opened }, bound(5000))

        var menu = openSettingsMenu()
        mouseClick(menu.itemAt(2))
        tryVerify(function() { return item("ratiomenu").opened }, bound(5000))
        shoot(win, "4-settings-menu")

        mouseClick(menu.itemAt(4))
        var about = aboutWindowsOnceThere(1)[0]
        tryVerify(function() { return about.visible }, bound(5000))
        shoot(about, "5-about")
    }
}

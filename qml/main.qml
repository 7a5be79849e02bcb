import QtQuick 2.12
import QtQuick.Window 2.12
import QtQuick.Controls 2.12
import quvena.DeviceCtl 1.0
import example.ipaddress 1.0

ApplicationWindow {
    id: rootwindow
    visible: true
    width: 360
    height: 600
    x: (Screen.width - width) / 2
    y: (Screen.height - height) / 2
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowTitleHint

    // receiver of the last cast this window started; the PIN dialog casts to it again
    property string selectedName
    property string selectedIpAddress
    // scratch text of the PIN dialog; the field's own text is the authority
    property string inputText: ""

    DeviceCtl {
        id: devController
        objectName: "devController"
        devCastIndex: -1
        devCastState: 0
        devAudState: 0

        onDevCastStateChanged: showCastLook(devCastState !== 0)
        // devCastIndex needs no handler: the state images follow it through their binding
        onDevAudStateChanged: showAudioState()
        onNeedInputCode: openInputCodetWindow()
    }

    IpAddress {
        id: inputIpAddress
    }

    Component.onCompleted: {
        controller.loadCurLanguage()
        deviceListModel.getManualDevices()
    }

    // The cross that closes the window or a dialog.
    component CloseButton: Button {
        background: Rectangle {
            color: "#036EB7"
        }
        Image {
            anchors.centerIn: parent
            width: 20
            height: 20
            source: "close_normal.png"
        }
    }

    // A cast locks the search and the mode switch and unlocks the audio and single-screen entries.
    // Every start calls it too: a start during a cast changes no state, so no handler runs.
    function showCastLook(casting) {
        audioShareAction.enabled = casting
        singleScreenAction.enabled = casting
        searchButton.enabled = !casting
        autoButton.enabled = !casting
        manualButton.enabled = !casting
        manualMirrorbutton.enabled = !casting
        autoButtonText.color = casting ? "darkGray" : "#386382"
        manualButtonText.color = casting ? "darkGray" : "#386382"
    }

    // The audio entry offers what a click on it does to the sound.
    function showAudioState() {
        audioShareAction.text = devController.devAudState === 0 ? qsTr("Start audio sharing")
                                                               : qsTr("Stop audio sharing")
    }

    // After any start, whatever its answer, the window shows what the core does: every start
    // first stops the running cast, so a failed one leaves nothing cast. `row`: the row of the
    // receiver, or -1 when none is shown.
    function showStartOutcome(result, row) {
        devController.getVideoCastState()
        devController.devCastIndex = devController.devCastState === 1 ? row : -1
        showCastLook(devController.devCastState === 1)
        devController.getAudioCastState()
        showAudioState()
        if (result === -11)
            connectFaildDialog.open()
    }

    // Leaves `picked` the only checked entry of `menu`. No exclusive group: picking the checked
    // entry again unchecks it.
    function uncheckOthers(menu, picked) {
        for (var i = 0; i < menu.count; ++i) {
            if (menu.actionAt(i) !== picked)
                menu.actionAt(i).checked = false
        }
    }

    // Casts to the typed address and lists it among the hand-entered receivers.
    function manualStartCast() {
        var address = manualInputIpAddress.text
        if (!/^(?:[0-9]{1,3}\.){3}[0-9]{1,3}$/.test(address)) {
            manualInputIpAddress.forceActiveFocus()
            return
        }
        var result = deviceListModel.addDevice("TALVO", address)
        var row = -1
        if (result >= 0) {
            // the answer counts in the hand-entered list; the rows shown may be another list
            row = deviceListModel.shownRowOf(address)
            if (row >= 0)
                listView.currentIndex = row
            selectedName = "TALVO"
            selectedIpAddress = address
        }
        showStartOutcome(result, row)
    }

    function openInputCodetWindow() {
        pincodedialog.open()
        pincodeInputText.forceActiveFocus()
    }

    // A keypad key: appends while the code is shorter than four characters.
    function inputTextOnclicked(text) {
        inputText = pincodeInputText.text
        if (inputText.length < 4) {
            inputText = inputText + text
            pincodeInputText.text = inputText
        }
        pincodeInputText.forceActiveFocus()
    }

    // Casts again to the last receiver, this time with the PIN it asked for.
    function startCastTest(code) {
        devController.setPinCode(code)
        var row = listView.currentIndex
        showStartOutcome(devController.startCast(selectedName, selectedIpAddress), row)
    }

    function openAboutWindow() {
        var component = Qt.createComponent("about.qml")
        if (component.status === Component.Ready) {
            var about = component.createObject(rootwindow)
            about.x = rootwindow.x + (rootwindow.width - about.width) / 2
            about.y = rootwindow.y + (rootwindow.height - about.height) / 2
            about.show()
        }
    }

    Rectangle {
        width: parent.width
        height: 600
        color: "#036EB7"

        Column {
            anchors.fill: parent

            // ---- title bar ----
            Rectangle {
                id: backRect
                width: parent.width
                height: 40
                color: "#036EB7"

                Rectangle {
                    id: moveTitle
                    anchors.fill: parent
                    color: "#036EB7"

                    MouseArea {
                        property point clickPos: "0,0"
                        anchors.fill: parent
                        onPressed: clickPos = Qt.point(mouse.x, mouse.y)
                        onPositionChanged: {
                            rootwindow.setX(rootwindow.x + mouse.x - clickPos.x)
                            rootwindow.setY(rootwindow.y + mouse.y - clickPos.y)
                        }
                    }

                    Text {
                        id: title
                        objectName: "title"
                        width: 200
                        height: 40
                        text: qsTr("TALVO")
                        color: "white"
                        leftPadding: 10
                        horizontalAlignment: Text.AlignLeft
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: 20
                    }

                    Button {
                        id: menuButton
                        objectName: "menuButton"
                        width: 40
                        height: 40
                        anchors.right: quitbutton.left
                        background: Rectangle {
                            color: "#036EB7"
                        }
                        Image {
                            anchors.centerIn: parent
                            width: 30
                            height: 30
                            source: "ic_menu_setting.png"
                        }
                        onClicked: configuremenu.open()

                        Menu {
                            id: configuremenu
                            objectName: "configuremenu"
                            x: menuButton.x + menuButton.width
                            y: menuButton.y + menuButton.height
                            width: 180
                            font.pixelSize: 12

                            Action {
                                id: audioShareAction
                                text: qsTr("Start audio sharing")
                                enabled: false
                                onTriggered: {
                                    devController.getAudioCastState()
                                    devController.audioCastCtrl()
                                    devController.getAudioCastState()
                                }
                            }
                            Action {
                                id: singleScreenAction
                                text: qsTr("Single screen")
                                enabled: false
                                onTriggered: {
                                    devController.singleScreen()
                                    devController.getAudioCastState()
                                }
                            }
                            // The checked marks come from the stored settings once; afterwards
                            // they follow the clicks only (the entries form no exclusive group).
                            Menu {
                                id: ratiomenu
                                objectName: "ratiomenu"
                                title: qsTr("Capture ratio")
                                width: 100
                                font.pixelSize: 12

                                Action {
                                    id: ratioOriginal
                                    text: qsTr("Original")
                                    checkable: true
                                    checked: devController.getCaptureRatio() === 0
                                    onTriggered: {
                                        if (checked) {
                                            devController.setCaptureRatio(0)
                                            uncheckOthers(ratiomenu, ratioOriginal)
                                        }
                                    }
                                }
                                Action {
                                    id: ratio4x3
                                    text: qsTr("4:3")
                                    checkable: true
                                    checked: devController.getCaptureRatio() === 1
                                    onTriggered: {
                                        if (checked) {
                                            devController.setCaptureRatio(1)
                                            uncheckOthers(ratiomenu, ratio4x3)
                                        }
                                    }
                                }
                                Action {
                                    id: ratio16x9
                                    text: qsTr("16:9")
                                    checkable: true
                                    checked: devController.getCaptureRatio() === 3
                                    onTriggered: {
                                        if (checked) {
                                            devController.setCaptureRatio(3)
                                            uncheckOthers(ratiomenu, ratio16x9)
                                        }
                                    }
                                }
                                Action {
                                    id: ratio16x10
                                    text: qsTr("16:10")
                                    checkable: true
                                    checked: devController.getCaptureRatio() === 2
                                    onTriggered: {
                                        if (checked) {
                                            devController.setCaptureRatio(2)
                                            uncheckOthers(ratiomenu, ratio16x10)
                                        }
                                    }
                                }
                            }
                            Menu {
                                id: encodemodemenu
                                objectName: "encodemodemenu"
                                title: qsTr("Encoding mode")
                                width: 100
                                font.pixelSize: 12

                                Action {
                                    id: encodeCrf
                                    text: qsTr("CRF")
                                    checkable: true
                                    checked: devController.getEncodeMode() === 55
                                    onTriggered: {
                                        if (checked) {
                                            devController.setEncodeMode(55)
                                            uncheckOthers(encodemodemenu, encodeCrf)
                                        }
                                    }
                                }
                                Action {
                                    id: encodeAbr
                                    text: qsTr("ABR")
                                    checkable: true
                                    checked: devController.getEncodeMode() === 56
                                    onTriggered: {
                                        if (checked) {
                                            devController.setEncodeMode(56)
                                            uncheckOthers(encodemodemenu, encodeAbr)
                                        }
                                    }
                                }
                            }
                            Action {
                                text: qsTr("About Corvelin")
                                onTriggered: openAboutWindow()
                            }
                            Action {
                                text: qsTr("QUit")
                                onTriggered: rootwindow.close()
                            }
                        }
                    }

                    CloseButton {
                        id: quitbutton
                        objectName: "quitbutton"
                        width: 40
                        height: 40
                        anchors.right: parent.right
                        onClicked: rootwindow.close()
                    }
                }
            }

            // ---- mode buttons ----
            Item {
                width: parent.width
                height: 40

                Button {
                    id: autoButton
                    objectName: "autoButton"
                    width: 165
                    height: 40
                    anchors.left: parent.left
                    anchors.leftMargin: 10
                    checked: true
                    font.bold: true
                    contentItem: Text {
                        id: autoButtonText
                        objectName: "autoButtonText"
                        text: qsTr("auto")
                        color: "#386382"
                        font.pixelSize: 20
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 8
                        color: autoButton.checked ? "#C5E7FF" : "#EDEDED"
                    }
                    onClicked: {
                        autoButton.checked = true
                        manualButton.checked = false
                        searchButton.visible = true
                        inputPromptText.visible = false
                        manualInput.visible = false
                        deviceListModel.switchDeviceList(true)
                        listView.currentIndex = 0
                    }
                }

                Button {
                    id: manualButton
                    objectName: "manualButton"
                    width: 165
                    height: 40
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    checked: false
                    font.bold: true
                    contentItem: Text {
                        id: manualButtonText
                        objectName: "manualButtonText"
                        text: qsTr("manual")
                        color: "#386382"
                        font.pixelSize: 20
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 8
                        color: manualButton.checked ? "#C5E7FF" : "#EDEDED"
                    }
                    onClicked: {
                        manualButton.checked = true
                        autoButton.checked = false
                        searchButton.visible = false
                        inputPromptText.visible = true
                        manualInput.visible = true
                        deviceListModel.switchDeviceList(false)
                        listView.currentIndex = 0
                        manualInputIpAddress.forceActiveFocus()
                    }
                }
            }

            // ---- search ----
            Item {
                id: row
                width: parent.width
                height: 40

                Button {
                    id: searchButton
                    objectName: "searchButton"
                    width: 40
                    height: 40
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    background: Rectangle {
                        color: "#036EB7"
                    }
                    Image {
                        id: myImage
                        objectName: "myImage"
                        anchors.centerIn: parent
                        width: 30
                        height: 30
                        source: "1-02.png"
                        cache: false
                        asynchronous: true
                        smooth: true
                        fillMode: Image.PreserveAspectFit
                    }
                    onClicked: {
                        manualButton.enabled = false
                        autoButton.enabled = false
                        searchButton.enabled = false
                        searchTimer.start()
                        myAnimation.start()
                        deviceListModel.searchDevices()
                    }
                }

                // eight frames, 508 ms a turn, ten turns; it ends on the resting frame
                SequentialAnimation {
                    id: myAnimation
                    loops: 10
                    PropertyAnimation { target: myImage; property: "source"; from: "1-02.png"; to: "2-02.png"; duration: 62 }
                    PropertyAnimation { target: myImage; property: "source"; from: "2-02.png"; to: "3-02.png"; duration: 62 }
                    PropertyAnimation { target: myImage; property: "source"; from: "3-02.png"; to: "4-02.png"; duration: 62 }
                    PropertyAnimation { target: myImage; property: "source"; from: "4-02.png"; to: "5-02.png"; duration: 62 }
                    PropertyAnimation { target: myImage; property: "source"; from: "5-02.png"; to: "6-02.png"; duration: 65 }
                    PropertyAnimation { target: myImage; property: "source"; from: "6-02.png"; to: "7-02.png"; duration: 65 }
                    PropertyAnimation { target: myImage; property: "source"; from: "7-02.png"; to: "8-02.png"; duration: 65 }
                    PropertyAnimation { target: myImage; property: "source"; from: "8-02.png"; to: "1-02.png"; duration: 65 }
                }

                Timer {
                    id: searchTimer
                    objectName: "searchTimer"
                    interval: 5000
                    repeat: false
                    // enables the buttons whatever the cast state is by then
                    onTriggered: {
                        manualButton.enabled = true
                        autoButton.enabled = true
                        searchButton.enabled = true
                    }
                }

                Text {
                    id: inputPromptText
                    objectName: "inputPromptText"
                    anchors.centerIn: parent
                    text: qsTr("Please input cast ip address!")
                    color: "white"
                    font.pixelSize: 18
                    visible: false
                }
            }

            // ---- receivers ----
            Item {
                id: row2
                width: parent.width
                height: 475

                Rectangle {
                    id: rectangle
                    anchors.fill: parent
                    color: "#036EB7"

                    Rectangle {
                        id: listViewRect
                        width: parent.width - 10
                        height: 470
                        anchors.centerIn: parent

                        Column {
                            width: parent.width
                            height: 470

                            Row {
                                id: manualInput
                                objectName: "manualInput"
                                width: parent.width
                                height: 30
                                visible: false

                                Rectangle {
                                    width: parent.width
                                    height: 30
                                    color: "#EBEBEB"

                                    Rectangle {
                                        width: parent.width - 60
                                        height: 30
                                        radius: 10
                                        color: "#EFF2F8"
                                        border.width: 1
                                        border.color: "#9DAFC6"

                                        TextInput {
                                            id: manualInputIpAddress
                                            objectName: "manualInputIpAddress"
                                            anchors.fill: parent
                                            horizontalAlignment: TextInput.AlignHCenter
                                            verticalAlignment: TextInput.AlignVCenter
                                            validator: RegExpValidator {
                                                regExp: /^([01]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])\.([01]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])\.([01]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])\.([01]?[0-9]{1,2}|2[0-4][0-9]|25[0-5])$/
                                            }
                                            onAccepted: manualStartCast()
                                        }
                                    }

                                    Button {
                                        id: manualMirrorbutton
                                        objectName: "manualMirrorbutton"
                                        width: 30
                                        height: 30
                                        anchors.right: parent.right
                                        anchors.rightMargin: 5
                                        background: Image {
                                            source: "ip-mirror.png"
                                        }
                                        onClicked: manualStartCast()
                                    }
                                }
                            }

                            Row {
                                id: row1
                                width: parent.width
                                height: 440

                                ListView {
                                    id: listView
                                    objectName: "listView"
                                    width: parent.width
                                    height: parent.height
                                    orientation: ListView.Vertical
                                    clip: true
                                    model: deviceListModel
                                    delegate: listViewDelegate
                                    highlight: Rectangle {
                                        color: "#C1E3FF"
                                    }
                                    ScrollBar.vertical: ScrollBar {
                                        id: scrollBar
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: listViewDelegate

        Item {
            id: listItem0
            width: listView.width
            height: 70
            property bool isHover: false

            // A click on the row's picture, name or address selects the row; a right click on the
            // selected row opens its menu (hand-entered receivers, while idle).
            function rowClicked(button) {
                if (button === Qt.RightButton) {
                    console.log("########### 0000 ")
                    if (listView.currentIndex !== index)
                        listView.currentIndex = index
                    else if (manualButton.checked && devController.devCastState === 0)
                        popupMenu.popup()
                } else {
                    listView.currentIndex = index
                    console.log("########### 1111 ")
                }
            }
            // A double click on the name or address renames a hand-entered receiver while idle.
            function rowDoubleClicked() {
                console.log("########### 222 ")
                if (manualButton.checked && devController.devCastState === 0) {
                    changeNameDialog.open()
                    newHostName.text = name
                    newHostName.forceActiveFocus()
                }
            }

            Menu {
                id: popupMenu
                objectName: "popupMenu"
                width: 60
                height: 30
                MenuItem {
                    text: qsTr("delete")
                    onTriggered: deviceListModel.deleteManualDevice(name, ipAddress)
                }
            }

            Rectangle {
                id: listItem
                objectName: "listItem"
                anchors.fill: parent
                border.color: "darkGray"
                color: listView.currentIndex === index ? "#C1E3FF"
                                                       : (listItem0.isHover ? "#E9F5FF" : "white")
            }

            Row {
                id: listrow

                Item {
                    id: column3
                    width: 80
                    height: 70

                    Image {
                        id: imageDeivce
                        objectName: "imageDeivce"
                        anchors.centerIn: parent
                        width: 60
                        height: 60
                        source: "host.png"
                    }
                    MouseArea {
                        anchors.fill: imageDeivce
                        acceptedButtons: Qt.LeftButton | Qt.RightButton
                        onClicked: listItem0.rowClicked(mouse.button)
                    }
                }

                Column {
                    id: column1
                    width: 200
                    height: 70

                    // names and addresses come from the network and the list file: never
                    // read them as markup
                    Text {
                        id: element
                        objectName: "element"
                        x: 20
                        width: 180
                        height: 35
                        text: model.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 18
                        horizontalAlignment: Text.AlignLeft
                        verticalAlignment: Text.AlignVCenter
                        MouseArea {
                            anchors.fill: parent
                            acceptedButtons: Qt.LeftButton | Qt.RightButton
                            onClicked: listItem0.rowClicked(mouse.button)
                            onDoubleClicked: listItem0.rowDoubleClicked()
                        }
                    }
                    Text {
                        id: element1
                        objectName: "element1"
                        x: 20
                        width: 180
                        height: 35
                        text: model.ipAddress
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 18
                        horizontalAlignment: Text.AlignLeft
                        verticalAlignment: Text.AlignVCenter
                        MouseArea {
                            anchors.fill: parent
                            acceptedButtons: Qt.LeftButton | Qt.RightButton
                            onClicked: listItem0.rowClicked(mouse.button)
                            onDoubleClicked: listItem0.rowDoubleClicked()
                        }
                    }
                }

                Item {
                    id: column2
                    width: 60
                    height: 70

                    Image {
                        id: imageState
                        objectName: "imageState"
                        anchors.centerIn: parent
                        width: 60
                        height: 60
                        source: devController.devCastIndex === index ? "stop.png"
                                : (listView.currentIndex === index ? "play.png" : "play_disable.png")
                    }
                    MouseArea {
                        anchors.fill: imageState
                        onClicked: {
                            if (devController.devCastState === 1 && index === devController.devCastIndex) {
                                // the reset of the cast state brings the idle look back
                                devController.stopCast()
                                return
                            }
                            if (listView.currentIndex === index) {
                                var result = devController.startCast(name, ipAddress)
                                if (result === 0) {
                                    selectedName = name
                                    selectedIpAddress = ipAddress
                                }
                                showStartOutcome(result, index)
                            }
                            listView.currentIndex = index
                        }
                    }
                }
            }

            // tracks the pointer for the hover colour; every press goes on to the areas below
            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
                propagateComposedEvents: true
                onEntered: listItem0.isHover = true
                onExited: listItem0.isHover = false
                onPressed: mouse.accepted = false
                onReleased: mouse.accepted = false
                onClicked: mouse.accepted = false
            }
        }
    }

    // ---- PIN dialog ----
    Dialog {
        id: pincodedialog
        objectName: "pincodedialog"
        x: 0
        y: 50
        width: 360
        height: 410
        background: Rectangle {
            color: "#036EB8"
        }

        onAccepted: {
            inputText = pincodeInputText.text
            if (inputText.length === 4) {
                startCastTest(inputText)
                inputText = ""
                pincodeInputText.text = ""
            }
        }

        Rectangle {
            anchors.fill: parent
            color: "#036EB8"

            Rectangle {
                id: titleRect
                width: parent.width
                height: 60
                color: "#036EB8"

                Text {
                    width: parent.width
                    height: 50
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: qsTr("Please input input code!")
                    color: "white"
                    font.pixelSize: 20
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignBottom
                }

                CloseButton {
                    objectName: "pinCloseButton"
                    width: 30
                    height: 30
                    anchors.top: parent.top
                    anchors.right: parent.right
                    onClicked: {
                        inputText = ""
                        pincodeInputText.text = ""
                        pincodedialog.close()
                    }
                }
            }

            Rectangle {
                id: rectangle2
                anchors.top: titleRect.bottom
                width: parent.width
                height: 330
                color: "#EBEBEB"

                Rectangle {
                    id: inputBox
                    width: 160
                    height: 40
                    anchors.top: parent.top
                    anchors.topMargin: 5
                    anchors.horizontalCenter: parent.horizontalCenter
                    color: "#f0f0f0"
                    border.width: 1
                    border.color: "#c0c0c0"
                    radius: 5

                    TextInput {
                        id: pincodeInputText
                        objectName: "pincodeInputText"
                        anchors.fill: parent
                        horizontalAlignment: TextInput.AlignHCenter
                        verticalAlignment: TextInput.AlignVCenter
                        font.pixelSize: 18
                        validator: RegExpValidator {
                            regExp: /^([0-9]{4})$/
                        }
                        onAccepted: pincodedialog.accept()
                    }
                }

                Grid {
                    objectName: "pinKeypad"
                    columns: 3
                    rows: 4
                    spacing: 10
                    anchors.top: inputBox.bottom
                    anchors.topMargin: 20
                    anchors.horizontalCenter: parent.horizontalCenter

                    Repeater {
                        model: ["1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0"]
                        Button {
                            objectName: "pinKey" + modelData
                            text: modelData
                            // "*" adds nothing
                            onClicked: inputTextOnclicked(modelData === "*" ? "" : modelData)
                            onDoubleClicked: pincodeInputText.forceActiveFocus()
                        }
                    }
                    Button {
                        objectName: "pinKeyBackspace"
                        text: "backspace"
                        onClicked: {
                            inputText = pincodeInputText.text
                            if (inputText.length > 0) {
                                inputText = inputText.substring(0, inputText.length - 1)
                                pincodeInputText.text = inputText
                            }
                            pincodeInputText.forceActiveFocus()
                        }
                        onDoubleClicked: pincodeInputText.forceActiveFocus()
                    }
                }

                Button {
                    objectName: "pinOkButton"
                    text: "OK"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 20
                    onClicked: {
                        inputText = pincodeInputText.text
                        if (inputText.length === 4)
                            pincodedialog.accept()
                        else
                            pincodeInputText.forceActiveFocus()
                    }
                    onDoubleClicked: pincodeInputText.forceActiveFocus()
                }
            }
        }
    }

    // ---- rename dialog ----
    Dialog {
        id: changeNameDialog
        objectName: "changeNameDialog"
        x: 20
        y: 200
        width: 320
        height: 170
        background: Rectangle {
            color: "#036EB8"
        }

        Rectangle {
            anchors.fill: parent
            color: "#036EB8"

            Column {
                anchors.fill: parent

                Row {
                    width: parent.width
                    height: 50
                    Text {
                        width: parent.width
                        height: 50
                        text: qsTr("please intput new host name!")
                        color: "#ffffff"
                        font.pixelSize: 16
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignBottom
                    }
                }
                Item {
                    width: parent.width
                    height: 50
                    Rectangle {
                        width: parent.width - 60
                        height: 40
                        anchors.centerIn: parent
                        radius: 5
                        color: "#EFF2F8"
                        border.width: 1
                        border.color: "#9DAFC6"

                        TextInput {
                            id: newHostName
                            objectName: "newHostName"
                            anchors.fill: parent
                            font.pointSize: 14
                            horizontalAlignment: TextInput.AlignHCenter
                            verticalAlignment: TextInput.AlignVCenter
                            onAccepted: {
                                deviceListModel.changeDeviceName(listView.currentIndex, newHostName.text)
                                changeNameDialog.close()
                            }
                        }
                    }
                }
                Item {
                    width: parent.width
                    height: 50
                    Button {
                        objectName: "renameOkButton"
                        width: 80
                        height: 35
                        anchors.left: parent.left
                        anchors.leftMargin: 50
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("ok")
                        onClicked: {
                            deviceListModel.changeDeviceName(listView.currentIndex, newHostName.text)
                            changeNameDialog.close()
                        }
                    }
                    Button {
                        objectName: "renameCancelButton"
                        width: 80
                        height: 35
                        anchors.right: parent.right
                        anchors.rightMargin: 50
                        anchors.verticalCenter: parent.verticalCenter
                        text: qsTr("cancel")
                        onClicked: changeNameDialog.close()
                    }
                }
            }

            CloseButton {
                objectName: "renameCloseButton"
                width: 20
                height: 20
                anchors.top: parent.top
                anchors.right: parent.right
                onClicked: changeNameDialog.close()
            }
        }
    }

    // ---- connection error ----
    Dialog {
        id: connectFaildDialog
        objectName: "connectFaildDialog"
        x: 20
        y: 200
        width: 320
        height: 150
        background: Rectangle {
            color: "#036EB8"
        }

        Rectangle {
            width: parent.width - 20
            height: 50
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 30
            color: "#EBEBEB"

            Text {
                anchors.centerIn: parent
                text: qsTr("Connection error!")
                color: "red"
                font.pixelSize: 20
            }
        }

        CloseButton {
            objectName: "errorCloseButton"
            width: 20
            height: 20
            anchors.top: parent.top
            anchors.right: parent.right
            onClicked: connectFaildDialog.close()
        }
    }
}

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

    DeviceCtl {
        id: devController
        devCastIndex: -1
        devCastState: 0
        devAudState: 0
    }

    Component.onCompleted: {
        controller.loadCurLanguage()
        deviceListModel.getManualDevices()
    }
}

import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Window 2.12

Window {
    id: aboutWindow
    objectName: "aboutWindow"
    width: 600
    height: 340
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowTitleHint
    color: "#036EB7"
    title: ""

    Rectangle {
        width: parent.width
        height: 40

        Rectangle {
            id: moveTitle
            anchors.fill: parent
            color: "#036EB7"

            MouseArea {
                property point clickAboutPos: "0,0"
                anchors.fill: parent
                onPressed: clickAboutPos = Qt.point(mouse.x, mouse.y)
                onPositionChanged: {
                    aboutWindow.setX(aboutWindow.x + mouse.x - clickAboutPos.x)
                    aboutWindow.setY(aboutWindow.y + mouse.y - clickAboutPos.y)
                }
            }

            Button {
                id: quitbutton
                objectName: "aboutQuitbutton"
                width: 40
                height: 40
                anchors.right: parent.right
                background: Rectangle {
                    color: "#036EB7"
                }
                Image {
                    id: image
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    source: "close_normal.png"
                }
                onClicked: aboutWindow.close()
            }

            Text {
                objectName: "aboutTitle"
                anchors.verticalCenter: parent.verticalCenter
                anchors.left: parent.left
                anchors.leftMargin: 10
                text: qsTr("About TALVO")
                color: "white"
                font.pixelSize: 20
            }
        }
    }

    Rectangle {
        id: rectangle
        y: 40
        width: parent.width
        height: 300
        color: "white"

        Text {
            objectName: "aboutVersion"
            anchors.centerIn: parent
            text: qsTr("Version") + " : V1.0.7"
        }
    }
}

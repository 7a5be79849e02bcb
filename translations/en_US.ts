<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>about</name>
    <message>
        <source>About TALVO</source>
        <translation>About TALVO</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>TALVO</source>
        <translation>TALVO</translation>
    </message>
    <message>
        <source>auto</source>
        <translation>auto</translation>
    </message>
    <message>
        <source>manual</source>
        <translation>manual</translation>
    </message>
    <message>
        <source>Please input cast ip address!</source>
        <translation>Please input cast ip address!</translation>
    </message>
    <message>
        <source>delete</source>
        <translation>delete</translation>
    </message>
    <message>
        <source>Start audio sharing</source>
        <translation>Start audio sharing</translation>
    </message>
    <message>
        <source>Stop audio sharing</source>
        <translation>Stop audio sharing</translation>
    </message>
    <message>
        <source>Single screen</source>
        <translation>Single screen</translation>
    </message>
    <message>
        <source>Capture ratio</source>
        <translation>Capture ratio</translation>
    </message>
    <message>
        <source>Original</source>
        <translation>Original</translation>
    </message>
    <message>
        <source>4:3</source>
        <translation>4:3</translation>
    </message>
    <message>
        <source>16:9</source>
        <translation>16:9</translation>
    </message>
    <message>
        <source>16:10</source>
        <translation>16:10</translation>
    </message>
    <message>
        <source>Encoding mode</source>
        <translation>Encoding mode</translation>
    </message>
    <message>
        <source>CRF</source>
        <translation>CRF</translation>
    </message>
    <message>
        <source>ABR</source>
        <translation>ABR</translation>
    </message>
    <message>
        <source>About Corvelin</source>
        <translation>About Corvelin</translation>
    </message>
    <message>
        <source>QUit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Please input input code!</source>
        <translation>Please input the PIN code!</translation>
    </message>
    <message>
        <source>please intput new host name!</source>
        <translation>Please input a new host name!</translation>
    </message>
    <message>
        <source>ok</source>
        <translation>ok</translation>
    </message>
    <message>
        <source>cancel</source>
        <translation>cancel</translation>
    </message>
    <message>
        <source>Connection error!</source>
        <translation>Connection error!</translation>
    </message>
</context>
</TS>

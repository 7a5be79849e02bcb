<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>about</name>
    <message>
        <source>About TALVO</source>
        <translation>关于 TALVO</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>版本</translation>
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
        <translation>自动</translation>
    </message>
    <message>
        <source>manual</source>
        <translation>手动</translation>
    </message>
    <message>
        <source>Please input cast ip address!</source>
        <translation>请输入投屏 IP 地址！</translation>
    </message>
    <message>
        <source>delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <source>Start audio sharing</source>
        <translation>开始共享音频</translation>
    </message>
    <message>
        <source>Stop audio sharing</source>
        <translation>停止共享音频</translation>
    </message>
    <message>
        <source>Single screen</source>
        <translation>单屏显示</translation>
    </message>
    <message>
        <source>Capture ratio</source>
        <translation>采集比例</translation>
    </message>
    <message>
        <source>Original</source>
        <translation>原始比例</translation>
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
        <translation>编码模式</translation>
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
        <translation>关于 Corvelin</translation>
    </message>
    <message>
        <source>QUit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Please input input code!</source>
        <translation>请输入投屏码！</translation>
    </message>
    <message>
        <source>please intput new host name!</source>
        <translation>请输入新的设备名称！</translation>
    </message>
    <message>
        <source>ok</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Connection error!</source>
        <translation>连接失败！</translation>
    </message>
</context>
</TS>

#pragma once

// Quendel Pad driven as a person drives it: a desktop chosen and connected to, strokes drawn with
// the mouse, the tool bar's tools.

#include "linktestsupport.h"
#include "padwindow.h"

#include <QAction>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <QToolBar>

#include <gtest/gtest.h>

inline bool PadConnected(const TPadWindow& pad)
{
    return pad.LinkStatus().startsWith(QStringLiteral("Connected to"));
}

// Connects to the desktop the list shows first, once it shows one.
inline void ConnectPad(TPadWindow& pad)
{
    auto* desktops = pad.findChild<QComboBox*>(QStringLiteral("desktops"));
    ASSERT_TRUE(WaitUntil([&] { return desktops->count() > 0; })) << pad.LinkStatus().toStdString();
    QTest::mouseClick(pad.findChild<QPushButton*>(QStringLiteral("connect")), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return PadConnected(pad); })) << pad.LinkStatus().toStdString();
}

// A mouse stroke on the drawing area: pressed at `from`, moved there in four steps, released.
inline void DrawStroke(QWidget* area, QPoint from, QPoint to)
{
    QTest::mousePress(area, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 4; ++i)
        QTest::mouseMove(area, from + (to - from) * i / 4);
    QTest::mouseRelease(area, Qt::LeftButton, {}, to);
}

// One of the drawing tool bar's tools, by its object name: "pen", "undo", "clear"...
inline QAction* PadTool(const TPadWindow& pad, const char* name)
{
    return pad.findChild<QToolBar*>(QStringLiteral("drawingTools"))
        ->findChild<QAction*>(QLatin1String(name));
}

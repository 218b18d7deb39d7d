#pragma once

#include "uScene.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// A drawing written as text, one action a line; see docs/action-script.md.
struct TScriptedAction
{
    int Line = 0;      // 1-based line of the script it came from
    QByteArray Stream; // the bytes to send as one "SceneUpdate"
};

struct TActionScript
{
    std::vector<TScriptedAction> Actions;
    QStringList Errors; // "line N: what is wrong", one per bad line; empty when all is well

    bool IsValid() const { return Errors.isEmpty(); }
};

TActionScript ParseActionScript(const QString& text);

// The built-in drawing of `quendel-peer demo`: colours, widths, a background and an undo.
QString DemoActionScript();

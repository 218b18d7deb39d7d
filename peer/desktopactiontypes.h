#pragma once

#include <QByteArray>

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

// The action types a desktop draws, and each action made to fit them before it is sent to it.
// Until the desktop says, every type counts as drawn and actions go as they are. A desktop that
// draws no ink gets each ink piece as a freehand stroke of the pen's width, a piece that continues
// a stroke without its first point (the point the piece before it ended at, so that no segment is
// drawn twice); an eraser or laser action that it does not draw is left out, said once for each
// type. An undo that would take back an action left out is left out as well, so that the undo
// takes back on that desktop what it takes back on one that draws everything. Not thread-safe.
class TDesktopActionTypes
{
public:
    // A desktop that sent its name without its types draws these, 00 to 06.
    void LearnOlderDesktop();
    // The bytes of the desktop's "ActionTypes": one byte per type it draws.
    void Learn(const QByteArray& types);
    // Back to knowing nothing of the desktop, for a new connection.
    void Forget();

    bool Draws(std::uint8_t type) const { return fDrawn.test(type); }
    // The action stream to send in place of `action`, or nothing when it is left out. A stream that
    // is not one well-formed action goes as it is.
    std::optional<QByteArray> Fit(const QByteArray& action);

private:
    // One warning line for the first action of a type that cannot go as it is.
    void SayOnce(std::uint8_t type);

    std::bitset<256> fDrawn = std::bitset<256>().set();
    std::bitset<256> fSaid;
    // This sender's actions the desktop stores, whether they were sent or left out: how many, and
    // the places among them of those left out, ascending.
    std::uint64_t fStored = 0;
    std::vector<std::uint64_t> fLeftOutAt;
};

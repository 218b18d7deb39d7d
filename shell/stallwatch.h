#pragma once

class QObject;

// Off unless switched on (QT_LOGGING_RULES="quendel.stall.debug=true"): a heartbeat on the
// calling (UI) thread every millisecond, and one line for each beat that came more than a quarter
// of a frame late, with the time since the one before: how long the thread was kept from its
// events, whatever kept it there. The heartbeat is a child of `owner`.
void WatchStalls(QObject* owner);

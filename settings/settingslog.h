#pragma once

#include <QLoggingCategory>

// What the programs make of their config file, environment and options: the values they ignore.
Q_DECLARE_LOGGING_CATEGORY(lcSettings)

#pragma once

#include <QLoggingCategory>

// Everything the link does is logged under this category, one line per event.
Q_DECLARE_LOGGING_CATEGORY(lcLink)

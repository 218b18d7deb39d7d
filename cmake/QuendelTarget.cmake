# One place for the compiler settings every target of ours shares.

# Most of a translation unit's compile time goes to Qt's and the standard library's headers: GCC
# reads them once per build tree from a precompiled header. Each set is compiled once, by a target
# of its own with our flags, and every target of that kind reuses it. The headers are named with
# their module, so that a target which falls back to reading them (GCC does when a precompiled
# header does not fit) finds them whatever Qt modules it links.
option(QUENDEL_PRECOMPILED_HEADERS "Precompile Qt's and the standard library's headers (GCC)" ON)
set(QUENDEL_PCH_qt
    <algorithm> <chrono> <deque> <functional> <map> <memory> <mutex> <optional> <vector>
    <QtCore/QByteArray> <QtCore/QDir> <QtCore/QFile> <QtCore/QHash> <QtCore/QList>
    <QtCore/QLoggingCategory> <QtCore/QObject> <QtCore/QPointer> <QtCore/QString>
    <QtCore/QThread> <QtCore/QTimer> <QtCore/QUuid> <QtNetwork/QHostAddress>
    <QtNetwork/QSslSocket> <QtNetwork/QTcpSocket> <QtGui/QImage> <QtGui/QPainter>)
set(QUENDEL_PCH_widgets ${QUENDEL_PCH_qt}
    <QtWidgets/QApplication> <QtWidgets/QLabel> <QtWidgets/QPushButton> <QtWidgets/QWidget>)
# Not QtTest: its headers read QT_TESTCASE_BUILDDIR, which Qt6::Test sets to each target's folder.
set(QUENDEL_PCH_tests ${QUENDEL_PCH_widgets} <gtest/gtest.h> <QtCore/QTemporaryDir>)
set(QUENDEL_PCH_qt_LIBRARIES Qt6::Core Qt6::Gui Qt6::Network)
set(QUENDEL_PCH_widgets_LIBRARIES ${QUENDEL_PCH_qt_LIBRARIES} Qt6::Widgets)
set(QUENDEL_PCH_tests_LIBRARIES ${QUENDEL_PCH_widgets_LIBRARIES} GTest::gtest)
# The suites spend their time waiting on sockets, windows and browsers, not computing: they are
# built for a short build rather than a fast run, with the line tables that a sanitizer's or a
# debugger's backtrace needs. Their precompiled headers are built with the same flags.
set(QUENDEL_PCH_tests_OPTIONS -O1 -g1)

function(quendel_compile_options target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
endfunction()

# quendel_target(target [PCH qt|widgets|tests|none]): our flags, the set's own flags, and the
# precompiled headers of the set named (qt, the default: Core, Gui and Network).
function(quendel_target target)
    cmake_parse_arguments(ARG "" "PCH" "" ${ARGN})
    quendel_compile_options(${target})
    if(NOT ARG_PCH)
        set(ARG_PCH qt)
    endif()
    target_compile_options(${target} PRIVATE ${QUENDEL_PCH_${ARG_PCH}_OPTIONS})
    if(NOT QUENDEL_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
       OR ARG_PCH STREQUAL "none")
        return()
    endif()
    set(owner quendel_pch_${ARG_PCH})
    if(NOT TARGET ${owner})
        add_library(${owner} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
        target_link_libraries(${owner} PRIVATE ${QUENDEL_PCH_${ARG_PCH}_LIBRARIES})
        quendel_compile_options(${owner})
        target_compile_options(${owner} PRIVATE ${QUENDEL_PCH_${ARG_PCH}_OPTIONS})
        target_compile_options(${owner} PRIVATE -fpch-preprocess)
        target_precompile_headers(${owner} PRIVATE ${QUENDEL_PCH_${ARG_PCH}})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
    # Marks in the preprocessed source which compiled header it uses, as ccache reads it.
    target_compile_options(${target} PRIVATE -fpch-preprocess)
endfunction()

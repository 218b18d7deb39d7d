# A manual page: the hand-written PAGE with, in place of @MANUAL_SECTIONS@, the sections that
# PROGRAM prints from the table its --help comes from.
#   cmake -DPROGRAM=... -DPAGE=... -DOUTPUT=... -DPROJECT_VERSION=... -P assemble.cmake
execute_process(COMMAND ${PROGRAM} --manual-sections
    OUTPUT_VARIABLE MANUAL_SECTIONS RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --manual-sections failed: ${result}")
endif()
string(STRIP "${MANUAL_SECTIONS}" MANUAL_SECTIONS)
configure_file(${PAGE} ${OUTPUT} @ONLY)

# Builds the test installer with makensis: the plug-in alone in a folder
# of its own (makensis reads every DLL of its plug-in folders), then the
# script with the files it stages, for the plug-in's width (TARGET:
# x86-unicode or amd64-unicode).
#   cmake -DMAKENSIS= -DTARGET= -DSCRIPT= -DOUT_FILE= -DPLUGIN= -DPLUGIN_DIR= -DMANAGER_FILE= -DCSP_FILE= -DSHELL_FILE= -P MakeSetup.cmake

# makensis finds an installer's stub and its own plug-ins (x64.nsh calls the
# System plug-in) by target; without them it would only say that our
# plug-in was not found. Debian ships both widths in nsis-common.
execute_process(COMMAND ${MAKENSIS} -HDRINFO OUTPUT_VARIABLE hdrinfo ERROR_VARIABLE hdrinfo)
if(NOT hdrinfo MATCHES "NSISDIR=([^,\r\n]+)")
  message(FATAL_ERROR "makensis -HDRINFO names no NSISDIR:\n${hdrinfo}")
endif()
set(nsis_dir ${CMAKE_MATCH_1})
foreach(needed Stubs/zlib-${TARGET} Plugins/${TARGET}/System.dll)
  if(NOT EXISTS ${nsis_dir}/${needed})
    message(FATAL_ERROR "makensis cannot build an installer for ${TARGET}: ${nsis_dir}/${needed} is missing "
                        "(Debian package nsis-common)")
  endif()
endforeach()

file(REMOVE_RECURSE ${PLUGIN_DIR})
file(MAKE_DIRECTORY ${PLUGIN_DIR})
file(COPY ${PLUGIN} DESTINATION ${PLUGIN_DIR})
execute_process(
  COMMAND ${MAKENSIS} -V2 -DTARGET=${TARGET} -DOUT_FILE=${OUT_FILE} -DPLUGIN_DIR=${PLUGIN_DIR}
          -DMANAGER_FILE=${MANAGER_FILE} -DCSP_FILE=${CSP_FILE} -DSHELL_FILE=${SHELL_FILE} ${SCRIPT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "makensis failed: ${result}")
endif()

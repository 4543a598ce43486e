# Builds the test installer with makensis: the plug-in alone in a folder
# of its own (makensis reads every DLL of its plug-in folders), then the
# script with the files it stages.
#   cmake -DMAKENSIS= -DSCRIPT= -DOUT_FILE= -DPLUGIN= -DPLUGIN_DIR= -DMANAGER_FILE= -DCSP_FILE= -DSHELL_FILE= -P MakeSetup.cmake
file(REMOVE_RECURSE ${PLUGIN_DIR})
file(MAKE_DIRECTORY ${PLUGIN_DIR})
file(COPY ${PLUGIN} DESTINATION ${PLUGIN_DIR})
execute_process(
  COMMAND ${MAKENSIS} -V2 -DOUT_FILE=${OUT_FILE} -DPLUGIN_DIR=${PLUGIN_DIR} -DMANAGER_FILE=${MANAGER_FILE}
          -DCSP_FILE=${CSP_FILE} -DSHELL_FILE=${SHELL_FILE} ${SCRIPT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "makensis failed: ${result}")
endif()

# Builds the example installer of installer/example with makensis, from a
# folder holding the product files under the names the script expects, and
# the plug-in alone in a folder of its own.
#   cmake -DMAKENSIS= -DSCRIPT= -DOUT_FILE= -DTARGET= -DWORK_DIR= -DPLUGIN= -DFILES="a;b;..." -P MakeExample.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/plugin ${WORK_DIR}/files)
file(COPY ${PLUGIN} DESTINATION ${WORK_DIR}/plugin)
file(COPY ${FILES} DESTINATION ${WORK_DIR}/files)
execute_process(
  COMMAND ${MAKENSIS} -V2 -DTARGET=${TARGET} -DOUT_FILE=${OUT_FILE} -DPLUGIN_DIR=${WORK_DIR}/plugin
          -DFILES_DIR=${WORK_DIR}/files ${SCRIPT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "makensis failed: ${result}")
endif()

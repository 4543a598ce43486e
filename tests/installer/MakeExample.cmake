# Builds the example installer of installer/example with makensis, from a
# folder holding the product files under the names the script expects, and
# the plug-in alone in a folder of its own.
#   cmake -DMAKENSIS= -DSCRIPT= -DOUT_FILE= -DTARGET= -DWORK_DIR= -DPLUGIN= -DFILES="a;b;..."
#         [-DFILES_X64="a;b;..."] -P MakeExample.cmake
# FILES_X64: the 64-bit build's files, which a 32-bit installer carries to
# install on 64-bit Windows too.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/plugin ${WORK_DIR}/files)
file(COPY ${PLUGIN} DESTINATION ${WORK_DIR}/plugin)
file(COPY ${FILES} DESTINATION ${WORK_DIR}/files)
set(x64_define)
if(FILES_X64)
  foreach(file IN LISTS FILES_X64)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "the 32-bit example installer carries the 64-bit build's files too, and ${file} "
                          "is missing: build x86_64 first (tools/build.sh x86_64)")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${WORK_DIR}/files-x64)
  file(COPY ${FILES_X64} DESTINATION ${WORK_DIR}/files-x64)
  set(x64_define -DFILES_DIR_X64=${WORK_DIR}/files-x64)
endif()
execute_process(
  COMMAND ${MAKENSIS} -V2 -DTARGET=${TARGET} -DOUT_FILE=${OUT_FILE} -DPLUGIN_DIR=${WORK_DIR}/plugin
          -DFILES_DIR=${WORK_DIR}/files ${x64_define} ${SCRIPT}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "makensis failed: ${result}")
endif()

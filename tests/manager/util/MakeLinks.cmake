# Makes host symbolic links inside the build's Wine prefixes for the
# tree-removal test: Wine shows a host link as a reparse point but cannot
# make one itself. C:\zimo-util-links holds outside\keep.txt, a tree with a
# file, a subfolder and a link to outside, and a link named alias to outside.
#   cmake -DROOT=<build folder> -P MakeLinks.cmake
foreach(prefix wineprefix wineprefix-x11)
  set(drive "${ROOT}/${prefix}/drive_c")
  if(NOT IS_DIRECTORY "${drive}")
    continue()
  endif()
  set(base "${drive}/zimo-util-links")
  file(REMOVE_RECURSE "${base}")
  file(MAKE_DIRECTORY "${base}/outside" "${base}/tree/sub")
  file(WRITE "${base}/outside/keep.txt" "keep")
  file(WRITE "${base}/tree/one.txt" "1")
  file(WRITE "${base}/tree/sub/two.txt" "2")
  file(CREATE_LINK "../outside" "${base}/tree/link" SYMBOLIC)
  file(CREATE_LINK "outside" "${base}/alias" SYMBOLIC)
endforeach()

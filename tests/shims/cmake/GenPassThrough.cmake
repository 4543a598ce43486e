# cmake -P GenPassThrough.cmake, at build time, for one shim DLL.
#
# Reads the export names of Wine's builtin DLL (objdump -p) and writes:
#   OUT_DEF    the shim's .def: its own exports, then every other builtin
#              export bound to a pass-through thunk
#   OUT_ASM    one "jmp *slot" thunk per pass-through export; a bare jump
#              keeps any calling convention intact on x86_64 and i686
#   OUT_TABLE  the names in slot order, for the shim to resolve at attach
#
# Variables: OBJDUMP BUILTIN ARCH (x86_64|i686) OWN_FILE LIBRARY PREFIX
#            OUT_DEF OUT_ASM OUT_TABLE

# Keep empty list elements: the blank line after the name table ends it.
cmake_policy(SET CMP0007 NEW)

foreach(var OBJDUMP BUILTIN ARCH OWN_FILE LIBRARY PREFIX OUT_DEF OUT_ASM OUT_TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GenPassThrough: ${var} not set")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${BUILTIN}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "GenPassThrough: ${OBJDUMP} -p ${BUILTIN} failed")
endif()

# Names sit in the "[Ordinal/Name Pointer] Table" section, one per line as
# "\t[ n] Name", up to the first blank line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "GenPassThrough: no export names in ${BUILTIN}")
endif()
string(SUBSTRING "${dump}" ${at} -1 dump)
string(REPLACE "\n" ";" lines "${dump}")
list(REMOVE_AT lines 0)
set(builtin_names)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*$")
    break()
  endif()
  if(line MATCHES "^[ \t]*\\[[ 0-9]+\\][ \t]+([A-Za-z_][A-Za-z0-9_@]*)[ \t]*$")
    list(APPEND builtin_names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH builtin_names count)
if(count EQUAL 0)
  message(FATAL_ERROR "GenPassThrough: no export names parsed from ${BUILTIN}")
endif()

file(STRINGS ${OWN_FILE} own_lines)
set(own)
foreach(line IN LISTS own_lines)
  string(STRIP "${line}" line)
  if(line AND NOT line MATCHES "^#")
    list(APPEND own "${line}")
  endif()
endforeach()

if(ARCH STREQUAL "i686")
  set(sym_prefix "_")
  set(slot_size 4)
else()
  set(sym_prefix "")
  set(slot_size 8)
endif()

set(def "LIBRARY ${LIBRARY}\nEXPORTS\n")
foreach(name IN LISTS own)
  string(APPEND def "  ${name}\n")
endforeach()
set(asm "  .text\n")
set(table "// Generated from ${BUILTIN}; do not edit.\n")
string(APPEND table "inline constexpr const char* k${PREFIX}PassThroughNames[] = {\n")
set(slot 0)
foreach(name IN LISTS builtin_names)
  list(FIND own "${name}" own_at)
  if(NOT own_at EQUAL -1)
    continue()
  endif()
  set(thunk "${PREFIX}_pt_${slot}")
  math(EXPR offset "${slot} * ${slot_size}")
  string(APPEND def "  ${name} = ${thunk}\n")
  string(APPEND asm "  .globl ${sym_prefix}${thunk}\n  .p2align 4\n${sym_prefix}${thunk}:\n")
  if(ARCH STREQUAL "i686")
    string(APPEND asm "  jmp *(${sym_prefix}${PREFIX}_pt_slots+${offset})\n")
  else()
    string(APPEND asm "  jmp *(${PREFIX}_pt_slots+${offset})(%rip)\n")
  endif()
  string(APPEND table "    \"${name}\",\n")
  math(EXPR slot "${slot} + 1")
endforeach()
math(EXPR bytes "${slot} * ${slot_size} + ${slot_size}")
string(APPEND asm "  .data\n  .globl ${sym_prefix}${PREFIX}_pt_slots\n  .p2align 3\n${sym_prefix}${PREFIX}_pt_slots:\n  .space ${bytes}\n")
string(APPEND table "};\ninline constexpr unsigned k${PREFIX}PassThroughCount = ${slot};\n")

# Rewrite only on change so that dependants do not rebuild for nothing.
foreach(pair "OUT_DEF;def" "OUT_ASM;asm" "OUT_TABLE;table")
  list(GET pair 0 out_var)
  list(GET pair 1 content_var)
  set(path "${${out_var}}")
  set(old "")
  if(EXISTS "${path}")
    file(READ "${path}" old)
  endif()
  if(NOT old STREQUAL "${${content_var}}")
    file(WRITE "${path}" "${${content_var}}")
  endif()
endforeach()

# Fails when LIBRARY holds an aligned move of a 32- or 64-byte vector to or
# from the stack (rsp or rbp based): on Windows the compiler cannot promise
# that alignment, and such a move faults. Run with -DOBJDUMP= -DLIBRARY=.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY} OUTPUT_VARIABLE _code RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "vmov(dqa|dqa32|dqa64|aps|apd)[ \t]+[^\n]*%[yz]mm[0-9]+[^\n]*\\(%[re](sp|bp)\\)|vmov(dqa|dqa32|dqa64|aps|apd)[ \t]+[^\n]*\\(%[re](sp|bp)\\)[^\n]*%[yz]mm[0-9]+" _found "${_code}")
if(_found)
  list(JOIN _found "\n  " _lines)
  message(FATAL_ERROR "${LIBRARY}: aligned vector moves on the stack, which fault on Windows:\n  ${_lines}")
endif()

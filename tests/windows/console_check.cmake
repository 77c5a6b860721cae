# Runs the console probe on a console of its own: under Wine, a pseudo-terminal made by
# `script` gives the program a real console, which shows what the program wrote as the
# terminal receives it. -DPROBE=<program> [-DEMULATOR=<wine>] [-DSCRIPT=<script>]
if(SCRIPT)
  execute_process(COMMAND ${SCRIPT} -qec "${EMULATOR} ${PROBE}" /dev/null
    OUTPUT_VARIABLE out RESULT_VARIABLE status INPUT_FILE /dev/null TIMEOUT 120)
else()
  execute_process(COMMAND ${EMULATOR} ${PROBE} OUTPUT_VARIABLE out RESULT_VARIABLE status
    TIMEOUT 120)
endif()
if(status EQUAL 77)
  message("no console that takes code pages here")
  return()
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the probe ended with ${status}: ${out}")
endif()
# Where a console shows what was written (under Wine, through the terminal), it reads right.
if(SCRIPT AND NOT out MATCHES "Проверка: Данные в ручке не совпадают с записанными")
  message(FATAL_ERROR "the console showed: ${out}")
endif()

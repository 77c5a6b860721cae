# Runs the probe (through the emulator, if any) with standard output piped and compares the
# bytes it wrote. -DPROBE=<program> [-DEMULATOR=<wine>]
execute_process(COMMAND ${EMULATOR} ${PROBE} OUTPUT_VARIABLE out RESULT_VARIABLE status)
set(expected "sent: [11, 0, 0, 40]\nуспешно\nCARD DATA: []\n")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the probe ended with ${status}")
endif()
if(NOT out STREQUAL expected)
  string(HEX "${out}" out_hex)
  message(FATAL_ERROR "standard output held other bytes: ${out_hex}")
endif()

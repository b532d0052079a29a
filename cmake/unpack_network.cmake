# cmake -DIN=network.nnue.xz -DOUT=network.nnue -P unpack_network.cmake
# Unpacks a compressed network into the build tree, replacing OUT only when the unpacking worked.
execute_process(COMMAND xz --decompress --stdout "${IN}" OUTPUT_FILE "${OUT}.partial" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.partial")
  message(FATAL_ERROR "Cannot unpack ${IN} (xz exit ${rc})")
endif()
file(RENAME "${OUT}.partial" "${OUT}")

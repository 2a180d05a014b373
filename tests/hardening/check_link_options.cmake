# cmake -DLIBRARY=<name> -DOPTIONS=<its interface link options, |-separated> -P check_link_options.cmake
cmake_policy(SET CMP0057 NEW)
string(REPLACE "|" ";" options "${OPTIONS}")
if(NOT "-Wl,-z,relro,-z,now" IN_LIST options)
  message(FATAL_ERROR "${LIBRARY} does not hand -Wl,-z,relro,-z,now to the programs that link it "
                      "(its interface link options: ${OPTIONS})")
endif()

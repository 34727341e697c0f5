# The broker address built in for each build-time host, or the refusal: run with
#   cmake -P tests/cmake/broker_address_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/broker_address.cmake)

set(failures 0)
# host, then the address built in, or "refused" with a word that the reason must contain
set(cases
    "localhost|tcp://localhost:1883"
    "mqtt.example.net|tcp://mqtt.example.net:1883"
    "mqtt.example.net.|tcp://mqtt.example.net.:1883"
    "broker_1.lan|tcp://broker_1.lan:1883"
    "127.0.0.1|tcp://127.0.0.1:1883"
    "255.255.255.255|tcp://255.255.255.255:1883"
    "::1|tcp://[::1]:1883"
    "[::1]|tcp://[::1]:1883"
    "::|tcp://[::]:1883"
    "fd00::1:2|tcp://[fd00::1:2]:1883"
    "2001:db8:0:0:0:0:0:1|tcp://[2001:db8:0:0:0:0:0:1]:1883"
    "::ffff:192.0.2.1|tcp://[::ffff:192.0.2.1]:1883"
    "fe80::|tcp://[fe80::]:1883"
    "|refused:no valid host"
    "mqtt.example.net:1883|refused:port"
    "127.0.0.1:1883|refused:port"
    "256.1.1.1|refused:no valid host"
    "1.2.3|refused:no valid host"
    "01.2.3.4|refused:no valid host"
    "host name|refused:no valid host"
    "-broker.lan|refused:no valid host"
    "broker..lan|refused:no valid host"
    "tcp://broker.lan|refused:no valid host"
    "user@broker.lan|refused:no valid host"
    "::1::2|refused:no valid host"
    ":::1|refused:no valid host"
    "1:2:3:4:5:6:7:8:9|refused:no valid host"
    "1:2:3:4:5:6:7|refused:no valid host"
    "12345::1|refused:no valid host"
    "::1.2.3|refused:no valid host"
    "fe80::1%eth0|refused:no valid host"
    "[::1|refused:no valid host")
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} host)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${case}" ${start} -1 expected)
  ostrel_broker_address("${host}" address error)
  if(expected MATCHES "^refused:(.*)$")
    set(word "${CMAKE_MATCH_1}")
    string(FIND "${error}" "${word}" found)
    if(NOT address STREQUAL "" OR found EQUAL -1)
      message(SEND_ERROR "\"${host}\": expected a refusal naming '${word}', got address \"${address}\", error \"${error}\"")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT address STREQUAL expected OR NOT error STREQUAL "")
    message(SEND_ERROR "\"${host}\": expected ${expected}, got address \"${address}\", error \"${error}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
# The built-in list given whole: accepted, or refused with a word that the reason must contain.
set(urlCases
    "tcp://localhost:1883|"
    "mqtts://mqtt.example.net|"
    "MQTTS://mqtt.example.net:8883/|"
    "tcp://[::1]:1883, ssl://10.0.0.1|"
    "mqtt://reporter@mqtt.example.net|"
    "broker.lan:1883|no broker URL"
    "ws://broker.lan|no broker URL"
    "tcp://|no broker URL"
    "tcp://broker.lan/host|no broker URL"
    "tcp://a,,tcp://b|no broker URL"
    "mqtts://reporter:secret@mqtt.example.net|password")
foreach(case IN LISTS urlCases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} list)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${case}" ${start} -1 word)
  ostrel_broker_url("${list}" error)
  if(word STREQUAL "" AND NOT error STREQUAL "")
    message(SEND_ERROR "\"${list}\": expected to be accepted, got \"${error}\"")
    math(EXPR failures "${failures} + 1")
  elseif(NOT word STREQUAL "")
    string(FIND "${error}" "${word}" found)
    if(found EQUAL -1)
      message(SEND_ERROR "\"${list}\": expected a refusal naming '${word}', got \"${error}\"")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
list(LENGTH urlCases urlTotal)
list(LENGTH cases hostTotal)
math(EXPR total "${hostTotal} + ${urlTotal}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${total} broker host cases failed")
endif()
message(STATUS "all ${total} broker host cases hold")

# Shared build settings. Our targets link kelvane_warnings (and kelvane_sanitize when asked:
# KELVANE_SANITIZE for the address and undefined-behaviour sanitizers, KELVANE_TSAN for threads);
# third-party code does not.
include_guard(GLOBAL)

add_library(kelvane_warnings INTERFACE)
target_compile_options(kelvane_warnings INTERFACE -Wall -Wextra)

add_library(kelvane_sanitize INTERFACE)
if(KELVANE_SANITIZE)
  target_compile_options(kelvane_sanitize INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kelvane_sanitize INTERFACE -fsanitize=address,undefined)
endif()
if(KELVANE_TSAN)
  # The thread sanitizer cannot share a build with the address sanitizer.
  if(KELVANE_SANITIZE)
    message(FATAL_ERROR "KELVANE_TSAN and KELVANE_SANITIZE exclude each other; use two build directories")
  endif()
  target_compile_options(kelvane_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kelvane_sanitize INTERFACE -fsanitize=thread)
endif()

# Every one of our targets gets these; includes are rooted at src/.
add_library(kelvane_common INTERFACE)
target_include_directories(kelvane_common INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kelvane_common INTERFACE kelvane_warnings kelvane_sanitize)
target_compile_features(kelvane_common INTERFACE cxx_std_20)
if(WIN32)
  # Windows 10 API level; UTF-8 everywhere in our own code.
  target_compile_definitions(kelvane_common INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
endif()

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(fmt REQUIRED)

# Asio and Beast are compiled once (src/base/asio_impl.cpp); everyone else sees only declarations.
add_library(kelvane_asio INTERFACE)
target_compile_definitions(kelvane_asio INTERFACE BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB BOOST_ALL_NO_LIB)
target_link_libraries(kelvane_asio INTERFACE Boost::headers Threads::Threads)
if(WIN32)
  target_link_libraries(kelvane_asio INTERFACE ws2_32 mswsock bcrypt)
endif()

# kelvane_test(NAME SOURCES... LIBS ...) adds one GoogleTest executable and registers its tests.
function(kelvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kelvane_common ${T_LIBS} GTest::gmock_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The list of tests is read when CTest runs, under Wine too, where starting an
  # .exe on a busy machine can take far longer than the default 5 s allow.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 600 PROPERTIES LABELS "${T_LABELS}")
endfunction()

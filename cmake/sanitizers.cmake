# ORLITH_SANITIZE=ON builds every target of this tree (the library, the plug-ins, the native
# tests and test hosts) with AddressSanitizer and UndefinedBehaviorSanitizer. scripts/sanitize.sh
# builds and runs it; an interpreter or JVM that loads the library needs the runtime preloaded.
option(ORLITH_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(ORLITH_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC links the runtime into shared objects too, which --no-undefined on the library needs.
    message(FATAL_ERROR "ORLITH_SANITIZE expects GCC (its shared libasan), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  set(ORLITH_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)
  add_compile_options(${ORLITH_SANITIZE_FLAGS})
  add_link_options(${ORLITH_SANITIZE_FLAGS})
endif()

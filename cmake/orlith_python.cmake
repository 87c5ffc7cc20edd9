# The interpreter the library is built for, and whether the library links its libpython.
#
# Linked, the one file is a Python module and at the same time a library that C programs and the
# JVM load directly. That needs a shared libpython: an interpreter built without one (a static
# python executable) would find a second copy of the interpreter in the module and crash. Such
# an interpreter gets a library that does not link libpython: it imports as a Python module,
# and a C or Java host must load a libpython itself before it loads the library.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import sysconfig; print(sysconfig.get_config_var('Py_ENABLE_SHARED') or 0); print(sysconfig.get_config_var('LDLIBRARY') or '')"
  OUTPUT_VARIABLE orlith_python_answer OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE orlith_python_status)
if(NOT orlith_python_status EQUAL 0)
  message(FATAL_ERROR "orlith: ${Python_EXECUTABLE} could not be asked for its sysconfig")
endif()
string(REPLACE "\n" ";" orlith_python_answer "${orlith_python_answer}")
list(GET orlith_python_answer 0 ORLITH_PYTHON_ENABLE_SHARED)
list(GET orlith_python_answer 1 ORLITH_PYTHON_LDLIBRARY)
if(ORLITH_PYTHON_ENABLE_SHARED AND ORLITH_PYTHON_LDLIBRARY MATCHES "\\.so")
  set(orlith_python_shared ON)
else()
  set(orlith_python_shared OFF)
endif()

option(ORLITH_LINK_PYTHON
       "Link the interpreter's shared libpython, so that C and Java hosts can load the library directly"
       ${orlith_python_shared})
if(ORLITH_LINK_PYTHON AND NOT orlith_python_shared)
  message(FATAL_ERROR
    "orlith: ${Python_EXECUTABLE} has no shared libpython (Py_ENABLE_SHARED="
    "${ORLITH_PYTHON_ENABLE_SHARED}, LDLIBRARY=${ORLITH_PYTHON_LDLIBRARY}), so the library cannot "
    "link one. Build with an interpreter configured with --enable-shared, or configure with "
    "-DORLITH_LINK_PYTHON=OFF: the library then works as a Python module, and a C or Java host "
    "must load a libpython of the same version before it loads the library.")
elseif(NOT ORLITH_LINK_PYTHON AND NOT orlith_python_shared)
  message(WARNING
    "orlith: ${Python_EXECUTABLE} has no shared libpython (Py_ENABLE_SHARED="
    "${ORLITH_PYTHON_ENABLE_SHARED}, LDLIBRARY=${ORLITH_PYTHON_LDLIBRARY}). The library is built "
    "without linking libpython: it imports as a Python module, but a C or Java host must load a "
    "libpython of the same version (dlopen with RTLD_GLOBAL, or LD_PRELOAD) before it loads the "
    "library.")
elseif(NOT ORLITH_LINK_PYTHON)
  message(STATUS "orlith: built without linking libpython (ORLITH_LINK_PYTHON=OFF); a C or Java "
                 "host must load one before the library")
endif()

if(ORLITH_LINK_PYTHON)
  find_package(Python ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR} EXACT REQUIRED
               COMPONENTS Interpreter Development.Module Development.Embed)
else()
  find_package(Python ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR} EXACT REQUIRED
               COMPONENTS Interpreter Development.Module)
endif()
unset(orlith_python_answer)
unset(orlith_python_status)

# Where the libpython we link lives, for the library's run path and for the check at start that a
# C or Java host embeds this interpreter and no other one with the same file name.
#   ORLITH_PYTHON_RUNPATH  the folder of that libpython, empty where the loader searches it anyway
#                          (a system interpreter's): it goes on the library's run path
#   ORLITH_PYTHON_LIBRARY  the libpython file itself
#   ORLITH_PYTHON_PREFIX   the interpreter's installation (a virtual environment's base)
set(ORLITH_PYTHON_RUNPATH "")
set(ORLITH_PYTHON_LIBRARY "")
set(ORLITH_PYTHON_PREFIX "")
if(ORLITH_LINK_PYTHON)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
            "import sys, sysconfig; print(sysconfig.get_config_var('LIBDIR') or ''); print(sysconfig.get_config_var('INSTSONAME') or ''); print(sys.base_prefix)"
    OUTPUT_VARIABLE orlith_python_answer OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" orlith_python_answer "${orlith_python_answer}")
  list(GET orlith_python_answer 0 orlith_python_libdir)
  list(GET orlith_python_answer 1 orlith_python_soname)
  list(GET orlith_python_answer 2 ORLITH_PYTHON_PREFIX)
  if(orlith_python_libdir AND orlith_python_soname AND EXISTS "${orlith_python_libdir}/${orlith_python_soname}")
    file(REAL_PATH "${orlith_python_libdir}" orlith_python_libdir)
    set(ORLITH_PYTHON_LIBRARY "${orlith_python_libdir}/${orlith_python_soname}")
    set(orlith_searched_anyway)
    foreach(folder IN LISTS CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES CMAKE_C_IMPLICIT_LINK_DIRECTORIES
                            CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      if(EXISTS "${folder}")
        file(REAL_PATH "${folder}" folder)
        list(APPEND orlith_searched_anyway "${folder}")
      endif()
    endforeach()
    if(NOT orlith_python_libdir IN_LIST orlith_searched_anyway)
      set(ORLITH_PYTHON_RUNPATH "${orlith_python_libdir}")
    endif()
    unset(orlith_searched_anyway)
  endif()
  unset(orlith_python_answer)
  unset(orlith_python_libdir)
  unset(orlith_python_soname)
endif()

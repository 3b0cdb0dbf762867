# Code layout: the engine's functions each get a section of their own (-ffunction-sections, set on
# every module by vantu_module), and the programs that carry the engine are linked with
# engine/code_order.txt, which lists first the functions that typical workloads run. The kernel
# maps a program's code 64 KiB around each page it first runs, so with the functions a workload
# runs scattered over the whole engine most of the engine's code ends up resident; gathered at the
# front, they fill a few windows. The layout changes no result. The list is made by
# scripts/code_order.py (see there how to regenerate it); a name it lists that no longer exists is
# ignored, and a function it does not list is placed after the listed ones as before.
#
# The GNU gold linker takes the list (as section names); where it is missing the programs link with
# the default linker in the default order.
include(CheckLinkerFlag)
set(VANTU_CODE_ORDER_FILE ${PROJECT_SOURCE_DIR}/engine/code_order.txt)
option(VANTU_CODE_ORDER "Link the engine's programs with the code order of engine/code_order.txt" ON)
if(VANTU_CODE_ORDER AND NOT VANTU_FUZZ AND NOT VANTU_SANITIZE AND NOT VANTU_TSAN)
  check_linker_flag(CXX "-fuse-ld=gold;-Wl,--section-ordering-file=${VANTU_CODE_ORDER_FILE}" VANTU_HAVE_GOLD_ORDER)
endif()

# vantu_code_order(target...): link each target with the engine's code order.
function(vantu_code_order)
  if(NOT VANTU_HAVE_GOLD_ORDER)
    return()
  endif()
  foreach(t ${ARGN})
    if(TARGET ${t})
      target_link_options(${t} PRIVATE -fuse-ld=gold -Wl,--section-ordering-file=${VANTU_CODE_ORDER_FILE})
      set_property(TARGET ${t} APPEND PROPERTY LINK_DEPENDS ${VANTU_CODE_ORDER_FILE})
    endif()
  endforeach()
endfunction()

# The machine's sources, every file of this folder but the fault switches
# of the test build: for the shared library here and for the browser build
# (wasm/), which takes the machine whole.
file(GLOB RAZU_MACHINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(REMOVE_ITEM RAZU_MACHINE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults.cpp)

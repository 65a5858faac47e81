# Precompiled headers: Asio, Boost.JSON and the standard headers nearly every source includes are
# parsed once per build instead of once per source. GCC takes a precompiled header only where it
# was made with the same -fPIC or -fPIE and the same command-line macros, so there is one for the
# libraries' sources, one with GoogleTest for the tests', and one of the modules' prelude for the
# plug-in modules; every other target reuses one. Asio's headers bring its error categories into
# every source: a target that takes one of the first two links Asio (topup_asio or topup_host).
set(TOPUP_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <optional> <stdexcept> <string>
  <string_view> <utility> <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/json.hpp>)

# Each holder compiles an empty source; only its precompiled header is used, by the other targets.
set(empty_source ${CMAKE_CURRENT_BINARY_DIR}/topup_pch_empty.cpp)
file(CONFIGURE OUTPUT ${empty_source} CONTENT "")

add_library(topup_pch_library OBJECT ${empty_source})
target_link_libraries(topup_pch_library PRIVATE topup_host_base)
target_precompile_headers(topup_pch_library PRIVATE ${TOPUP_PCH_HEADERS})

# An executable's sources are compiled with -fPIE: so is this one's header.
if(BUILD_TESTING)
  add_library(topup_pch_test OBJECT ${empty_source})
  set_target_properties(topup_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(topup_pch_test PRIVATE -fPIE)
  target_link_libraries(topup_pch_test PRIVATE topup_host_base GTest::gmock)
  target_precompile_headers(topup_pch_test PRIVATE ${TOPUP_PCH_HEADERS} <gmock/gmock.h>
    <gtest/gtest.h>)
endif()

# The modules' sources begin with their prelude; its visibility is theirs (cmake/Topup.cmake).
add_library(topup_pch_module OBJECT ${empty_source})
set_target_properties(topup_pch_module PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(topup_pch_module PRIVATE topup_host_base)
target_precompile_headers(topup_pch_module PRIVATE ${PROJECT_SOURCE_DIR}/host/modules/plugin.hpp)

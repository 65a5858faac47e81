// Boost.JSON compiled into the fuzzers with their instrumentation.
#include <boost/json/src.hpp>

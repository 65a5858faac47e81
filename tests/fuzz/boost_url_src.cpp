// Boost.URL compiled into the fuzzers with their instrumentation.
#include <boost/url/src.hpp>

// Boost.JSON is compiled once, here, for every target that links it.
#include <boost/json/src.hpp>

// The one unit that holds Asio's and Beast's own functions (see tavrin_boost in TavrinDeps.cmake).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

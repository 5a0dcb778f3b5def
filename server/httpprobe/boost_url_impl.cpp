// Boost.URL ships as sources in Debian's headers package; this is the one translation unit of
// the server that compiles them. Include <boost/url/src.hpp> nowhere else.
#include <boost/url/src.hpp>

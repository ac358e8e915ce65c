#pragma once
// Every user of Asio or Beast includes this header instead of Boost's own: Boost 1.74's coroutine
// support uses std::exchange without including <utility>, which g++ 12 does not pull in for it.
// (The build makes Beast's texts std::string_view everywhere.)
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velnor {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
}  // namespace velnor

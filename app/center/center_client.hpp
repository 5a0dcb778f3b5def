// The client of a center: logging in with account and password, and fetching the catalog of
// the nodes the account's group may use.
#pragma once

#include <qcoro/qcorotask.h>
#include <string>

#include "app/center/catalog.hpp"

namespace tw::app {

// Logs in and returns the session token. Throws CenterClientException; a time-out or a broken
// connection arrives as the HttpCallError it is.
QCoro::Task<std::string> loginCenter(std::string account, std::string url, std::string password);

// The catalog for the holder of `token` (a session token or an API token). Throws as
// loginCenter.
QCoro::Task<Catalog> fetchCatalog(std::string url, std::string token);

}  // namespace tw::app

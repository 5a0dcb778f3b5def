// A center's catalog of nodes as the application reads it, and its merge into the node list:
// open nodes with their address and short-lived credential, confidential ones reached only
// through the center.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/session_config.hpp"
#include "app/probe/probe_errors.hpp"

namespace tw::app {

// A center refused, could not be reached, or answered something unusable; the message is for
// the center dialog or the home page's status line.
class CenterClientException : public MessageError {
    using MessageError::MessageError;
};

struct CatalogServer {
    std::string id;
    std::string name;
    bool confidential = false;
    std::string controlUrl;  // "" for a confidential server
    std::string credential;  // "" for a confidential server

    bool operator==(const CatalogServer&) const = default;
};

struct Catalog {
    std::vector<CatalogServer> servers;  // in the center's order

    bool operator==(const Catalog&) const = default;

    // Reads a catalog answer leniently. Text that is not a JSON object throws
    // CenterClientException "目录无效".
    static Catalog parse(std::string_view jsonText);
    // The same for an answer already decoded; never fails for an object.
    static Catalog fromJson(const Json& object);
};

struct CenterSyncResult {
    std::vector<RemoteNode> nodes;              // the new complete node list
    std::map<std::string, std::string> tokens;  // node id -> credential to store as its token
};

// Replaces the nodes of the center `link` in `nodes` with the catalog's servers. A server that
// was listed before keeps its node id (and with it its stored token and selection); a new one
// gets `newId()`. Other nodes keep their order, ahead of this center's. A server id listed more
// than once counts once, as first listed.
CenterSyncResult mergeCenterCatalog(const Catalog& catalog, const std::vector<RemoteNode>& nodes,
                                    const CenterLink& link,
                                    const std::function<std::string()>& newId);

}  // namespace tw::app

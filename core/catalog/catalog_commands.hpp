#pragma once
// The catalog's commands on the dispatcher (commands.json beside this file).
#include <memory>

#include "core/catalog/catalog.hpp"

namespace quorel {
class Dispatcher;
}

namespace quorel::catalog {

// Registers the commands over one catalog, which it returns for the engine's other
// parts (the cloud client's sign-out, the folder reader) to reach.
std::shared_ptr<WorkspaceCatalog> registerCatalogCommands(Dispatcher& d, CatalogContext ctx);

}  // namespace quorel::catalog

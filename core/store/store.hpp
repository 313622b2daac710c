#pragma once
// Local persistence: the "quorel-local" database, settings and session storage,
// diagnostics rings.
#include "core/store/attachment_cache.hpp"
#include "core/store/backup_store.hpp"
#include "core/store/diagnostics.hpp"
#include "core/store/local_store.hpp"
#include "core/store/settings_store.hpp"

#pragma once
// Engine foundation: identifiers, time, randomness, UTF-16 text helpers,
// JavaScript-exact JSON, the engine error type, the event bus and executors.
#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/events.hpp"
#include "core/base/executor.hpp"
#include "core/base/ids.hpp"
#include "core/base/js_json.hpp"
#include "core/base/json.hpp"
#include "core/base/utf16.hpp"

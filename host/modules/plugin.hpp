#pragma once
// The first include of every plug-in module source. Boost and the host's headers come in with
// default visibility, so that their types, error categories and inline state are the ones of the
// host library, while the module's own code stays hidden (-fvisibility=hidden): the module
// exports its entry point alone.
#pragma GCC visibility push(default)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "host/async.hpp"
#include "host/bot_framework/filters.hpp"
#include "host/bot_framework/fsm_context.hpp"
#include "host/bot_framework/keyboard.hpp"
#include "host/bot_framework/router.hpp"
#include "host/bot_framework/state.hpp"
#include "host/bot_framework/types.hpp"
#include "host/errors.hpp"
#include "host/http/request.hpp"
#include "host/http/response.hpp"
#include "host/logger/logger.hpp"
#include "host/modules/host_namespace.hpp"
#include "host/modules/module_object.hpp"
#include "host/session.hpp"
#pragma GCC visibility pop

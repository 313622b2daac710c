#pragma once
// Wraps a route body: ApiError becomes its JSON answer, anything else a plain 500 whose
// cause goes to the service's log without the request's address.
#include <httplib.h>

#include <cstdio>
#include <exception>

#include "services/cloud/context.hpp"

namespace quorel::cloud {

template <class F>
httplib::Server::Handler handler(F f) {
  return [f](const httplib::Request& req, httplib::Response& res) {
    try {
      f(req, res);
    } catch (const ApiError& e) {
      sendError(res, e);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorel-cloud: %s %s failed: %s\n", req.method.c_str(),
                   req.matches.size() ? "route" : "request", e.what());
      sendError(res, ApiError(500, "The service could not complete the request."));
    }
  };
}

}  // namespace quorel::cloud

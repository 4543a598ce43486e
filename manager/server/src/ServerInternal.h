// What the listener and the response handlers share.
#pragma once

#include <zimo/manager/server/RequestDispatch.h>

namespace zimo::server {

// The handlers over the provider core of this process. The server's core
// thread serves the requests that need the token and releases processes'
// objects; the worker serves those that need none; one at a time, under
// the server's core lock (CryptProvListener.cpp).
CRequestDispatcher& Dispatcher();

}  // namespace zimo::server

// What the listener and the response handlers share.
#pragma once

#include <zimo/manager/server/RequestDispatch.h>

namespace zimo::server {

// The handlers over the provider core of this process. Only the worker
// thread serves requests and releases processes' objects.
CRequestDispatcher& Dispatcher();

}  // namespace zimo::server

#pragma once
// The token-protected control path of the web application.
#include "state/desktop.h"
#include "web/reply.h"

namespace vorix::control {

// Answers a request to the control path, whatever its method.
void action(desktop& d, const web::incoming& req, web::reply& out);

}  // namespace vorix::control

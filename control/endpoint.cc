#include "control/endpoint.h"

namespace vorix::control {

void action(desktop&, const web::incoming&, web::reply& out) {
  // The status record and the actions arrive with the offline panel; until then the page sees
  // that the panel is not there and shows the site's content only.
  web::errorReply(out, 404, "404 page not found");
}

}  // namespace vorix::control
